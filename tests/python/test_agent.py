import asyncio
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import types

import pytest

import tvko_native
from chat_server import ChatServer, Reply, text_chunks, text_completion, tool_call_completion
from support import (check_exported, check_surface, child_env, end_child, free_port, make_agent, run_child, wait_for,
                     wait_until)
from bus_support import loopback_bus
from tvko_native import Agent, AgentConfig, AgentPlugin, PythonTool


def user_content(body):
    return [m for m in body["messages"] if m["role"] == "user"][-1]["content"]


def test_class_surface():
    with pytest.raises(TypeError):
        Agent()
    check_surface([(Agent.from_config, "($cls, config)", None), (Agent.create, "($cls, config, _bus)", None),
                   (Agent.react, "($self, task)", None), (Agent.stream, "($self, task)", None),
                   (Agent.config, "($self)", None)])
    check_exported("ConfigLoader", "AgentConfig", "Agent", "McpClient")
    assert not hasattr(tvko_native, "StreamIterator")

    class Mine(Agent):
        pass

    agent = Mine.from_config(AgentConfig())
    assert type(agent) is Agent
    with pytest.raises(TypeError, match="config"):
        Agent.from_config({"name": "x"})
    with pytest.raises(TypeError):
        Agent.from_config()


def test_config_view_and_copy():
    config = AgentConfig()
    agent = Agent.from_config(config)
    view = agent.config()
    assert list(view) == ["api_key", "base_url", "max_tokens", "model", "name", "system_prompt", "temperature",
                          "timeout_secs"]
    assert view["max_tokens"] is None and view["temperature"] == 0.699999988079071 and view["timeout_secs"] == 60
    config.model = "other"
    config.api_key = "changed"
    assert agent.config()["model"] == "gpt-4" and agent.config()["api_key"] == ""

    for bad in (float("inf"), float("nan"), 1e39):
        broken = Agent.from_config(AgentConfig(temperature=bad))
        with pytest.raises(RuntimeError, match="^Unable to convert temperature to JSON$"):
            broken.config()
        with pytest.raises(RuntimeError, match="Unable to convert"):
            broken.config()  # the lock was released; the agent stays usable
        assert broken.list_tools() == []


async def test_create_checks_bus_argument():
    for other in (object(), None):
        with pytest.raises(TypeError, match="_bus"):
            Agent.create(AgentConfig(), other)
    with pytest.raises(TypeError, match="config"):
        Agent.create("config", None)
    with pytest.raises(TypeError):
        Agent.create(AgentConfig())
    bus = await loopback_bus()
    agent = await Agent.create(AgentConfig(name="made"), bus)
    assert type(agent) is Agent and agent.config()["name"] == "made"


async def test_create_needs_running_loop():
    bus = await loopback_bus()
    outcome = {}

    def off_loop():
        try:
            Agent.create(AgentConfig(), bus)
        except RuntimeError as exc:
            outcome["error"] = exc

    thread = threading.Thread(target=off_loop)
    thread.start()
    thread.join(10)
    assert str(outcome.get("error")) == "no running event loop"


# model text -> the model named in the request body: only the vendor keys
# openai, openrouter and nvidia are taken off; any other text is sent whole
VENDORS = [
    ("gpt-4", "gpt-4"),
    ("openai/gpt-4o-mini", "gpt-4o-mini"),
    ("openrouter/meta/llama", "meta/llama"),
    ("openrouter/openai/gpt-4o-mini", "openai/gpt-4o-mini"),
    ("nvidia/x", "x"),
    ("NVIDIA/x", "NVIDIA/x"),
    ("/gpt-4", "/gpt-4"),
    ("openai/", "openai/"),
    ("custom/model-a", "custom/model-a"),
    ("meta-llama/llama-3-8b-instruct", "meta-llama/llama-3-8b-instruct"),
    ("Qwen/Qwen2.5-7B-Instruct", "Qwen/Qwen2.5-7B-Instruct"),
    ("openaix/m", "openaix/m"),
]


async def test_vendor_by_model_prefix(chat):
    for model, sent in VENDORS:
        chat.script(Reply.json(text_completion("hi")), Reply.stream(text_chunks("hi")))
        agent = make_agent(chat, model=model)
        assert await agent.react("hello") == "hi"
        assert [item async for item in await agent.stream("hello")] == ["hi"], model
        request, streamed = chat.requests
        assert request.path == "/v1/chat/completions"
        assert request.headers["authorization"] == "Bearer sk-test-key"
        assert (request.body["model"], streamed.body["model"]) == (sent, sent), model
        assert (request.body["stream"], streamed.body["stream"]) == (False, True)
        assert agent.config()["model"] == model


