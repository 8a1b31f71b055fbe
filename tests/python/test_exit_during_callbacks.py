"""The interpreter exits promptly and cleanly while Python callbacks still
run on native threads, and Ctrl-C during a tool ends the process without an
abort."""
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

FIXTURES = str(Path(__file__).resolve().parent.parent / "fixtures")
HERE = str(Path(__file__).resolve().parent)

SCRIPT = r"""
import asyncio, signal, sys, threading, time
kind = sys.argv[1]
# Ctrl-C as a terminal delivers it, also where the test command was started
# with SIGINT ignored (a background job of a shell without job control).
signal.signal(signal.SIGINT, signal.default_int_handler)
entered = threading.Event()
kept = []  # objects whose collection would end the work

# Both wake often, so they want the interpreter lock back while it exits.
def blocks(*args):
    entered.set()
    while True:
        time.sleep(0.001)

async def sleeps(*args):
    entered.set()
    while True:
        await asyncio.sleep(0.001)

async def agent_with(callback, stream=False):
    from chat_server import ChatServer, tool_then_answer
    from tvko_native import Agent, AgentConfig, PythonTool
    server = ChatServer(responder=tool_then_answer)
    agent = Agent.from_config(AgentConfig(name="a", model="m", base_url=server.base_url, api_key="k"))
    await agent.add_tool(PythonTool("lookup", "d", "", "{}", callback))
    kept.extend([server, agent])
    if not stream:
        return asyncio.ensure_future(agent.react("go"))
    async def drain():
        async for _ in await agent.stream("go"):
            pass
    return asyncio.ensure_future(drain())

async def bus_handler(method, handler):
    from bus_support import bus_pair, unique_key
    from tvko_native import Query, Queryable
    a, b, _ = await bus_pair()
    key = unique_key("exit")
    q = await Queryable.create(a, key)
    await getattr(q, method)(handler)
    query = await Query.create(b, key)
    kept.extend([a, b, q, query])
    async def ask():
        while not entered.is_set():
            try:
                await query.query_text_timeout_ms("x", 300)
            except RuntimeError:
                pass
    return asyncio.ensure_future(ask())

async def subscriber():
    from bus_support import subscribed
    _, sub, pub = await subscribed("exit")
    kept.extend([sub, pub])
    run = asyncio.ensure_future(sub.run(blocks))
    async def publish():
        while not entered.is_set():
            await pub.publish_text("go")
            await asyncio.sleep(0.05)
    asyncio.ensure_future(publish())
    return run

async def main():
    if kind in ("sync tool", "ctrl-c"):
        work = await agent_with(blocks)
    elif kind == "async tool":
        work = await agent_with(sleeps)
    elif kind == "streamed run":
        work = await agent_with(blocks, stream=True)
    elif kind == "queryable":
        work = await bus_handler("run", blocks)
    elif kind == "stream handler":
        work = await bus_handler("run_stream", blocks)
    elif kind == "subscriber":
        work = await subscriber()
    while not entered.is_set():
        await asyncio.sleep(0.01)
    print("entered", flush=True)
    if kind == "ctrl-c":
        await asyncio.sleep(3600)

asyncio.run(main())
"""

def start(kind):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([FIXTURES, HERE, env.get("PYTHONPATH", "")])
    return subprocess.Popen([sys.executable, "-c", SCRIPT, kind], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, text=True)


def wait_entered(proc):
    line = proc.stdout.readline()
    assert line == "entered\n", proc.communicate(timeout=30)


@pytest.mark.parametrize("kind", ["sync tool", "async tool", "streamed run", "queryable", "stream handler",
                                  "subscriber"])
def test_exit_while_a_callback_runs(kind):
    proc = start(kind)
    try:
        wait_entered(proc)
        _, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert "Fatal Python error" not in err, err
    assert proc.returncode == 0, err


def test_ctrl_c_during_a_tool():
    proc = start("ctrl-c")
    try:
        wait_entered(proc)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert "Fatal Python error" not in err, err
    assert "KeyboardInterrupt" in err
    assert proc.returncode in (-signal.SIGINT, 1, 130), err


# Many runs each wait in an async tool when the program returns. The model
# is a chat server in a process of its own, so its threads take no part in
# this interpreter's exit.
MANY_ASYNC_TOOLS = r"""
import asyncio, subprocess, sys, time
from tvko_native import Agent, AgentConfig, PythonTool

runs = int(sys.argv[1])
server = subprocess.Popen([sys.executable, sys.argv[2]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
base_url = server.stdout.readline().strip()
started = []

async def sleeps(*args):
    started.append(1)
    await asyncio.sleep(30)
    return "slept"

async def main():
    config = AgentConfig(name="a", model="m", base_url=base_url, api_key="k")
    config.rate_limit_capacity = 1_000_000
    config.timeout_secs = 120
    agent = Agent.from_config(config)
    await agent.add_tool(PythonTool("lookup", "d", "", "{}", sleeps))
    pending = [agent.react(f"go {i}") for i in range(runs)]
    # Most tools, within the blocking pool's ceiling of threads.
    want = int(0.9 * min(runs, 2000))
    deadline = time.monotonic() + 90
    while len(started) < want and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    print("returning", len(started), flush=True)

asyncio.run(main())
"""

# The at-exit hook waits at most 5 s for native threads; the rest is margin
# for a loaded machine.
EXIT_BOUND = 5 + 10


@pytest.mark.parametrize("runs", [1000, 3000])
def test_exit_while_many_async_tools_wait(runs):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([FIXTURES, HERE, env.get("PYTHONPATH", "")])
    proc = subprocess.Popen([sys.executable, "-c", MANY_ASYNC_TOOLS, str(runs), os.path.join(FIXTURES, "chat_server.py")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("returning "), proc.communicate(timeout=30)
        assert int(line.split()[1]) >= 0.9 * min(runs, 2000), line
        _, err = proc.communicate(timeout=EXIT_BOUND)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running {EXIT_BOUND} s after main() returned")
    finally:
        proc.kill()
        proc.wait()
    assert "Fatal Python error" not in err, err
    assert proc.returncode == 0, err
