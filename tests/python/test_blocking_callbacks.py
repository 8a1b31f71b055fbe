"""Slow Python callbacks, shell commands and cancelled tools never hold the
runtime: other runs, calls and sessions go on while they block, and
cancelling a run reaches its tools."""
import asyncio
import json
import os
import threading

import pytest

from tvko_native import Agent, AgentConfig, PythonTool

from chat_server import ChatServer, Reply, first_tool_then_answer, text_completion, tool_call_completion
from support import pool_threads, wait_until

LIMIT = 20.0  # bounds every wait; a healthy run takes milliseconds


@pytest.fixture
def server():
    s = ChatServer(responder=first_tool_then_answer)
    yield s
    s.close()


def make_agent(server, name="agent"):
    return Agent.from_config(AgentConfig(name=name, model="gpt-4", base_url=server.base_url, api_key="k"))


class Gate:
    """Callbacks that block until released, counting who entered."""

    def __init__(self):
        self.release = threading.Event()
        self.lock = threading.Lock()
        self.entered = 0

    def enter(self):
        with self.lock:
            self.entered += 1
        self.release.wait(3 * LIMIT)  # outlasts every bounded wait of a test
        return '"released"'


# ---- synchronous callbacks ----------------------------------------------------


async def test_unrelated_run_goes_on_beside_eight_blocked_tools(server):
    gate = Gate()
    busy = make_agent(server, "busy")
    await busy.add_tool(PythonTool("wait", "blocks", "", "{}", lambda args: gate.enter()))
    free = make_agent(server, "free")
    runs = [asyncio.ensure_future(busy.react("go")) for _ in range(8)]
    try:
        assert await wait_until(lambda: gate.entered == 8, LIMIT)
        # All eight tools still block; the other agent's run ends regardless.
        for _ in range(3):
            assert await asyncio.wait_for(free.react("hi"), LIMIT) == "done"
        assert not gate.release.is_set() and all(not r.done() for r in runs)
    finally:
        gate.release.set()
    assert await asyncio.wait_for(asyncio.gather(*runs), LIMIT) == ["done"] * 8


async def test_tools_that_run_a_nested_loop_both_finish(server):
    helper = make_agent(server, "helper")

    async def inner():
        return await helper.react("inner")

    def nested(args):
        return '"%s"' % asyncio.run(inner())

    outer = make_agent(server, "outer")
    await outer.add_tool(PythonTool("nested", "runs another agent", "", "{}", nested))
    both = asyncio.gather(outer.react("a"), outer.react("b"))
    assert await asyncio.wait_for(both, LIMIT) == ["done", "done"]
    assert "done" in [m["content"] for m in server.bodies()[-1]["messages"] if m["role"] == "tool"][0]
    # the runtime keeps working
    assert await asyncio.wait_for(make_agent(server, "later").react("x"), LIMIT) == "done"


@pytest.mark.parametrize("kind", ["hook", "plugin"])
async def test_blocked_hooks_and_plugins_leave_other_runs_alone(server, kind):
    from tvko_native import AgentPlugin

    gate = Gate()
    busy = make_agent(server, "busy")
    if kind == "hook":
        busy.register_hook("BeforeLlmCall", lambda event, ctx: gate.enter() and None)
    else:
        busy.register_plugin(AgentPlugin("slow", on_llm_request=lambda request: gate.enter() and None))
    free = make_agent(server, "free")
    runs = [asyncio.ensure_future(busy.react("go")) for _ in range(4)]
    try:
        assert await wait_until(lambda: gate.entered == 4)
        assert await asyncio.wait_for(free.react("hi"), LIMIT) == "done"
    finally:
        gate.release.set()
    assert await asyncio.wait_for(asyncio.gather(*runs), LIMIT) == ["done"] * 4


async def test_shell_commands_leave_other_runs_alone(server, tmp_path):
    release = tmp_path / "release"
    started = tmp_path / "started"
    started.mkdir()
    command = f"touch {started}/$$; while [ ! -e {release} ]; do sleep 0.01; done"

    def shell_then_answer(body):
        if body["messages"][-1]["role"] == "tool":
            return Reply.json(text_completion("done"))
        return Reply.json(tool_call_completion("sh", {"command": command}))

    with ChatServer(responder=shell_then_answer) as busy_server:
        busy = make_agent(busy_server, "busy")
        await busy.add_bash_tool("sh", None)
        runs = [asyncio.ensure_future(busy.react("go")) for _ in range(4)]
        try:
            assert await wait_until(lambda: len(os.listdir(started)) == 4)
            assert await asyncio.wait_for(make_agent(server, "free").react("hi"), LIMIT) == "done"
        finally:
            release.touch()
        assert await asyncio.wait_for(asyncio.gather(*runs), LIMIT) == ["done"] * 4