# task value -> the content the agent gets ("parts:N" for N parts, else the text)
PART = {"type": "text", "text": "hi"}
CONTENT = [
    ("hello", "hello"),
    (json.dumps([PART]), json.dumps([PART])),  # a str is never parsed
    ([PART], [PART]),
    ([{"type": "image_url", "image_url": "x"}], '[{"image_url":"x","type":"image_url"}]'),
    ([], "[]"),
    ([PART, {"type": "nope"}, 3, {"type": "text", "text": "b"}], [PART, {"type": "text", "text": "b"}]),
    (PART, [PART]),
    ({"type": "binary", "binary": {"content_type": "image/png", "source": {"url": "u"}}},
     [{"type": "binary", "binary": {"content_type": "image/png", "source": {"url": "u"}}}]),
    ({"b": 1, "a": 2}, '{"a":2,"b":1}'),
    ({"type": "text"}, '{"type":"text"}'),
    (None, "null"),
    (True, "true"),
    (42, "42"),
    (1.5, "1.5"),
]


@pytest.mark.parametrize("task,expected", CONTENT, ids=[str(i) for i in range(len(CONTENT))])
def test_task_content_conversion(task, expected):
    testing = pytest.importorskip("_tvko_testing")
    content = testing.task_content(task)
    if isinstance(expected, list):
        assert content == {"parts": expected}
    else:
        assert content == {"text": expected}


async def test_task_reaches_the_model(chat):
    chat.script(Reply.json(text_completion("ok")))
    agent = make_agent(chat)
    assert await agent.run_simple([PART, {"type": "text", "text": "there"}]) == "ok"
    content = user_content(chat.requests[0].body)
    assert [p["text"] for p in content] == ["hi", "there"]


async def test_task_values_refused_at_the_call(chat):
    agent = make_agent(chat)
    with pytest.raises(ValueError):
        agent.react({1, 2})
    with pytest.raises(ValueError):
        agent.react(float("nan"))
    with pytest.raises(OverflowError):
        agent.stream(2**63)
    with pytest.raises(TypeError):
        agent.react()
    assert chat.requests == []


async def test_run_leaves_session_and_concurrent_runs(chat):
    chat.script(Reply.json(text_completion("one")))
    agent = make_agent(chat)
    answers = await asyncio.gather(agent.react("first"), agent.react("second"))
    assert answers == ["one", "one"]
    for body in chat.bodies():
        users = [m for m in body["messages"] if m["role"] == "user"]
        assert len(users) == 1  # neither run sees the other's messages
    chat.script(Reply.json(text_completion("again")))
    await agent.react("third")
    users = [m for m in chat.bodies()[0]["messages"] if m["role"] == "user"]
    assert [u["content"] for u in users] == ["third"]


async def test_runs_in_flight_reuse_their_connections(chat):
    # Waves of concurrent runs: each wave finds the last one's connections open.
    chat.script(Reply.json(text_completion("ok")))
    agent = make_agent(chat, rate_limit_capacity=1_000_000)
    in_flight = 16
    for _ in range(4):
        answers = await asyncio.gather(*(agent.react("q") for _ in range(in_flight)))
        assert answers == ["ok"] * in_flight
    assert len(chat.requests) == 4 * in_flight
    assert chat.connections <= in_flight


async def test_a_request_on_a_connection_the_server_closed_is_sent_again():
    # Every connection is closed by the server as the next request on it
    # arrives: that request is sent once more on a new connection, every
    # time (one run after another reuses one transfer handle), and with runs
    # in flight; no run fails and none is retried by the agent.
    with ChatServer([Reply.json(text_completion("ok"))], close_after_reply=True) as server:
        agent = make_agent(server, rate_limit_capacity=1_000_000, rate_limit_max_retries=0)
        for _ in range(12):
            assert await agent.react("q") == "ok"
        for _ in range(40):
            answers = await asyncio.gather(*(agent.react("q") for _ in range(16)))
            assert answers == ["ok"] * 16
        assert len(server.requests) == 12 + 40 * 16


