"""MCP servers on an agent: the `mcp` package's stdio server, server-everything
over HTTP and scripted fakes; tools called in runs; server processes live
exactly as long as the tools that use them."""
import asyncio
import gc
import json
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from bus_support import loopback_bus
from chat_server import ChatServer, Reply, text_completion, tool_call_completion
from mcp_support import EVERYTHING, FAKE, FIXTURES, SERVER, HttpServer
from tvko_native import Agent, AgentConfig, McpClient
from support import check_surface, free_port, live_children, make_agent, methods, wait_for

SERVER_ARGS = ["-W", "ignore", SERVER, "stdio"]
SHELL_DESCRIPTION = "Execute shell commands with streaming output and exit code propagation"


@pytest.fixture
def server(chat):
    return chat


def children(marker):
    """Live child processes of this test process whose command line holds `marker`."""
    return live_children(os.getpid(), marker)


def fake(tmp_path, replies):
    script = tmp_path / "script.json"
    script.write_text(json.dumps({"replies": replies}))
    return [FAKE, str(script)]


def reply(result):
    return '{"jsonrpc":"2.0","id":{id},"result":%s}' % json.dumps(result)


INIT = reply({"protocolVersion": "2024-11-05", "capabilities": {"tools": {}}, "serverInfo": {"name": "f", "version": "1"}})


def records(listing):
    return sorted((r["name"], r["description"]) for r in listing)


async def test_stdio_server_tools_in_a_run_and_listings(server):
    agent = make_agent(server)
    assert await agent.add_mcp_server("py", sys.executable, SERVER_ARGS) is None
    listing = await agent.list_mcp_tools()
    assert all(list(r) == ["description", "name"] for r in listing)
    got = dict(records(listing))
    assert got["py_echo"] == "Echo the text back" and got["py_add"] == "Add two integers"
    assert sorted(agent.list_mcp_prompts()) == sorted(got)
    assert records(await agent.list_mcp_resources("py")) == records(listing)
    assert await agent.list_mcp_resources(namespace="p") == []
    assert sorted(agent.list_tools()) == sorted(got)

    server.script(Reply.json(tool_call_completion("py_echo", {"text": "hello there"})), Reply.json(text_completion("done")))
    assert await agent.react("go") == "done"
    result = [m["content"] for m in server.bodies()[-1]["messages"] if m.get("role") == "tool"][0]
    assert "hello there" in result
    assert "py_echo" in {t["function"]["name"] for t in server.bodies()[0]["tools"]}


# tool -> the properties (with their types) and the required members of the
# parameters the model is offered
OFFERED = [
    ("py_echo", {"text": "string"}, ["text"]),
    ("py_add", {"a": "integer", "b": "integer"}, ["a", "b"]),
    ("py_undocumented", {}, []),
    ("helper", {"method": "string", "task": "string", "tool_name": "string", "args": "object"}, []),
]


async def test_mcp_and_remote_agent_tools_are_offered_with_their_schemas(server):
    agent = make_agent(server)
    await agent.add_mcp_server("py", sys.executable, SERVER_ARGS)
    await agent.add_remote_agent_tool("helper", "agents/helper", await loopback_bus())
    server.script(Reply.json(text_completion("done")))
    assert await agent.react("go") == "done"
    offered = {t["function"]["name"]: t["function"]["parameters"] for t in server.bodies()[0]["tools"]}
    # each MCP tool with the input schema its server lists
    client = await McpClient.spawn(sys.executable, SERVER_ARGS)
    await client.initialize()
    listed = await client.list_tools()
    assert len(listed) > 3
    for tool in listed:
        assert offered["py_" + tool["name"]] == tool["input_schema"], tool["name"]
    for name, properties, required in OFFERED:
        schema = offered[name]
        assert schema["type"] == "object", name
        assert {k: v.get("type") for k, v in schema.get("properties", {}).items()} == properties, name
        assert schema.get("required", []) == required, name


