"""Processes the module starts (the shell tool's command, an MCP server over
stdio): what they inherit from the program, and that none outlives the
process that started it, however that process ends."""
import asyncio
import json
import os
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from chat_server import ChatServer, Reply, text_completion, tool_call_completion
from mcp_support import EVERYTHING, FAKE, reply
from support import alive, child_env, live_children, make_agent, wait_for
from tvko_native import McpClient, PythonTool

# Prints {descriptor: target} of the process running it.
LIST_FDS = """
import json, os
fds = {}
for name in os.listdir("/proc/self/fd"):
    try:
        fds[name] = os.readlink(f"/proc/self/fd/{name}")
    except OSError:
        pass  # the listing's own descriptor, closed by now
print(json.dumps(fds))
"""

INIT = reply({"protocolVersion": "2024-11-05", "capabilities": {"tools": {}}, "serverInfo": {"name": "f", "version": "1"}})

STILL_HERE = reply({"content": [{"type": "text", "text": "still here"}]})


def fds_of(pid):
    """{descriptor: target} of a running process."""
    out = {}
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:  # it went meanwhile
        return out
    for name in names:
        try:
            out[name] = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            pass
    return out


def fake_server(tmp_path, replies=None):
    """A scripted stdio server that writes its pid to the returned path."""
    pidfile = tmp_path / "server.pid"
    script = tmp_path / "script.json"
    script.write_text(json.dumps({"pidfile": str(pidfile), "replies": replies or {"initialize": [INIT]}}))
    return [FAKE, str(script)], pidfile


def connections_to(port):
    """Our descriptors of TCP connections whose far end is `port`."""
    inodes = set()
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if int(fields[2].split(":")[1], 16) == port:
            inodes.add(f"socket:[{fields[9]}]")
    return [fd for fd, link in fds_of(os.getpid()).items() if link in inodes]


@pytest.fixture
async def held_descriptors():
    """What the program holds while a child starts: a pipe it made
    inheritable, and a model call waiting at a service that never answers (the
    module's connection open)."""
    r, w = os.pipe()
    os.set_inheritable(r, True)
    os.set_inheritable(w, True)
    with ChatServer([Reply.hang()]) as service:
        waiting = asyncio.ensure_future(make_agent(service, name="waiting").react("hello"))
        try:
            assert await asyncio.to_thread(wait_for, lambda: service.bodies())
            assert connections_to(service.port)
            yield
        finally:
            waiting.cancel()
            await asyncio.gather(waiting, return_exceptions=True)
            os.close(r)
            os.close(w)


async def test_shell_command_inherits_only_its_standard_streams(chat, tmp_path, held_descriptors):
    script = tmp_path / "fds.py"
    script.write_text(LIST_FDS)
    agent = make_agent(chat)
    await agent.add_bash_tool("sh", None)
    chat.script(Reply.json(tool_call_completion("sh", {"command": f"{sys.executable} {script}"})),
                Reply.json(text_completion("done")))
    assert await agent.react("go") == "done"
    result = json.loads([m["content"] for m in chat.bodies()[-1]["messages"] if m.get("role") == "tool"][0])
    fds = json.loads(result["stdout"])
    assert sorted(fds) == ["0", "1", "2"], " ".join(f"{k}:{v}" for k, v in fds.items())


async def test_mcp_server_inherits_only_its_pipes_and_stderr(tmp_path, held_descriptors):
    args, pidfile = fake_server(tmp_path)
    client = await McpClient.spawn(sys.executable, args)
    await client.initialize()
    assert await asyncio.to_thread(wait_for, pidfile.exists)
    fds = fds_of(int(pidfile.read_text()))
    assert sorted(fds) == ["0", "1", "2"], " ".join(f"{k}:{v}" for k, v in fds.items())
    assert fds["0"].startswith("pipe:") and fds["1"].startswith("pipe:")
    assert fds["2"] == os.readlink("/proc/self/fd/2")


# ---- lifetime -------------------------------------------------------------------------