@pytest.mark.parametrize("how", ["reset", "closed"])
async def test_a_request_that_fails_on_a_new_connection_is_not_sent_again(how):
    # The server takes each request on a new connection and drops it unanswered
    # (reset, or closed): the request failed on a connection of its own, so it
    # is not sent a second time.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    accepted = []

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            accepted.append(conn)
            conn.settimeout(10)
            try:
                conn.recv(65536)
            except OSError:
                pass
            if how == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        port = listener.getsockname()[1]
        agent = make_agent(types.SimpleNamespace(base_url=f"http://127.0.0.1:{port}/v1"), rate_limit_max_retries=0)
        with pytest.raises(RuntimeError):
            await asyncio.wait_for(agent.react("q"), 60)
        assert len(accepted) == 1
    finally:
        try:
            listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        listener.close()
        thread.join(timeout=10)


BURST = r"""
import asyncio, os, resource, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
from tvko_native import Agent, AgentConfig, PythonTool

def sockets():
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return n

def lookup(args):
    time.sleep(1)
    return '"found"'

async def main():
    config = AgentConfig(base_url=sys.argv[1], api_key="sk-test-key")
    config.rate_limit_capacity = 1_000_000
    # Every model call waits in line behind those on the wire, and the wait
    # counts against its time-out. On a starved machine the chat server's
    # hundreds of connection threads, taking turns at the interpreter lock,
    # answer a whole wave at once and late: past the default 60 s, which
    # failed all 1,100 runs. What the test bounds is the burst as a whole
    # (run_child's limit), not each call.
    config.timeout_secs = 3600
    agent = Agent.from_config(config)
    await agent.add_tool(PythonTool("lookup", "looks up", "", '{"type": "object"}', lookup))
    held = asyncio.ensure_future(agent.react("hold")) if sys.argv[3:] == ["hold"] else None
    runs = await asyncio.gather(*(agent.react("q") for _ in range(int(sys.argv[2]))), return_exceptions=True)
    failed = [str(r) for r in runs if r != "The answer is 42."]
    print("failed", len(failed), failed[:1], flush=True)
    print("sockets after the burst", sockets(), flush=True)
    for _ in range(300):
        if sockets() <= 8:
            break
        await asyncio.sleep(0.1)
    print("sockets when idle", sockets(), flush=True)

asyncio.run(main())
"""


@pytest.mark.timeout(600)
def test_a_burst_beyond_the_descriptor_limit():
    # 1,100 runs at once with 1,024 descriptors: every run succeeds, what
    # cannot connect waits for a connection; idle connections are closed.
    # Alone the burst takes seconds; two cores shared with busy loops and a
    # loaded machine stretch its 2,200 model calls to minutes.
    from chat_server import tool_then_answer

    with ChatServer(responder=tool_then_answer) as server:
        out = run_child(BURST, server.base_url, "1100", timeout=540)
        lines = out.stdout.splitlines()
        assert lines[0] == "failed 0 []", out.stdout
        assert int(lines[2].split()[-1]) <= 8, out.stdout


QUEUED = r"""
import asyncio, json, resource, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
from tvko_native import Agent, AgentConfig

async def main():
    config = AgentConfig(base_url=sys.argv[1], api_key="sk-test-key")
    config.rate_limit_capacity = 1_000_000
    agent = Agent.from_config(config)
    runs = [asyncio.ensure_future(agent.react(f"q{i}")) for i in range(32)]
    print("started", flush=True)
    await asyncio.to_thread(sys.stdin.readline)
    runs += [asyncio.ensure_future(agent.react(f"q{i}")) for i in range(32, int(sys.argv[2]))]
    await asyncio.sleep(1)  # their requests reach the client, and wait there
    print("queued", flush=True)
    for i in json.loads(await asyncio.to_thread(sys.stdin.readline)):
        runs[i].cancel()
    got = await asyncio.wait_for(asyncio.gather(*runs, return_exceptions=True), 60)
    print(json.dumps([r if isinstance(r, str) else type(r).__name__ for r in got]), flush=True)

asyncio.run(main())
"""


def contents(server):
    return [r.body["messages"][-1]["content"] for r in server.requests]


