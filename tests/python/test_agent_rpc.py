import asyncio
import gc
import json
import os
import re
import subprocess
import sys
import threading
from unittest import mock

import pytest

import tvko_native
from bus_support import NO_REPLIES, bus_pair, endpoint, free_port, unique_key
from chat_server import (ChatServer, Reply, text_chunks, text_completion, tool_call_chunks,
                         tool_call_completion)
from support import check_final, check_shell_parameters, check_surface, end_child, make_agent, wait_until
from tvko_native import (Agent, AgentCallableServer, AgentConfig, AgentPlugin, AgentRpcClient, Bus, BusConfig, Caller,
                         PythonTool, Query, Queryable)



def user_text(body):
    return [m for m in body["messages"] if m["role"] == "user"][-1]["content"]


async def answered(client, tries=200):
    """Lists until the served endpoint answers (its declaration has spread)."""
    for _ in range(tries):
        try:
            return await client.list()
        except RuntimeError as e:
            assert NO_REPLIES in str(e), e
            await asyncio.sleep(0.05)
    raise AssertionError("the served agent never answered")


@pytest.fixture
async def buses():
    a, b, port = await bus_pair()
    yield a, b, port


# ---------------------------------------------------------------- surface and arguments


def test_class_surface():
    names = list(tvko_native.__all__)
    assert names[names.index("Agent"):names.index("Agent") + 3] == ["Agent", "AgentRpcClient", "AgentCallableServer"]
    check_final(AgentRpcClient, AgentCallableServer)
    docs = [
        (Agent.rpc_client, "($self, endpoint, bus)"),
        (Agent.as_callable_server, "($self, endpoint, bus)"),
        (Agent.add_remote_agent_tool, "($self, tool_name, endpoint, bus)"),
        (Agent.add_python_tool, "($self, tool_name, server_endpoint, bus)"),
        (AgentRpcClient.endpoint, "($self)"),
        (AgentRpcClient.list, "($self)"),
        (AgentRpcClient.call, "($self, tool_name, args_json)"),
        (AgentRpcClient.llm_run, "($self, task)"),
        (AgentCallableServer.endpoint, "($self)"),
        (AgentCallableServer.is_started, "($self)"),
    ]
    check_surface([(fn, sig, None) for fn, sig in docs])


async def test_arguments_checked_at_the_call(buses):
    a, _, _ = buses
    agent = Agent.from_config(AgentConfig())
    cases = [
        (lambda: agent.rpc_client(1, a), "endpoint"),
        (lambda: agent.rpc_client("k", "bus"), "bus"),
        (lambda: agent.as_callable_server(None, a), "endpoint"),
        (lambda: agent.add_remote_agent_tool(1, "k", a), "tool_name"),
        (lambda: agent.add_remote_agent_tool("t", 1, a), "endpoint"),
        (lambda: agent.add_python_tool("t", b"k", a), "server_endpoint"),
        (lambda: agent.add_python_tool("t", "k", None), "bus"),
    ]
    for call, arg in cases:
        with pytest.raises(TypeError, match=f"argument '{arg}'"):
            call()
    with pytest.raises(TypeError):
        agent.rpc_client("k")

    client = await agent.rpc_client(endpoint="any text at all", bus=a)
    assert client.endpoint() == "any text at all"
    with pytest.raises(TypeError, match="argument 'args_json'"):
        client.call("t", {"a": 1})
    with pytest.raises(TypeError, match="argument 'tool_name'"):
        client.call(None, "{}")
    with pytest.raises(ValueError, match="^EOF while parsing a value"):
        client.call("t", "")
    with pytest.raises(ValueError, match=r"at line 1 column \d+$"):
        client.call("t", "{} {}")
    with pytest.raises(TypeError, match="argument 'task'"):
        client.llm_run(5)



def test_bad_json_refused_without_a_loop():
    async def make():
        a, _, _ = await bus_pair()
        return await Agent.from_config(AgentConfig()).rpc_client("k", a)

    client = asyncio.run(make())
    with pytest.raises(ValueError):
        client.call("t", "{")
    with pytest.raises(RuntimeError):
        client.call("t", "{}")


# ---------------------------------------------------------------- one process