async def test_server_lives_as_long_as_its_tools(server):
    agent = make_agent(server)
    await agent.add_mcp_server("a", sys.executable, SERVER_ARGS)
    assert wait_for(lambda: len(children(SERVER)) == 1)
    # every name already taken: the second server is stopped at once, the names stay listed
    await agent.add_mcp_server("a", sys.executable, SERVER_ARGS)
    assert wait_for(lambda: len(children(SERVER)) == 1)
    # a run's copy shares the tools; dropping the agent and its runs stops the server
    server.script(Reply.json(text_completion("done")))
    await agent.react("go")
    del agent
    gc.collect()
    assert wait_for(lambda: children(SERVER) == [])


async def test_refused_names_are_logged_and_still_marked(server):
    agent = make_agent(server)
    await agent.add_bash_tool("py_echo", None)
    await agent.add_mcp_server("py", sys.executable, SERVER_ARGS)
    got = dict(records(await agent.list_mcp_tools()))
    assert got["py_echo"] == SHELL_DESCRIPTION
    assert "py_echo" in agent.list_mcp_prompts()


async def test_empty_namespace_and_prefix_selection(server):
    agent = make_agent(server)
    await agent.add_mcp_server("", sys.executable, SERVER_ARGS)
    await agent.add_bash_tool("x_shell", None)
    names = agent.list_mcp_prompts()
    assert names and all(n.startswith("_") for n in names)
    assert [r["name"] for r in await agent.list_mcp_resources("x")] == ["x_shell"]
    assert "x_shell" not in [r["name"] for r in await agent.list_mcp_tools()]


async def test_server_without_tools_is_stopped(server, tmp_path):
    agent = make_agent(server)
    args = fake(tmp_path, {"initialize": [INIT], "tools/list": [reply({"tools": []})]})
    assert await agent.add_mcp_server("none", sys.executable, args) is None
    assert wait_for(lambda: children(FAKE) == [])
    assert await agent.list_mcp_tools() == [] and agent.list_mcp_prompts() == []


@pytest.mark.parametrize(
    "replies, text",
    [
        ({"initialize": ['{"jsonrpc":"2.0","id":{id},"error":{"code":-1,"message":"no"}}']}, "Initialization failed: "),
        ({"initialize": [INIT], "tools/list": [reply({"tools": [{"description": "x"}]})]}, "Protocol error: "),
        ({"initialize": ["!exit 1"]}, "Transport error: "),
    ],
)
async def test_failures_register_nothing_and_stop_the_server(server, tmp_path, replies, text):
    agent = make_agent(server)
    with pytest.raises(RuntimeError) as info:
        await agent.add_mcp_server("f", sys.executable, fake(tmp_path, replies))
    assert str(info.value).startswith(text)
    assert wait_for(lambda: children(FAKE) == [])
    assert agent.list_mcp_prompts() == [] and agent.list_tools() == []


async def test_cancelled_registration_stops_the_server(server, tmp_path):
    agent = make_agent(server)
    pending = asyncio.ensure_future(agent.add_mcp_server("f", sys.executable, fake(tmp_path, {"initialize": ["!sleep 30"]})))
    assert await asyncio.to_thread(wait_for, lambda: len(children(FAKE)) == 1)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    assert await asyncio.to_thread(wait_for, lambda: children(FAKE) == [])
    assert agent.list_mcp_prompts() == []


async def test_arguments_and_start_failure(server):
    agent = make_agent(server)
    with pytest.raises(TypeError, match="argument 'args'"):
        agent.add_mcp_server("n", "cmd", "not a list")
    with pytest.raises(TypeError, match="argument 'namespace'"):
        agent.add_mcp_server(None, "cmd", [])
    with pytest.raises(TypeError, match="argument 'url'"):
        agent.add_mcp_server_http("n", 5)
    with pytest.raises(RuntimeError, match="^Transport error: "):
        await agent.add_mcp_server("n", "tvko-no-such-server", ())