async def test_a_native_thread_keeps_its_python_thread_state(server):
    # What a callback keeps in a threading.local lives as long as the
    # thread's Python thread state: it is still there at the next call that
    # lands on the same thread.
    local = threading.local()
    seen = []

    def tool(args):
        seen.append((threading.get_ident(), getattr(local, "mark", None)))
        local.mark = threading.get_ident()
        return '"ok"'

    agent = make_agent(server)
    await agent.add_tool(PythonTool("mark", "marks its thread", "", "{}", tool))
    for _ in range(10):
        assert await agent.react("go") == "done"
    again = [(ident, mark) for i, (ident, mark) in enumerate(seen) if ident in [x for x, _ in seen[:i]]]
    assert again, "no call came back to a thread it used before"
    assert all(mark == ident for ident, mark in again), seen


# ---- cancellation -------------------------------------------------------------


async def test_cancelled_runs_cancel_their_async_tools(server):
    entered = []
    cancelled = []

    async def sleeper(args):
        entered.append(1)
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            cancelled.append(1)
            raise
        return '"woke"'

    agent = make_agent(server)
    await agent.add_tool(PythonTool("sleep", "sleeps", "", "{}", sleeper))
    # a first run warms the runtime and its pool
    warm = make_agent(server, "warm")
    await warm.add_tool(PythonTool("quick", "returns", "", "{}", lambda args: '"ok"'))
    assert await warm.react("x") == "done"
    before = pool_threads()
    runs = [asyncio.ensure_future(agent.react("go")) for _ in range(20)]
    assert await wait_until(lambda: len(entered) == 20)
    for r in runs:
        r.cancel()
    for r in runs:
        with pytest.raises(asyncio.CancelledError):
            await r
    assert await wait_until(lambda: len(cancelled) == 20, LIMIT), f"{len(cancelled)} of 20 saw CancelledError"
    assert await wait_until(lambda: pool_threads() <= before, LIMIT), f"{pool_threads()} threads, {before} before"


async def test_coroutines_running_on_after_their_cancel_hold_back_no_other_cancel(server):
    # Cancellations reach many coroutines a few at a time; coroutines that
    # keep running after theirs (more of them than are woken at once) must
    # not keep the next cancellations from being delivered.
    release = threading.Event()
    stubborn, plain = [], []

    def tool(seen, stays):
        async def run(args):
            seen.append("entered")
            try:
                await asyncio.sleep(3600)
            except asyncio.CancelledError:
                seen.append("cancelled")
                while stays and not release.is_set():
                    await asyncio.sleep(0.01)
                raise
            return '"woke"'
        return run

    async def start(name, seen, stays, n):
        config = AgentConfig(name=name, model="gpt-4", base_url=server.base_url, api_key="k")
        config.rate_limit_capacity = 1000
        agent = Agent.from_config(config)
        await agent.add_tool(PythonTool("sleep", "sleeps", "", "{}", tool(seen, stays)))
        runs = [asyncio.ensure_future(agent.react("go")) for _ in range(n)]
        assert await wait_until(lambda: seen.count("entered") == n, LIMIT), f"{seen.count('entered')} of {n}"
        return runs

    held = await start("stubborn", stubborn, True, 24)
    runs = await start("plain", plain, False, 300)
    try:
        for r in held:
            r.cancel()
        assert await wait_until(lambda: stubborn.count("cancelled") == 24, LIMIT), stubborn.count("cancelled")
        for r in runs:
            r.cancel()
        assert await wait_until(lambda: plain.count("cancelled") == 300, LIMIT), f"{plain.count('cancelled')} of 300"
        assert not release.is_set()
    finally:
        release.set()
        for r in held + runs:
            r.cancel()
        await asyncio.gather(*held, *runs, return_exceptions=True)


@pytest.mark.parametrize("how", ["react", "stream"])
async def test_no_model_request_after_a_run_is_cancelled_in_a_tool(how):
    from chat_server import tool_then_answer

    gate = Gate()
    returned = threading.Event()

    def tool(args):
        if returned.is_set():
            return '"again"'
        out = gate.enter()
        returned.set()
        return out

    async def streamed(agent):
        async for _ in await agent.stream("go"):
            pass

    with ChatServer(responder=tool_then_answer) as server:
        agent = make_agent(server)
        await agent.add_tool(PythonTool("lookup", "blocks", "", "{}", tool))
        run = asyncio.ensure_future(agent.react("go") if how == "react" else streamed(agent))
        assert await wait_until(lambda: gate.entered == 1, LIMIT)
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(run, LIMIT)
        gate.release.set()
        assert await wait_until(returned.is_set, LIMIT)
        # A whole run of the same agent after the tool returned; its result
        # went nowhere: only this run's two requests followed the first.
        assert await asyncio.wait_for(agent.react("again"), LIMIT) == "The answer is 42."
        bodies = server.bodies()
        tool_texts = [m.get("content") for b in bodies for m in b["messages"] if m["role"] == "tool"]
        assert len(bodies) == 3 and all("released" not in str(t) for t in tool_texts), bodies