async def test_served_agent_answers_the_client(buses, chat):
    a, b, _ = buses
    key = unique_key("served")
    chat.script(Reply.json(text_completion("remote answer")))
    served = make_agent(chat, "served")
    await served.add_remote_agent_tool("helper", unique_key("elsewhere"), a)
    await served.add_bash_tool("sh", None)
    server = await served.as_callable_server(key, a)
    assert server.endpoint() == key and server.is_started() is True

    late_tool_agent = served  # tools added after serving are not served
    await late_tool_agent.add_remote_agent_tool("late", unique_key("late"), a)

    client = await Agent.from_config(AgentConfig()).rpc_client(key, b)
    listing = {t["name"]: t for t in (await answered(client))["tools"]}
    assert sorted(listing) == ["helper", "sh"]
    assert all(set(t) == {"description", "name", "parameters"} for t in listing.values())
    # listed with the arguments each tool reads, as a model is offered them
    assert sorted(listing["helper"]["parameters"]["properties"]) == ["args", "method", "task", "tool_name"]
    assert listing["helper"]["description"].startswith("Call remote agent via bus endpoint '")
    check_shell_parameters(listing["sh"]["parameters"])

    assert await client.llm_run("hello there") == {"text": "remote answer"}
    assert user_text(chat.requests[-1].body) == "hello there"

    with pytest.raises(RuntimeError, match="^Tool execution failed: ") as e:
        await client.call("missing", "[1, 2]")
    assert "missing" in str(e.value)

    # Concurrent requests on one client.
    chat.script(Reply.json(text_completion("again")))
    results = await asyncio.gather(*(client.llm_run(f"q{i}") for i in range(4)))
    assert results == [{"text": "again"}] * 4

    del server
    gc.collect()
    with pytest.raises(RuntimeError, match=NO_REPLIES):
        for _ in range(100):
            await asyncio.wait_for(client.list(), 30)
            await asyncio.sleep(0.05)


async def test_cancelled_llm_run_leaves_the_client_usable(buses):
    # The cancelled request is answered late, after its caller is gone: the
    # answer goes nowhere, and the client's next requests get their own.
    a, b, _ = buses
    key = unique_key("cancel")
    release = threading.Event()

    def respond(body):
        if user_text(body) == "hangs":
            release.wait(60)
            return Reply.json(text_completion("stale"))
        return Reply.json(text_completion("after"))

    loop = asyncio.get_running_loop()
    reported = []
    loop.set_exception_handler(lambda _, context: reported.append(context))
    try:
        with ChatServer(responder=respond) as chat:
            server = await make_agent(chat).as_callable_server(key, a)
            client = await Agent.from_config(AgentConfig()).rpc_client(key, b)
            await answered(client)
            pending = asyncio.ensure_future(client.llm_run("hangs"))
            assert await wait_until(lambda: chat.requests)
            pending.cancel()
            with pytest.raises(asyncio.CancelledError):
                await pending
            release.set()
            for task in ("next", "again"):
                assert await asyncio.wait_for(client.llm_run(task), 30) == {"text": "after"}
            assert sorted(user_text(r.body) for r in chat.requests) == ["again", "hangs", "next"]
            del server
    finally:
        release.set()
        loop.set_exception_handler(None)
    assert reported == []


async def test_failures_of_requests(buses):
    a, b, _ = buses
    agent = Agent.from_config(AgentConfig())
    nobody = await agent.rpc_client(unique_key("nobody"), b)
    with pytest.raises(RuntimeError) as e:
        await asyncio.wait_for(nobody.llm_run("x"), 30)
    assert str(e.value) == f"Tool execution failed: Query error: {NO_REPLIES}"

    bad_key = await agent.rpc_client("a//b", b)
    with pytest.raises(RuntimeError, match="^Tool execution failed: "):
        await asyncio.wait_for(bad_key.list(), 30)
    with pytest.raises(RuntimeError, match="^Bus error: "):
        await agent.as_callable_server("a//b", a)

    # Queryables of the bus classes that answer in place of a served agent.
    answers = {"ok without error": (json.dumps({"ok": False, "result": None, "error": None}),
                                    "Tool execution failed: remote error"),
               "error": (json.dumps({"ok": False, "error": "it broke"}), "Tool execution failed: it broke"),
               "junk": ("not a response", "Tool execution failed: invalid response JSON: "),
               "number": (json.dumps({"ok": True, "result": 3.5}), 3.5),
               "absent": (json.dumps({"ok": True}), None)}
    keep = []
    for name, (reply, expected) in answers.items():
        key = unique_key(name.replace(" ", "-"))
        q = await Queryable.create(a, key)
        await q.run(lambda text, reply=reply: reply)
        keep.append(q)
        client = await agent.rpc_client(key, b)
        outcome = None
        for _ in range(200):
            try:
                outcome = await client.call("t", '{"x": 1}')
                break
            except RuntimeError as e:
                outcome = str(e)
                if NO_REPLIES not in outcome:
                    break
                await asyncio.sleep(0.05)
        if isinstance(expected, str):
            assert isinstance(outcome, str) and outcome.startswith(expected), (name, outcome)
        else:
            assert outcome == expected, name