@pytest.mark.skipif(not EVERYTHING.exists(), reason="server-everything is not installed")
async def test_everything_server_over_http(server):
    port = free_port()
    env = dict(os.environ, PORT=str(port))
    peer = subprocess.Popen(["node", str(FIXTURES / "mcp_node_loopback.mjs"), str(EVERYTHING), "streamableHttp"],
                            stdout=subprocess.DEVNULL, env=env, start_new_session=True)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert time.monotonic() < deadline, "server-everything did not start"
                await asyncio.sleep(0.1)
        agent = make_agent(server)
        await agent.add_mcp_server_http("ev", f"http://127.0.0.1:{port}/mcp//")
        names = agent.list_mcp_prompts()
        assert "ev_echo" in names
        server.script(Reply.json(tool_call_completion("ev_echo", {"message": "over http"})),
                      Reply.json(text_completion("done")))
        assert await agent.react("go") == "done"
        result = [m["content"] for m in server.bodies()[-1]["messages"] if m.get("role") == "tool"][0]
        assert "over http" in result
    finally:
        peer.kill()
        peer.wait()


@pytest.mark.parametrize("kind", ["everything", "python", "stateless"])
async def test_tools_of_a_server_restarted_on_its_port_work_again(server, kind):
    # The next run's tool call after each restart of the server is answered,
    # with nothing done in between.
    if kind == "everything" and not EVERYTHING.exists():
        pytest.skip("server-everything is not installed")
    mcp = HttpServer(kind)
    try:
        agent = make_agent(server)
        await asyncio.wait_for(agent.add_mcp_server_http("up", mcp.url), 30)
        for round in range(2):
            mcp.restart()
            tool, args, expected = mcp.echo(f"round {round}")
            server.script(Reply.json(tool_call_completion("up_" + tool, args)), Reply.json(text_completion("done")))
            assert await asyncio.wait_for(agent.react("go"), 30) == "done"
            results = [m["content"] for m in server.bodies()[-1]["messages"] if m.get("role") == "tool"]
            assert results and results[-1].startswith("{"), results  # not an error text
            assert json.loads(results[-1])["content"] == [{"type": "text", "text": expected}]
    finally:
        mcp.stop()


def tool_messages(server):
    return [m["content"] for m in server.bodies()[-1]["messages"] if m.get("role") == "tool"]


async def test_tools_of_a_killed_server_start_it_again(server):
    # The server process is killed from outside between runs: the next run's
    # tool call starts it again (a new process, the handshake, then the call).
    agent = make_agent(server)
    before = set(children(SERVER))
    await agent.add_mcp_server("py", sys.executable, SERVER_ARGS)
    [first] = set(children(SERVER)) - before
    os.kill(first, signal.SIGKILL)
    assert wait_for(lambda: not os.path.exists(f"/proc/{first}"))
    for text in ("again", "and again"):
        server.script(Reply.json(tool_call_completion("py_echo", {"text": text})), Reply.json(text_completion("done")))
        assert await agent.react("go") == "done"
        [result] = tool_messages(server)
        assert json.loads(result)["content"] == [{"type": "text", "text": text}], result
    [second] = set(children(SERVER)) - before
    assert second != first
    # Only the tools of that server are back: the names stay the agent's.
    assert sorted(agent.list_mcp_prompts()) == sorted(r["name"] for r in await agent.list_mcp_tools())