def test_requests_beyond_the_bound_wait_their_turn_and_a_cancelled_one_is_never_sent():
    # With 64 descriptors, 32 requests are on the wire at once; the ones made
    # after them wait. Some of those are cancelled while they wait: they never
    # reach the service, and the rest are sent as room frees.
    release = threading.Event()

    def held(body):
        release.wait(30)
        return Reply.json(text_completion(body["messages"][-1]["content"]))

    def say(text):
        child.stdin.write(text + "\n")
        child.stdin.flush()

    runs, cancelled = 44, [33, 36, 37, 43]
    with ChatServer(responder=held) as server:
        child = subprocess.Popen([sys.executable, "-c", QUEUED, server.base_url, str(runs)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True, env=child_env())
        try:
            assert child.stdout.readline() == "started\n"
            assert wait_for(lambda: len(server.requests) >= 32)
            say("more")
            assert child.stdout.readline() == "queued\n"
            assert sorted(contents(server)) == sorted(f"q{i}" for i in range(32))
            say(json.dumps(cancelled))
            time.sleep(0.5)
            release.set()
            got = json.loads(child.stdout.readline())
        finally:
            release.set()
            end_child(child)
        sent = contents(server)
    assert got == ["CancelledError" if i in cancelled else f"q{i}" for i in range(runs)]
    assert sorted(sent[32:]) == sorted(f"q{i}" for i in range(32, runs) if i not in cancelled)


def test_idle_connections_are_closed_while_a_run_is_in_flight():
    # After a burst, one run waits on the model for long: the burst's idle
    # connections are closed all the same.
    from chat_server import tool_then_answer

    def slow_comments():
        for _ in range(120):  # longer than the program waits for idle connections
            yield b": still thinking\n\n"
            time.sleep(1)

    def responder(body):
        if body["messages"][-1].get("content") == "hold":
            return Reply.raw(slow_comments)
        return tool_then_answer(body)

    with ChatServer(responder=responder) as server:
        out = subprocess.run([sys.executable, "-c", BURST, server.base_url, "200", "hold"], capture_output=True,
                             text=True, timeout=240)
        assert out.returncode == 0, out.stderr[-3000:]
        lines = out.stdout.splitlines()
        assert lines[0] == "failed 0 []", out.stdout
        assert int(lines[1].split()[-1]) > 100, out.stdout  # the burst's connections were kept for reuse
        assert int(lines[2].split()[-1]) <= 8, out.stdout


async def test_requests_of_different_agents_keep_their_own_headers_and_bodies(chat):
    # Transfers reuse finished handles and connections: nothing of one request
    # may reach the next one.
    chat.script(Reply.json(text_completion("ok")))
    agents = {key: make_agent(chat, api_key=key) for key in ("sk-first-key-1", "sk-second-key-2")}
    sent = []
    for i in range(3):
        for key, agent in agents.items():
            await agent.react(f"task {i} {key}")
            sent.append(key)
    assert len(chat.requests) == len(sent)
    for key, request in zip(sent, chat.requests):
        assert request.headers["authorization"] == f"Bearer {key}"
        assert user_content(request.body).endswith(key)


async def test_tool_call_then_answer(chat):
    chat.script(Reply.json(tool_call_completion("lookup", {"q": "x"})), Reply.json(text_completion("done")))
    agent = make_agent(chat)
    assert await agent.react("go") == "done"
    assert len(chat.requests) == 2
    second = chat.requests[1].body["messages"]
    assert any(m["role"] == "tool" and m.get("tool_call_id") == "call_1" for m in second)


async def test_run_failure_is_runtime_error(chat):
    chat.script(Reply.error(400, "bad request body"))
    agent = make_agent(chat, rate_limit_max_retries=1)
    with pytest.raises(RuntimeError) as info:
        await agent.react("x")
    assert str(info.value).startswith("Session error: ReAct run error: ")
    assert "sk-test-key" not in str(info.value)


async def test_service_unavailable_is_retried(chat):
    chat.script(Reply.error(503, "busy"), Reply.json(text_completion("after retry")))
    agent = make_agent(chat, rate_limit_max_retries=3, rate_limit_retry_backoff_secs=0)
    assert await asyncio.wait_for(agent.react("x"), 20) == "after retry"
    assert len(chat.requests) == 2


async def test_refused_connection_is_retried_until_the_service_comes_up():
    # Nothing listens at first: the refusal reads as such and is retried, and
    # the service that starts 0.2 s later answers the second attempt (0.5 s).
    port = free_port()
    agent = make_agent(types.SimpleNamespace(base_url=f"http://127.0.0.1:{port}/v1"), rate_limit_max_retries=3)
    started = time.monotonic()
    run = asyncio.ensure_future(agent.react("x"))
    await asyncio.sleep(0.2)
    with ChatServer([Reply.json(text_completion("up"))], port=port) as server:
        assert await asyncio.wait_for(run, 20) == "up"
        assert len(server.requests) == 1
    assert time.monotonic() - started >= 0.45
    # With a single attempt the error says why the connection failed.
    nobody = types.SimpleNamespace(base_url=f"http://127.0.0.1:{free_port()}/v1")
    with pytest.raises(RuntimeError) as info:
        await asyncio.wait_for(make_agent(nobody, rate_limit_max_retries=1).react("x"), 20)
    assert "Couldn't connect to server (connection refused)" in str(info.value)


async def test_cancel_run_closes_request(chat):
    chat.script(Reply.hang())
    agent = make_agent(chat)
    task = asyncio.ensure_future(agent.react("slow"))
    assert await wait_until(lambda: chat.requests)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert await asyncio.get_running_loop().run_in_executor(None, chat.wait_closed, 5.0)


def slow_callback(started, cancelled, result):
    """An async callback that waits until cancelled, recording both moments."""
    async def callback(*args):
        started.set()
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            cancelled.set()
            raise
        return result(*args)

    return callback


async def add_slow_tool(agent, chat, callback):
    await agent.add_tool(PythonTool("slow", "waits", "", "{}", callback))
    chat.script(Reply.json(tool_call_completion("slow", {})), Reply.json(text_completion("never")))


async def add_slow_hook(agent, chat, callback):
    agent.register_hook("BeforeLlmCall", callback)
    chat.script(Reply.json(text_completion("never")))


async def add_slow_plugin(agent, chat, callback):
    agent.register_plugin(AgentPlugin("slow", on_llm_response=callback))
    chat.script(Reply.json(text_completion("first")), Reply.json(text_completion("never")))


@pytest.mark.parametrize("add, result, requests", [
    (add_slow_tool, lambda args: "never", 1),
    (add_slow_hook, lambda event, ctx: "Continue", 0),
    (add_slow_plugin, lambda w: w, 1),
], ids=["tool", "hook", "plugin"])
async def test_cancelling_react_cancels_the_async_callback_it_awaits(chat, add, result, requests):
    started, cancelled = threading.Event(), threading.Event()
    agent = make_agent(chat)
    await add(agent, chat, slow_callback(started, cancelled, result))
    run = asyncio.ensure_future(agent.react("go"))
    assert await asyncio.to_thread(started.wait, 10)
    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await run
    assert await asyncio.to_thread(cancelled.wait, 10)
    assert len(chat.requests) == requests


async def test_resilience_settings_refuse_runs(chat):
    # One failure opens the breaker; the next run is refused without a request.
    chat.script(Reply.error(400, "bad"))
    agent = make_agent(chat, circuit_breaker_max_failures=1, circuit_breaker_cooldown_secs=3600)
    with pytest.raises(RuntimeError, match="400"):
        await agent.react("first")
    with pytest.raises(RuntimeError) as info:
        await agent.react("second")
    assert str(info.value).endswith("Circuit breaker is open")
    assert len(chat.requests) == 1

    # No room in the window: after its waits the limiter refuses, nothing is sent.
    agent = make_agent(chat, rate_limit_capacity=0)
    with pytest.raises(RuntimeError) as info:
        await asyncio.wait_for(agent.react("third"), 30)
    assert str(info.value).endswith("Rate limit exceeded")
    assert len(chat.requests) == 1


# status and text of the service's error reply, settings -> the requests one
# run makes. Statuses 429, 502, 503 and 504 are retried, and so is any reply
# whose text speaks of a time-out or a rate limit; rate_limit_max_retries is
# the number of attempts (3 by default); Retry-After is not read.
RETRIES = [
    (500, "oops", {}, 1),
    (400, "bad", {}, 1),
    (401, "no key", {}, 1),
    (429, "slow down", {}, 3),
    (502, "bad gateway", {}, 3),
    (503, "busy", {}, 3),
    (504, "late", {}, 3),
    (500, "upstream timed out", {}, 3),
    (400, "rate limit reached", {}, 3),
    (503, "busy", {"rate_limit_max_retries": 1}, 1),
    (503, "busy", {"rate_limit_max_retries": 2}, 2),
    (503, "busy", {"rate_limit_max_retries": 0}, 1),
]


@pytest.mark.parametrize("status, text, settings, requests", RETRIES)
async def test_which_failures_are_retried(chat, status, text, settings, requests):
    chat.script(Reply.error(status, text))
    agent = make_agent(chat, **settings)
    with pytest.raises(RuntimeError) as info:
        await asyncio.wait_for(agent.react("go"), 60)
    assert f"HTTP {status} " in str(info.value) and str(info.value).endswith(text)
    assert len(chat.requests) == requests


async def test_retry_after_is_not_read_and_streams_are_not_retried(chat):
    # An hour asked for: the attempts still follow each other within seconds.
    chat.script(Reply.error(429, "slow down", headers={"Retry-After": "3600"}))
    with pytest.raises(RuntimeError, match="429"):
        await asyncio.wait_for(make_agent(chat).react("go"), 60)
    assert len(chat.requests) == 3
    chat.script(Reply.error(503, "busy"))
    with pytest.raises(RuntimeError, match="503"):
        async for _ in await make_agent(chat).stream("go"):
            pass
    assert len(chat.requests) == 1


async def refused_by_the_breaker(run):
    with pytest.raises(RuntimeError) as info:
        await asyncio.wait_for(run(), 60)
    return str(info.value).endswith("Circuit breaker is open")


async def test_breaker_refuses_every_call_after_five_failures_also_once_the_service_recovers(chat):
    # Settings that say nothing: 5 failures in a row open the breaker for 30 s
    # (that time is checked with a clock of its own in the engine's tests).
    agent = make_agent(chat)
    chat.script(*[Reply.error(400, "bad")] * 5, Reply.json(text_completion("recovered")))
    for _ in range(5):
        with pytest.raises(RuntimeError, match="400"):
            await agent.react("go")

    async def stream():
        async for _ in await agent.stream("go"):
            pass

    assert await refused_by_the_breaker(lambda: agent.react("go"))
    assert await refused_by_the_breaker(stream)
    assert await refused_by_the_breaker(lambda: agent.react("go"))
    assert len(chat.requests) == 5  # the service would answer, but nothing reaches it


async def test_each_failed_attempt_counts_toward_the_breaker_429_too(chat):
    chat.script(Reply.error(429, "slow down"))
    agent = make_agent(chat)
    with pytest.raises(RuntimeError, match="429"):
        await asyncio.wait_for(agent.react("first"), 60)  # three attempts, three failures
    # Two more attempts open the breaker; the third is refused.
    assert await refused_by_the_breaker(lambda: agent.react("second"))
    assert len(chat.requests) == 5


# A reply of status 200 whose body is the service's error object, as several
# hosted services send: the run fails with the service's text.
@pytest.mark.parametrize("body, text", [
    ({"error": {"message": "Model overloaded", "type": "server_error", "code": 503}}, "service error: Model overloaded"),
    ({"error": "quota exhausted"}, "service error: quota exhausted"),
])
async def test_error_body_of_status_200_fails_with_the_services_text(chat, body, text):
    chat.script(Reply.json(body))
    with pytest.raises(RuntimeError) as info:
        await make_agent(chat).react("hi")
    assert str(info.value).endswith(text)
    assert len(chat.requests) == 1


def test_list_tools_empty():
    assert Agent.from_config(AgentConfig()).list_tools() == []


LOG_SCRIPT = r"""
import asyncio, sys
sys.path.insert(0, sys.argv[2])
import tvko_native
from chat_server import ChatServer, Reply, text_chunks, text_completion
from tvko_native import Agent, AgentConfig

async def main():
    with ChatServer([Reply.json(text_completion("a")), Reply.stream(text_chunks("b"))]) as chat:
        agent = Agent.from_config(AgentConfig("logged", "gpt-4", chat.base_url, sys.argv[1]))
        assert agent.config()["api_key"] == sys.argv[1]  # handed to the caller in clear
        await agent.react("x")
        async for _ in await agent.stream("y"):
            pass

tvko_native.init_tracing()
asyncio.run(main())
"""


def test_no_log_line_carries_the_config_or_key(tmp_path):
    key = "sk-secret-0123456789abcdef"
    fixtures = os.path.join(os.path.dirname(__file__), "..", "fixtures")
    done = run_child(LOG_SCRIPT, key, fixtures, home=tmp_path, env={"SPDLOG_LEVEL": "trace"}, timeout=60)
    logs = "".join(p.read_text(errors="replace") for p in (tmp_path / ".vko" / "log").iterdir())
    assert "Req:" in logs  # the run was logged at this level
    assert key not in logs and key not in done.stdout and key not in done.stderr