async def test_remote_agent_tool_in_a_run(buses):
    a, b, _ = buses
    remote_chat, local_chat = ChatServer(), ChatServer()
    try:
        key = unique_key("helper")
        remote_chat.script(Reply.json(text_completion("sub answer")))
        server = await make_agent(remote_chat, "remote").as_callable_server(key, a)
        await answered(await Agent.from_config(AgentConfig()).rpc_client(key, b))

        local = make_agent(local_chat, "local")
        assert await local.add_remote_agent_tool("helper", key, b) is None
        with pytest.raises(RuntimeError) as e:
            await local.add_remote_agent_tool("helper", "other/key", b)
        assert str(e.value) == "Execution failed: Tool execution failed: duplicate tool: helper"
        assert local.list_tools() == ["helper"]

        def rewrite(w):
            w.args = json.dumps({"task": "rewritten question"})
            return w

        local.register_plugin(AgentPlugin("args", on_tool_call=rewrite))
        local_chat.script(Reply.json(tool_call_completion("helper", {"task": "sub question"})),
                          Reply.json(text_completion("final")))
        assert await local.react("go") == "final"
        assert user_text(remote_chat.requests[-1].body) == "rewritten question"
        tool_msg = [m for m in local_chat.requests[1].body["messages"] if m["role"] == "tool"][0]
        assert "sub answer" in tool_msg["content"]
        del server
    finally:
        remote_chat.close()
        local_chat.close()


async def test_add_python_tool_endpoints(buses, chat):
    a, b, _ = buses
    agent = Agent.from_config(AgentConfig())
    cases = [("weather", "zenoh/tools", "tools/weather"), ("w2", "tools", "tools/w2"),
             ("w3", "ZENOH/tools", "ZENOH/tools/w3"), ("w4", "zenoh/zenoh/tools", "zenoh/tools/w4"),
             ("w5", "zenoh/", "/w5")]
    for name, server_endpoint, _ in cases:
        assert await agent.add_python_tool(name, server_endpoint, a) is None
    key = unique_key("lister")
    server = await agent.as_callable_server(key, a)
    listing = await answered(await agent.rpc_client(key, b))
    described = {t["name"]: t["description"] for t in listing["tools"]}
    for name, _, target in cases:
        assert described[name].startswith(f"Call remote agent via bus endpoint '{target}'"), described[name]

    # The derived endpoint is called in a run.
    base = unique_key("pytools")
    chat.script(Reply.json(text_completion("sunny")))
    weather = await make_agent(chat, "weather").as_callable_server(f"{base}/forecast", a)
    await answered(await agent.rpc_client(f"{base}/forecast", b))
    caller = Agent.from_config(AgentConfig())
    await caller.add_python_tool("forecast", f"zenoh/{base}", b)
    other = await caller.as_callable_server(unique_key("caller"), b)
    client = await caller.rpc_client(other.endpoint(), a)
    await answered(client)
    assert await client.call("forecast", json.dumps({"task": "today?"})) == {"text": "sunny"}
    del server, weather, other


async def test_bus_caller_reaches_a_served_agent(buses, chat):
    a, b, _ = buses
    key = unique_key("raw")
    chat.script(Reply.json(text_completion("raw answer")))
    server = await make_agent(chat).as_callable_server(key, a)
    await answered(await Agent.from_config(AgentConfig()).rpc_client(key, b))
    caller = await Caller.create(b, key)
    request = {"method": "llm/run", "task": "from a caller", "tool_name": None, "args": None}
    reply = json.loads(await caller.call_text(json.dumps(request)))
    assert reply == {"ok": True, "result": {"text": "raw answer"}, "error": None}
    unsupported = json.loads(await caller.call_text(json.dumps({**request, "method": "nope"})))
    assert unsupported["ok"] is False and unsupported["error"] == "unsupported method"
    del server


# ---------------------------------------------------------------- served runs keep nothing