async def test_a_server_that_ends_at_every_start_fails_each_call_once(server, tmp_path):
    # It serves once; every later start exits at once. Each tool call tries
    # one start, and fails with the end of that process.
    starts = tmp_path / "starts"
    script = ('echo start >> "$0"; if [ -e "$0.served" ]; then exit 5; fi; touch "$0.served"; '
              'exec "$1" -W ignore "$2" stdio')
    agent = make_agent(server)
    before = set(children(SERVER))
    await agent.add_mcp_server("py", "sh", ["-c", script, str(starts), sys.executable, SERVER])
    [pid] = set(children(SERVER)) - before
    os.kill(pid, signal.SIGKILL)
    assert wait_for(lambda: not os.path.exists(f"/proc/{pid}"))
    for calls in (1, 2):
        server.script(Reply.json(tool_call_completion("py_echo", {"text": "x"})), Reply.json(text_completion("done")))
        assert await asyncio.wait_for(agent.react("go"), 60) == "done"
        [result] = tool_messages(server)
        assert "server process exited with status 5" in result, result
        assert starts.read_text().split() == ["start"] * (1 + calls)


def nap_or_echo(body):
    """A model whose runs call the MCP tool their prompt names: "nap" sleeps a
    minute, anything else is echoed; then it answers "done"."""
    last = body["messages"][-1]
    if last.get("role") == "tool":
        return Reply.json(text_completion("done"))
    if "nap" in json.dumps(last.get("content")):
        return Reply.json(tool_call_completion("py_nap", {"seconds": 60}))
    return Reply.json(tool_call_completion("py_echo", {"text": "fresh"}))


@pytest.mark.parametrize("transport", ["stdio", "http"])
async def test_cancelled_runs_cancel_their_mcp_calls(transport, tmp_path, monkeypatch):
    # One run's call naps on the server, two more wait for the transport;
    # cancelling the runs lets go of it: a fresh run's call goes through at
    # once and the waiting calls are never sent.
    record = tmp_path / "calls.txt"
    monkeypatch.setenv("MCP_RECORD", str(record))
    calls = lambda: record.read_text().split() if record.exists() else []
    peer = None
    with ChatServer(responder=nap_or_echo) as chat:
        agent = make_agent(chat)
        if transport == "stdio":
            await agent.add_mcp_server("py", sys.executable, SERVER_ARGS)
        else:
            peer = subprocess.Popen([sys.executable, "-W", "ignore", SERVER, "http"], stdout=subprocess.PIPE,
                                    start_new_session=True)
            port = int(peer.stdout.readline().split()[1])
            await agent.add_mcp_server_http("py", f"http://127.0.0.1:{port}/mcp")
        try:
            runs = [asyncio.ensure_future(agent.react("nap"))]
            for _ in range(3000):
                if calls():
                    break
                await asyncio.sleep(0.01)
            assert calls() == ["nap"]
            runs += [asyncio.ensure_future(agent.react("nap")) for _ in range(2)]
            await asyncio.sleep(0.2)  # the other two are in line for the transport
            # The runs in line end first, while the first still holds the
            # transport; then the first lets go of it.
            for run in runs[1:]:
                run.cancel()
            done = await asyncio.gather(*runs[1:], return_exceptions=True)
            runs[0].cancel()
            done.append(*await asyncio.gather(runs[0], return_exceptions=True))
            assert all(isinstance(d, asyncio.CancelledError) for d in done)

            assert await asyncio.wait_for(agent.react("echo"), 30) == "done"
            assert calls() == ["nap", "echo"]
        finally:
            if peer is not None:
                peer.kill()
                peer.wait()


def test_method_surface():
    sigs = {
        "add_mcp_server": "add_mcp_server($self, namespace, command, args)",
        "add_mcp_server_http": "add_mcp_server_http($self, namespace, url)",
        "list_mcp_tools": "list_mcp_tools($self)",
        "list_mcp_resources": "list_mcp_resources($self, namespace)",
        "list_mcp_prompts": "list_mcp_prompts($self)",
        "add_tool": "add_tool($self, tool)",
        "add_bash_tool": "add_bash_tool($self, name, workspace_root)",
        "register_skills_from_dir": "register_skills_from_dir($self, dir_path)",
    }
    check_surface(methods(Agent, {name: sig[sig.index("("):] for name, sig in sigs.items()}))