# ---- bus handlers -------------------------------------------------------------


@pytest.mark.parametrize("method", ["run", "run_json"])
async def test_blocked_bus_handlers_leave_other_sessions_alone(method):
    from bus_support import bus_pair, until_answered, unique_key
    from tvko_native import Bus, BusConfig, Callable, Caller, Query

    a, b, port = await bus_pair()
    c = await Bus.create(BusConfig(listen=[], connect=[f"tcp/127.0.0.1:{port}"]))
    echo_key = unique_key("echo")
    echo = await Callable.create(a, echo_key)
    await echo.start()
    assert await until_answered(await Query.create(c, echo_key), "warm") == "warm"

    gate = Gate()

    def handler(value):
        return value if value in ("warm", ["warm"]) else gate.enter()

    warm = '["warm"]' if method == "run_json" else "warm"
    calls, kept = [], []
    for _ in range(2):
        key = unique_key("slow")
        slow = await Callable.create(a, key)
        await getattr(slow, method)(handler)
        assert await until_answered(await Query.create(b, key), warm)
        caller = await Caller.create(b, key)
        kept += [slow, caller]
        calls.append(asyncio.ensure_future(caller.call_text('"x"')))
    try:
        assert await wait_until(lambda: gate.entered == 2)
        echo_caller = await Caller.create(c, echo_key)
        for _ in range(3):
            assert await asyncio.wait_for(echo_caller.call_text("ping"), LIMIT) == "ping"
    finally:
        gate.release.set()
    answer = '"released"' if method == "run" else json.dumps('"released"')
    assert await asyncio.wait_for(asyncio.gather(*calls), LIMIT) == [answer] * 2


async def test_blocked_subscriber_callbacks_leave_other_sessions_alone():
    from bus_support import bus_pair, subscribed, until_answered, unique_key
    from tvko_native import Bus, BusConfig, Callable, Caller, Query

    gate = Gate()
    kept, runs = [], []
    for _ in range(2):
        _, sub, pub = await subscribed("blocked")
        kept += [sub, pub]
        runs.append(asyncio.ensure_future(sub.run(lambda text: gate.enter())))
        await pub.publish_text("go")

    async def echo_on_other_sessions():
        a, _, port = await bus_pair()
        c = await Bus.create(BusConfig(listen=[], connect=[f"tcp/127.0.0.1:{port}"]))
        key = unique_key("echo")
        echo = await Callable.create(a, key)
        await echo.start()
        assert await until_answered(await Query.create(c, key), "warm") == "warm"
        return await (await Caller.create(c, key)).call_text("ping")

    try:
        assert await wait_until(lambda: gate.entered == 2)
        assert await asyncio.wait_for(echo_on_other_sessions(), LIMIT) == "ping"
    finally:
        gate.release.set()
        for r in runs:
            r.cancel()


# ---- served agents -------------------------------------------------------------


async def test_a_querier_that_stops_reading_does_not_delay_other_peers():
    import signal

    from bus_support import NO_REPLIES, Peer, bus_pair, encoded, unique_key
    from chat_server import text_chunks

    a, b, port = await bus_pair()
    piece = "x" * 1000
    with ChatServer(responder=lambda body: Reply.stream(text_chunks(*[piece] * 200))) as chat:
        served = make_agent(chat, "served")
        key = unique_key("served")
        server = await served.as_callable_server(key, a)
        client = await Agent.from_config(AgentConfig()).rpc_client(key, b)
        for _ in range(200):
            try:
                await client.list()
                break
            except RuntimeError as e:
                assert NO_REPLIES in str(e), e
                await asyncio.sleep(0.05)
        peer = Peer(port)
        try:
            request = encoded(json.dumps({"method": "stream/run", "task": "go"})).hex()
            assert peer.call(op="flood", key=key, hex=request, n=100)["ev"] == "ok"
            assert await wait_until(lambda: len(chat.requests) >= 20), len(chat.requests)
            os.kill(peer.proc.pid, signal.SIGSTOP)
            # Replies to the stopped peer pile up; the healthy peer and another
            # run in this process are answered all along.
            with ChatServer(responder=first_tool_then_answer) as other_chat:
                other = make_agent(other_chat, "other")
                for _ in range(40):
                    assert await asyncio.wait_for(client.list(), LIMIT) == {"tools": []}
                    assert await asyncio.wait_for(other.react("x"), LIMIT) == "done"
                    await asyncio.sleep(0.05)
        finally:
            os.kill(peer.proc.pid, signal.SIGCONT)
            peer.close()
        del server