def _echo_task(body):
    """A tool call carrying the run's task, then an answer naming the tool's
    result; streamed when the request asks for a stream."""
    messages = body["messages"]
    if messages[-1]["role"] == "tool":
        found = json.loads(messages[-1]["content"])["found"]
        if body.get("stream"):
            return Reply.stream(text_chunks(f"found {found}"))
        return Reply.json(text_completion(f"found {found}"))
    task = user_text(body)
    if body.get("stream"):
        return Reply.stream(tool_call_chunks("lookup", {"q": task}))
    return Reply.json(tool_call_completion("lookup", {"q": task}))


async def test_served_runs_start_from_the_served_session_and_keep_nothing(buses):
    # Two callers, each with its own client, ask at once, plain and streamed
    # runs mixed: every run sends the model what the first sent, and nothing
    # of another run (caller) reaches it.
    a, b, _ = buses
    key = unique_key("served-session")
    with ChatServer(responder=_echo_task) as chat:
        served = make_agent(chat, "served", rate_limit_capacity=1_000_000)
        await served.add_tool(PythonTool("lookup", "looks up", "", '{"type": "object"}',
                                         lambda args: json.dumps({"found": args["q"]})))
        served.add_message({"role": "user", "content": "said before serving"})
        server = await served.as_callable_server(key, a)
        served.add_message({"role": "user", "content": "said after serving"})
        clients = [await Agent.from_config(AgentConfig()).rpc_client(key, bus) for bus in (a, b)]
        for client in clients:
            await answered(client)
        query = await Query.create(b, key)

        async def ask(caller, i):
            task = f"caller{caller} task{i}"
            if i % 3 == 2:  # a streamed run
                request = json.dumps({"method": "stream/run", "task": task})
                events = [json.loads(r) async for r in await query.stream_text(request)]
                assert events[-1]["result"]["event"] == {"type": "done", "text": f"found {task}"}, events
            else:
                assert await clients[caller].llm_run(task) == {"text": f"found {task}"}

        sizes = {}  # message counts of the model's requests, by the role of the last message

        def check(body):
            task = user_text(body)
            other = "caller1" if task.startswith("caller0") else "caller0"
            text = json.dumps(body["messages"])
            assert other not in text and "said after serving" not in text, body["messages"]
            users = [m["content"] for m in body["messages"] if m["role"] == "user"]
            assert users == ["said before serving", task], body["messages"]
            sizes.setdefault(body["messages"][-1]["role"], set()).add(len(body["messages"]))

        for i in range(30):
            await asyncio.wait_for(asyncio.gather(ask(0, i), ask(1, i)), 60)
            bodies = chat.bodies()
            assert len(bodies) == 4 * (i + 1)
            for body in bodies[4 * i:]:
                check(body)
            # The 60th run sends as many messages as the first, at each step.
            assert {role: len(seen) for role, seen in sizes.items()} == {"user": 1, "tool": 1}, sizes
        assert [m["content"] for m in served.get_messages()] == ["said before serving", "said after serving"]
        del server


async def test_served_runs_share_the_hooks_and_plugins_registered_later(buses, chat):
    # Serving copies the agent's tools and session as they stand, but the copy
    # shares the hook and plugin registries, as a local run's copy does: a
    # hook or plugin registered after serving began runs in served runs.
    a, b, _ = buses
    key = unique_key("served-registries")
    chat.script(Reply.json(text_completion("served answer")))
    served = make_agent(chat, "served")
    server = await served.as_callable_server(key, a)
    seen = []
    served.register_hook("BeforeLlmCall", lambda event, context: seen.append(event.value))

    def cooler(request):
        request.temperature = 0.5
        return request

    served.register_plugin(AgentPlugin("late", on_llm_request=cooler))
    await served.add_tool(PythonTool("late_tool", "added late", "", '{"type": "object"}', lambda args: '"x"'))
    client = await Agent.from_config(AgentConfig()).rpc_client(key, b)
    await answered(client)
    assert await client.llm_run("hello") == {"text": "served answer"}
    assert seen and set(seen) == {"BeforeLlmCall"}, seen
    body = chat.bodies()[-1]
    assert body["temperature"] == 0.5
    assert "late_tool" not in json.dumps(body.get("tools", [])), body.get("tools")
    del server


# ---------------------------------------------------------------- two processes

CHILD = r"""
import asyncio, sys
sys.path.insert(0, sys.argv[1])
from chat_server import ChatServer, Reply, text_completion
from tvko_native import Agent, AgentConfig, Bus, BusConfig

async def main():
    chat = ChatServer([Reply.json(text_completion("from the other process"))])
    bus = await Bus.create(BusConfig(listen=[sys.argv[2]], connect=[]))
    agent = Agent.from_config(AgentConfig(base_url=chat.base_url, api_key="k"))
    server = await agent.as_callable_server(sys.argv[3], bus)
    print("ready", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    print(len(chat.requests), flush=True)
    chat.close()

asyncio.run(main())
"""