# Starts server-everything twice, through McpClient.spawn and through an
# agent's add_mcp_server, makes a tool call on each, says READY and waits for
# a line on stdin (then exits normally) or a signal.
LIFETIME_PROGRAM = """
import asyncio, json, sys
import tvko_native
from support import make_agent

everything, base_url = sys.argv[1:3]

class Service:
    pass

async def main():
    client = await tvko_native.McpClient.spawn("node", [everything, "stdio"])
    await client.initialize()
    echoed = await client.call_tool("echo", json.dumps({"message": "from the client"}))
    service = Service()
    service.base_url = base_url
    agent = make_agent(service)
    await agent.add_mcp_server("ev", "node", [everything, "stdio"])
    answer = await agent.react("go")
    print("READY", json.dumps([str(echoed), answer]), flush=True)
    sys.stdin.readline()
    return client, agent

asyncio.run(main())
"""


def respond(body):
    """The agent's model: call server-everything's echo once, then answer."""
    if body["messages"][-1].get("role") == "tool":
        return Reply.json(text_completion("answered: " + body["messages"][-1]["content"][:100]))
    return Reply.json(tool_call_completion("ev_echo", {"message": "from the agent"}))


# How long the servers run before their process ends. server-everything does
# not exit when its input closes while its own request for roots waits (60 s).
UPTIME = 5


@pytest.mark.skipif(not EVERYTHING.exists(), reason="server-everything is not installed")
@pytest.mark.parametrize("end", ["exit", "SIGTERM", "SIGKILL"])
def test_no_server_outlives_its_process(tmp_path, end):
    with ChatServer(responder=respond) as service:
        proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(LIFETIME_PROGRAM), str(EVERYTHING),
                                 service.base_url], env=child_env(tmp_path), cwd=str(tmp_path),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        servers = []
        try:
            assert select.select([proc.stdout], [], [], 120)[0], "the program did not start its servers"
            line = proc.stdout.readline()
            assert line.startswith("READY "), line
            echoed, answer = json.loads(line[len("READY "):])
            assert "from the client" in echoed and "from the agent" in answer
            servers = live_children(proc.pid, str(EVERYTHING))
            assert len(servers) == 2, servers
            time.sleep(UPTIME)
            assert all(alive(p) for p in servers)
            if end == "exit":
                proc.stdin.close()
            else:
                proc.send_signal(getattr(signal, end))
            assert proc.wait(timeout=30) == (0 if end == "exit" else -getattr(signal, end))
            time.sleep(3)
            assert [p for p in servers if alive(p)] == []
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            for p in servers:
                if alive(p):
                    os.kill(p, signal.SIGKILL)


def pool_thread_is_gone(tid):
    return not Path(f"/proc/self/task/{tid}").exists()


async def test_server_started_from_a_pool_thread_outlives_that_thread(tmp_path):
    """A synchronous tool (on a blocking-pool thread) starts a server in a loop
    of its own; the server keeps serving after that thread has left the pool."""
    args, pidfile = fake_server(tmp_path, {"initialize": [INIT], "tools/call": [STILL_HERE]})
    started = {}

    async def spawn():
        client = await McpClient.spawn(sys.executable, args)
        await client.initialize()
        return client

    # Both tools run at once, each on a pool thread of its own.
    together = threading.Barrier(2, timeout=30)

    def start_server(_):
        together.wait()
        started["client"] = asyncio.run(spawn())
        started["thread"] = threading.get_native_id()
        return '"started"'

    def linger(_):
        # Keeps a second pool thread busy for longer, so the first is not the
        # one the pool keeps.
        together.wait()
        time.sleep(2)
        return '"lingered"'

    def respond_by_task(body):
        last = body["messages"][-1]
        if last.get("role") == "tool":
            return Reply.json(text_completion("done"))
        return Reply.json(tool_call_completion(last["content"], {}))

    with ChatServer(responder=respond_by_task) as service:
        agents = [make_agent(service, name=n) for n in ("starter", "lingerer")]
        await agents[0].add_tool(PythonTool("start", "starts a server", "", "{}", start_server))
        await agents[1].add_tool(PythonTool("linger", "waits", "", "{}", linger))
        assert await asyncio.gather(agents[0].react("start"), agents[1].react("linger")) == ["done", "done"]
    client, tid = started["client"], started["thread"]
    assert tid != threading.get_native_id()
    # The pool lets an idle thread go after 10 s.
    assert await asyncio.to_thread(wait_for, lambda: pool_thread_is_gone(tid), 60)
    pid = int(pidfile.read_text())
    assert alive(pid)
    assert "still here" in str(await client.call_tool("anything", "{}"))
    assert alive(pid)