async def test_agent_served_by_another_process(chat):
    port = free_port()
    key = unique_key("child")
    fixtures = os.path.join(os.path.dirname(__file__), "..", "fixtures")
    child = subprocess.Popen([sys.executable, "-c", CHILD, fixtures, endpoint(port), key], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        line = await asyncio.wait_for(asyncio.to_thread(child.stdout.readline), 60)
        assert line.strip() == "ready"
        bus = await Bus.create(BusConfig(listen=[], connect=[endpoint(port)]))
        agent = make_agent(chat)
        client = await agent.rpc_client(key, bus)
        await answered(client)
        assert await client.llm_run("direct") == {"text": "from the other process"}

        await agent.add_remote_agent_tool("far", key, bus)
        chat.script(Reply.json(tool_call_completion("far", {"task": "via tool"})), Reply.json(text_completion("ok")))
        assert await agent.react("go") == "ok"
        tool_msg = [m for m in chat.requests[1].body["messages"] if m["role"] == "tool"][0]
        assert "from the other process" in tool_msg["content"]
        child.stdin.close()
        out = await asyncio.wait_for(asyncio.to_thread(child.stdout.read), 30)
        assert out.strip() == "2"
        assert child.wait(timeout=30) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(timeout=10)


# ---------------------------------------------------------------- requests that cost memory

SERVED_FOR_MEMORY = r"""
import asyncio, resource, sys
sys.path.insert(0, sys.argv[1])
from tvko_native import Agent, AgentConfig, Bus, BusConfig

async def main():
    bus = await Bus.create(BusConfig(listen=[sys.argv[2]], connect=[]))
    agent = Agent.from_config(AgentConfig(base_url="http://127.0.0.1:9/v1", api_key="k"))
    await agent.add_bash_tool("sh", None)
    server = await agent.as_callable_server(sys.argv[3], bus)
    print("ready", flush=True)
    loop = asyncio.get_running_loop()
    while await loop.run_in_executor(None, sys.stdin.readline):
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, flush=True)

asyncio.run(main())
"""


async def test_large_requests_cost_little_memory_and_oversized_ones_are_refused():
    port = free_port()
    key = unique_key("memory")
    fixtures = os.path.join(os.path.dirname(__file__), "..", "fixtures")
    child = subprocess.Popen([sys.executable, "-c", SERVED_FOR_MEMORY, fixtures, endpoint(port), key],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True)

    async def peak():
        child.stdin.write("rss\n")
        child.stdin.flush()
        return int(await asyncio.wait_for(asyncio.to_thread(child.stdout.readline), 30))

    try:
        line = await asyncio.wait_for(asyncio.to_thread(child.stdout.readline), 60)
        assert line.strip() == "ready"
        bus = await Bus.create(BusConfig(listen=[], connect=[endpoint(port)]))
        await answered(await Agent.from_config(AgentConfig()).rpc_client(key, bus))
        caller = await Caller.create(bus, key)
        listed = {"ok": True, "result": {"tools": [{"description": mock.ANY, "name": "sh", "parameters": mock.ANY}]},
                  "error": None}
        before = await peak()

        # 16 MiB of members that the method does not use: an unused "args" and an unknown member
        zeros = ",".join(["0"] * (8 * 1024 * 1024 - 8))
        for request in ('{"method":"tool/list","args":[' + zeros + "]}",
                        '{"method":"tool/list","skipped":{' + ",".join(
                            f'"{i:07}":0' for i in range(1_500_000)) + "}}"):
            assert len(request) > 15 * 1024 * 1024
            assert json.loads(await caller.call_text(request)) == listed
            assert await peak() - before < 4 * len(request)

        # past the cap: an error reply, and the server goes on answering
        over = '{"method":"tool/list","args":"' + "x" * (32 * 1024 * 1024) + '"}'
        refused = json.loads(await caller.call_text(over))
        assert refused == {"ok": False, "result": None,
                           "error": f"request too large: {len(over) + 8} bytes, the limit is {32 * 1024 * 1024} bytes"}
        assert json.loads(await caller.call_text('{"method":"tool/list"}')) == listed
    finally:
        end_child(child)


# ---------------------------------------------------------------- a console nobody reads

SERVED_UNREAD = r"""
import asyncio, sys
import tvko_native
from tvko_native import Agent, AgentConfig, Bus, BusConfig

tvko_native.init_tracing()

async def main():
    bus = await Bus.create(BusConfig(listen=[sys.argv[1]], connect=[]))
    agent = Agent.from_config(AgentConfig(base_url="http://127.0.0.1:9/v1", api_key="k"))
    server = await agent.as_callable_server(sys.argv[2], bus)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

asyncio.run(main())
"""


async def test_served_agent_with_an_unread_console_outlasts_malformed_requests(tmp_path):
    # Warn lines go to the console too, and the console is a pipe nobody reads.
    port = free_port()
    key = unique_key("unread-console")
    env = {k: v for k, v in os.environ.items() if k not in ("SPDLOG_LEVEL", "VKO_LOG")}
    env.update(HOME=str(tmp_path), VKO_LOG="warn")
    child = subprocess.Popen([sys.executable, "-c", SERVED_UNREAD, endpoint(port), key], env=env, cwd=str(tmp_path),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             start_new_session=True)
    try:
        bus = await Bus.create(BusConfig(listen=[], connect=[endpoint(port)]))
        client = await Agent.from_config(AgentConfig()).rpc_client(key, bus)
        assert await answered(client) == {"tools": []}
        query = await Query.create(bus, key)

        async def malformed():
            with pytest.raises(RuntimeError, match="No replies"):
                await query.query_text_timeout_ms("{}", 1000)

        for _ in range(20):
            await asyncio.wait_for(asyncio.gather(*(malformed() for _ in range(100))), 60)
        assert await asyncio.wait_for(client.list(), 30) == {"tools": []}
    finally:
        exited = end_child(child)
    # It still ends promptly, and its log file sums the failures: one line an
    # interval (the last may be written at exit), the counts adding up to every
    # request.
    assert exited == 0
    lines = [line for line in (tmp_path / ".vko" / "log" / "vko.log").read_text().splitlines()
             if "agent RPC query handling failed" in line]
    counts = [int(m.group(1)) if (m := re.search(r"failed (\d+) times since the last line", line)) else 1
              for line in lines]
    assert sum(counts) == 2000
    stamps = [line[:21] for line in lines[:-1]]
    assert len(set(stamps)) == len(stamps), stamps


# ---------------------------------------------------------------- a reply too large for the bus

SERVED_OVER_LIMIT = r"""
import asyncio, json
import tvko_native
from bus_support import bus_pair, unique_key, until_listed
from tvko_native import Agent, AgentConfig, PythonTool

tvko_native.init_tracing()

async def main():
    a, b, _ = await bus_pair()
    agent = Agent.from_config(AgentConfig(base_url="http://127.0.0.1:9/v1", api_key="k"))
    await agent.add_tool(PythonTool("big", "41 MiB", "", "{}", lambda args: json.dumps("y" * (41 << 20))))
    await agent.add_tool(PythonTool("small", "a word", "", "{}", lambda args: json.dumps("word")))
    key = unique_key("over-limit")
    server = await agent.as_callable_server(key, a)
    client = await Agent.from_config(AgentConfig()).rpc_client(key, b)
    await until_listed(client)
    try:
        await asyncio.wait_for(client.call("big", "{}"), 60)
        print("outcome:", json.dumps(None))
    except RuntimeError as e:
        print("outcome:", json.dumps(str(e)))
    print("outcome:", json.dumps(await asyncio.wait_for(client.call("small", "{}"), 60)))

asyncio.run(main())
"""


def test_a_served_reply_over_the_limit_fails_with_its_reason(tmp_path):
    # The served tool's result makes a response over the bus payload limit:
    # the client hears why in its place, and the serving side logs it.
    from support import log_lines, run_child
    out = run_child(SERVED_OVER_LIMIT, home=tmp_path, env={"VKO_LOG": "warn"}).stdout.splitlines()
    # The console's log lines go to stdout too.
    error, after = [json.loads(line[len("outcome: "):]) for line in out if line.startswith("outcome: ")]
    limit = f"over the limit of {(40 << 20) - (64 << 10)} bytes that the bus's peers take"
    assert error.startswith("Tool execution failed: the reply was not sent: a payload of ") and limit in error, error
    assert after == "word"  # serving goes on
    lines = log_lines(tmp_path, "agent RPC query handling failed")
    assert len(lines) == 1 and limit in lines[0], lines
