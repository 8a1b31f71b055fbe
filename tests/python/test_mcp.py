"""tvko_native.McpClient against real MCP servers (the `mcp` package and
@modelcontextprotocol/server-everything) and scripted fakes, on loopback."""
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

from mcp_support import EVERYTHING, FAKE, FIXTURES, SERVER, HttpServer, Peer, error_reply, reply
from tvko_native import McpClient
from support import (check_exported, check_final, check_surface, child_env, free_port, live_children, methods, run_child,
                     wait_until)


NEW_REPORT = {
    "idle_duration": None,
    "initialized": False,
    "last_error": None,
    "last_ping": None,
    "restart_count": 0,
    "state": "disconnected",
}


async def spawn_python_server():
    return await McpClient.spawn(sys.executable, ("-W", "ignore", SERVER, "stdio"))


def fake(tmp_path, replies):
    """A scripted stdio server; returns (command, args, record path)."""
    record = tmp_path / "record.jsonl"
    script = tmp_path / "script.json"
    script.write_text(json.dumps({"replies": replies, "record": str(record)}))
    return "python3", [FAKE, str(script)], record


@pytest.fixture
def python_http_server():
    peer = Peer([sys.executable, "-W", "ignore", SERVER, "http"])
    yield f"http://127.0.0.1:{peer.port}/mcp"
    peer.stop()


# ---- the class surface -------------------------------------------------------------


def test_class_surface():
    check_exported("McpClient")
    assert McpClient.__doc__.startswith("A Python-accessible MCP client.")
    signatures = {
        "spawn": "(command, args)",
        "connect_http": "(url)",
        "initialize": "($self)",
        "list_tools": "($self)",
        "call_tool": "($self, name, arguments)",
        "list_resources": "($self)",
        "read_resource": "($self, uri)",
        "list_prompts": "($self)",
        "restart": "($self)",
        "health_status": "($self)",
    }
    check_surface(methods(McpClient, signatures))
    assert [n for n in signatures if "Returns:" not in getattr(McpClient, n).__doc__] == []
    assert McpClient.spawn.__doc__.splitlines()[0] == "Spawn a new MCP server process."
    # Only the table's own names: no binding-layer extras.
    assert not [n for n in vars(McpClient) if n.startswith("_pybind11")]
    check_final(McpClient)


def test_connect_http_is_synchronous_and_sends_nothing():
    client = McpClient.connect_http("http://127.0.0.1:9/mcp///")
    assert client.health_status() == NEW_REPORT
    assert McpClient.connect_http("").health_status() == NEW_REPORT
    # A static method can be called on an instance too.
    assert isinstance(client.connect_http("http://127.0.0.1:9"), McpClient)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda c: McpClient.spawn("python3", "server.py"), TypeError, "args"),
        (lambda c: McpClient.spawn("python3", ["a", 1]), TypeError, "args"),
        (lambda c: McpClient.spawn(["python3"], []), TypeError, "command"),
        (lambda c: McpClient.spawn("python3"), TypeError,
         "McpClient.spawn() missing 1 required positional argument: 'args'"),
        (lambda c: McpClient.spawn(), TypeError,
         "McpClient.spawn() missing 2 required positional arguments: 'command' and 'args'"),
        (lambda c: McpClient.spawn("a", [], []), TypeError,
         "McpClient.spawn() takes 2 positional arguments but 3 were given"),
        (lambda c: McpClient.spawn("a", [], args=[]), TypeError,
         "McpClient.spawn() got multiple values for argument 'args'"),
        (lambda c: McpClient.spawn("a", command="b"), TypeError,
         "McpClient.spawn() got multiple values for argument 'command'"),
        (lambda c: c.call_tool(name="echo", argument="{}"), TypeError,
         "McpClient.call_tool() got an unexpected keyword argument 'argument'"),
        (lambda c: McpClient.connect_http(5), TypeError, "url"),
        (lambda c: c.call_tool("echo", {"text": "hello"}), TypeError, "arguments"),
        (lambda c: c.call_tool(3, "{}"), TypeError, "name"),
        (lambda c: c.call_tool("echo", "{not json"), ValueError, "line 1 column 2"),
        (lambda c: c.call_tool("echo", "{} x"), ValueError, "trailing characters at line 1 column 4"),
        (lambda c: c.read_resource(None), TypeError, "uri"),
        (lambda c: c.initialize(1), TypeError,
         "McpClient.initialize() takes 0 positional arguments but 1 was given"),
    ],
)
def test_arguments_are_checked_at_the_call(call, error, text):
    # Raised before any awaitable exists, so no event loop is needed.
    client = McpClient.connect_http("http://127.0.0.1:9/mcp")
    with pytest.raises(error) as info:
        call(client)
    assert text in str(info.value)


def test_awaitables_need_a_running_loop():
    client = McpClient.connect_http("http://127.0.0.1:9/mcp")
    with pytest.raises(RuntimeError):
        client.initialize()


# ---- real servers ------------------------------------------------------------------------


async def exercise_python_server(client):
    caps = await client.initialize()
    assert set(caps) == {"prompts", "resources", "tools"}
    assert caps["tools"] == {"listChanged": False}
    with pytest.raises(RuntimeError, match="^Initialization failed: Already initialized$"):
        await client.initialize()

    tools = {t["name"]: t for t in await client.list_tools()}
    assert set(tools["echo"]) == {"description", "input_schema", "name"}
    assert tools["echo"]["description"] == "Echo the text back"
    assert tools["echo"]["input_schema"]["properties"]["text"]["type"] == "string"
    assert tools["undocumented"]["description"] == ""

    result = await client.call_tool("echo", '{"text": "hello"}')
    assert result["content"] == [{"type": "text", "text": "hello"}]
    assert result["isError"] is False
    assert (await client.call_tool("add", '{"a": 2, "b": 40}'))["content"][0]["text"] == "42"
    with pytest.raises(RuntimeError, match="^Protocol error: Error executing tool fail: boom$"):
        await client.call_tool("fail", '{"message": "boom"}')

    # The server sends "mimeType".
    resources = await client.list_resources()
    assert resources == [
        {"description": "A greeting", "mime_type": "text/plain", "name": "greeting", "uri": "memo://greeting"}
    ]
    read = await client.read_resource("memo://greeting")
    assert read == {
        "contents": [{"mime_type": "text/plain", "text": "hello from the server", "uri": "memo://greeting"}]
    }

    # An argument without a description costs no prompt.
    prompts = await client.list_prompts()
    assert prompts == [
        {
            "arguments": [{"description": "Who to greet", "name": "name", "required": True}],
            "description": "Greet someone",
            "name": "greet",
        },
        {
            "arguments": [{"description": "", "name": "text", "required": True}],
            "description": "Summarise a text",
            "name": "summarise",
        },
    ]

    assert await client.restart() == caps
    report = client.health_status()
    assert report["state"] == "connected" and report["restart_count"] == 1 and report["initialized"] is True


async def test_python_server_over_stdio():
    client = await spawn_python_server()
    assert client.health_status() == NEW_REPORT
    await exercise_python_server(client)


async def test_python_server_over_http(python_http_server):
    client = McpClient.connect_http(python_http_server + "//")
    await exercise_python_server(client)


async def exercise_everything(client):
    await client.initialize()
    names = [t["name"] for t in await client.list_tools()]
    assert "echo" in names
    # Its sampling tool is offered only to a client that announces sampling,
    # which this one does not answer.
    assert not [name for name in names if "sampling" in name], names
    assert (await client.call_tool("echo", '{"message": "hi"}'))["content"] == [{"type": "text", "text": "Echo: hi"}]
    resources = await client.list_resources()
    assert any("mime_type" in r for r in resources)
    assert await client.list_prompts()


@pytest.mark.skipif(not EVERYTHING.exists(), reason="server-everything is not installed")
async def test_everything_server_over_stdio():
    client = await McpClient.spawn("node", [str(EVERYTHING), "stdio"])
    await exercise_everything(client)


@pytest.mark.skipif(not EVERYTHING.exists(), reason="server-everything is not installed")
async def test_everything_server_over_http():
    port = free_port()
    peer = everything_over_http(port)
    try:
        await exercise_everything(McpClient.connect_http(f"http://127.0.0.1:{port}/mcp"))
    finally:
        peer.stop()


def everything_over_http(port):
    env = dict(os.environ, PORT=str(port))
    return Peer(["node", str(FIXTURES / "mcp_node_loopback.mjs"), str(EVERYTHING), "streamableHttp"], env, port)


@pytest.mark.skipif(not EVERYTHING.exists(), reason="server-everything is not installed")
async def test_restart_over_http_starts_a_new_session():
    # On a live client, and once the server came back on its port without
    # the old session: restart shakes hands afresh and the next call works.
    port = free_port()
    peer = everything_over_http(port)
    client = McpClient.connect_http(f"http://127.0.0.1:{port}/mcp")
    echo = {"type": "text", "text": "Echo: again"}
    try:
        await client.initialize()
        await client.restart()
        assert (await client.call_tool("echo", '{"message": "again"}'))["content"] == [echo]
        peer.stop()
        peer = everything_over_http(port)
        await client.restart()
        assert (await client.call_tool("echo", '{"message": "again"}'))["content"] == [echo]
        report = client.health_status()
        assert report["state"] == "connected" and report["restart_count"] == 2 and report["last_error"] is None
    finally:
        peer.stop()


@pytest.mark.parametrize("kind, renewed", [("everything", True), ("python", True), ("stateless", False)])
async def test_a_server_restarted_on_its_port_is_reached_again_without_a_restart(kind, renewed):
    # The server comes back without the old session: the next call sets up a
    # new one (one handshake, counted as a restart) and is answered, each
    # time. A stateless server holds no session: its calls just go on.
    if kind == "everything" and not EVERYTHING.exists():
        pytest.skip("server-everything is not installed")
    server = HttpServer(kind)
    try:
        client = McpClient.connect_http(server.url)
        await asyncio.wait_for(client.initialize(), 30)
        for round in range(2):
            server.restart()
            tool, args, expected = server.echo(f"round {round}")
            result = await asyncio.wait_for(client.call_tool(tool, json.dumps(args)), 30)
            assert result["content"] == [{"type": "text", "text": expected}]
        report = client.health_status()
        assert report["restart_count"] == (2 if renewed else 0)
        assert report["state"] == "connected" and report["last_error"] is None
    finally:
        server.stop()


async def test_requests_of_the_server_are_answered():
    # The server asks three things right after the handshake (with ids equal
    # to the client's own), and once more during a tool call, whose reply it
    # holds until it has the answer.
    client = await McpClient.spawn(sys.executable, [str(FIXTURES / "mcp_asking_stdio.py")])
    await asyncio.wait_for(client.initialize(), 10)
    assert [t["name"] for t in await asyncio.wait_for(client.list_tools(), 10)] == ["answers", "echo"]
    result = await asyncio.wait_for(client.call_tool("answers", "{}"), 10)
    assert json.loads(result["content"][0]["text"]) == {
        "1": {"jsonrpc": "2.0", "id": 1, "result": {}},
        '"roots"': {"jsonrpc": "2.0", "id": "roots", "result": {"roots": []}},
        "2": {"jsonrpc": "2.0", "id": 2, "error": {"code": -32601, "message": "Method not found"}},
        '"during"': {"jsonrpc": "2.0", "id": "during", "result": {}},
    }


async def test_requests_of_the_server_are_answered_while_the_client_is_idle(tmp_path):
    # The server asks right after the handshake; the client makes no further
    # call, yet every request is answered at once.
    record = tmp_path / "answers.json"
    client = await McpClient.spawn(sys.executable, [str(FIXTURES / "mcp_asking_stdio.py"), str(record)])
    await asyncio.wait_for(client.initialize(), 10)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and len(json.loads(record.read_text()) if record.exists() else {}) < 3:
        await asyncio.sleep(0.05)
    got = json.loads(record.read_text()) if record.exists() else {}
    assert {key: entry["answer"] for key, entry in got.items()} == {
        "1": {"jsonrpc": "2.0", "id": 1, "result": {}},
        '"roots"': {"jsonrpc": "2.0", "id": "roots", "result": {"roots": []}},
        "2": {"jsonrpc": "2.0", "id": 2, "error": {"code": -32601, "message": "Method not found"}},
    }
    assert all(entry["after"] < 3 for entry in got.values()), got
    assert client.health_status()["state"] == "connected"


async def test_concurrent_calls_get_their_own_responses_beside_the_watcher(tmp_path):
    # Each reply comes with a request of the server in the same write, so the
    # watcher and the calls take turns on the one transport throughout, and
    # the last requests come when no call reads any more.
    record = tmp_path / "answers.json"
    client = await McpClient.spawn(sys.executable, [str(FIXTURES / "mcp_asking_stdio.py"), str(record)])
    await asyncio.wait_for(client.initialize(), 10)
    texts = [f"t{i}" for i in range(50)]
    results = await asyncio.wait_for(
        asyncio.gather(*(client.call_tool("echo", json.dumps({"text": t})) for t in texts)), 60)
    assert [r["content"][0]["text"] for r in results] == texts
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and len(json.loads(record.read_text()) if record.exists() else {}) < 53:
        await asyncio.sleep(0.05)
    got = json.loads(record.read_text())
    assert {json.dumps(f"echo-{t}") for t in texts} <= set(got), sorted(got)


FLOODING = str(FIXTURES / "mcp_flooding_stdio.py")


@pytest.mark.timeout(900)
@pytest.mark.parametrize("count", [3000, 20000])
@pytest.mark.parametrize("moment", ["idle", "call"])
async def test_a_burst_of_requests_written_before_the_server_reads_is_answered(tmp_path, moment, count):
    # The server writes every ping before it reads a byte: its input fills
    # with our answers long before its output is read to the end. The client
    # must read on while its answers wait for the pipe, whether a call reads
    # ("call": the burst comes inside the tool call) or the client is idle.
    record = tmp_path / "init.json"
    client = await McpClient.spawn(sys.executable, [FLOODING, str(count), moment, str(record)])
    await asyncio.wait_for(client.initialize(), 60)
    # The handshake announces only what the client answers.
    assert json.loads(record.read_text())["capabilities"] == {"roots": {"listChanged": True}}
    expected = {"answers": count, "right": count}
    if moment == "idle":
        answered = Path(str(record) + ".answers")
        assert await wait_until(answered.exists, 300), "the idle client left the burst unanswered"
        assert json.loads(answered.read_text()) == expected
        tool = "count"
    else:
        tool = "flood"
    result = await asyncio.wait_for(client.call_tool(tool, "{}"), 300)
    assert json.loads(result["content"][0]["text"]) == expected
    # and the next call too
    result = await asyncio.wait_for(client.call_tool("count", "{}"), 60)
    assert json.loads(result["content"][0]["text"]) == expected
    assert client.health_status()["state"] == "connected"


def server_pid(marker):
    pids = live_children(os.getpid(), marker)
    assert len(pids) == 1, pids
    return pids[0]


def not_a_zombie(pid):
    """True once `pid` is reaped (nothing left in /proc, not even a zombie)."""
    return not Path(f"/proc/{pid}").exists()


@pytest.mark.parametrize("busy", [False, True], ids=["idle", "in-flight"])
async def test_a_server_killed_from_outside_is_reaped_and_its_end_named(tmp_path, busy):
    if busy:
        command, args, record = fake(tmp_path, {"tools/call": ["!sleep 60"]})
        client = await McpClient.spawn(command, args)
        await client.initialize()
        pid = server_pid(FAKE)
        call = asyncio.ensure_future(client.call_tool("x", "{}"))
        assert await wait_until(lambda: record.exists() and b"tools/call" in record.read_bytes())
    else:
        client = await spawn_python_server()
        await client.initialize()
        pid = server_pid(SERVER)
    os.kill(pid, signal.SIGKILL)
    # Reaped at once, not left a zombie until the client goes.
    assert await wait_until(lambda: not_a_zombie(pid)), "the killed server is left a zombie"
    with pytest.raises(ChildProcessError):
        os.waitpid(pid, os.WNOHANG)
    text = "Transport error: IO error: server process killed by signal 9"
    if busy:
        with pytest.raises(RuntimeError) as info:
            await asyncio.wait_for(call, 30)
        assert str(info.value) == text
    report = client.health_status()
    assert report["state"] == "failed" and report["error"] == text, report
    # Every later call names the end, not a broken pipe; restart keeps its
    # meaning (the handshake again, on the same connection) and fails alike.
    for later in (lambda: client.call_tool("echo", '{"text": "x"}'), client.list_tools, client.list_resources,
                  client.restart):
        with pytest.raises(RuntimeError) as info:
            await asyncio.wait_for(later(), 30)
        assert str(info.value) == text
    report = client.health_status()
    assert report["state"] == "failed" and report["error"] == text and report["last_error"] == text, report



REAPED_ELSEWHERE = r"""
import asyncio, os, signal, subprocess, sys
from tvko_native import McpClient

async def main(folder):
    # The server exits at once, while a process of another session holds its
    # output: its exit is seen, but it has not ended yet.
    client = await McpClient.spawn(
        "sh", ["-c", f"echo $$ > {folder}/server; setsid sleep 60 & echo $! > {folder}/holder; exit 0"])
    while not os.path.exists(f"{folder}/holder") or not open(f"{folder}/holder").read().strip():
        await asyncio.sleep(0.01)
    server, holder = (int(open(f"{folder}/{name}").read()) for name in ("server", "holder"))
    while os.getsid(holder) != holder:  # until then it keeps the server's group, and so its id, taken
        await asyncio.sleep(0.01)
    os.waitid(os.P_PID, server, os.WEXITED | os.WNOWAIT)
    client.health_status()
    # The program reaps it, and its id goes to a process of its own session.
    os.waitpid(server, 0)
    for _ in range(20):
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(server - 1))
        stranger = subprocess.Popen(["sleep", "60"], start_new_session=True)
        if stranger.pid == server:
            break
        stranger.kill()
        stranger.wait()
    else:
        raise SystemExit(f"pid {server} was not given again")
    os.kill(holder, signal.SIGKILL)
    os.waitpid(holder, 0)
    report = client.health_status()
    print("alive" if stranger.poll() is None else "killed", report["state"], flush=True)
    stranger.kill()

asyncio.run(main(sys.argv[1]))
"""


def test_a_server_reaped_by_the_program_is_never_signalled_again(tmp_path):
    # In a pid namespace of its own, the child can give the reaped server's id
    # to a new process group leader; the client must leave that one alone.
    proc = subprocess.run(["unshare", "--pid", "--fork", sys.executable, "-c", REAPED_ELSEWHERE, str(tmp_path)],
                          env=child_env(), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.split()[0] == "alive", proc.stdout

# Row by row: the server (the `mcp` SDK's) killed from outside and reaped by
# the module, by the program's own reaper of every child, or by the system
# (SIGCHLD ignored). With no call, the health report names the end; then the
# server's id goes to a process of the program (a pid namespace of the
# test's own), which exits 7 leaving a child of its group: neither a health
# report nor a call reaps it or signals its group.
SERVER_ID_REUSED = r"""
import asyncio, json, os, signal, subprocess, sys, threading, time
from support import reap_children_as
from tvko_native import McpClient

how, folder, script = sys.argv[1], sys.argv[2], sys.argv[3]
stop_reaping = reap_children_as(how)

def server_pid():
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if script.encode() in f.read() and int(entry) != os.getpid():
                    return int(entry)
        except (OSError, ValueError):
            pass

async def outcome(call):
    try:
        await asyncio.wait_for(call, 30)
        return "ok"
    except Exception as e:
        return str(e)

async def main():
    client = await McpClient.spawn(sys.executable, ["-W", "ignore", script, "stdio"])
    await client.initialize()
    server = server_pid()
    os.kill(server, signal.SIGKILL)
    killed_at = time.monotonic()
    while client.health_status()["state"] != "failed" and time.monotonic() < killed_at + 30:
        await asyncio.sleep(0.01)
    seen = time.monotonic() - killed_at
    report = client.health_status()
    call = await outcome(client.call_tool("echo", '{"text": "x"}'))
    while os.path.exists(f"/proc/{server}") and time.monotonic() < killed_at + 30:
        await asyncio.sleep(0.01)
    stop_reaping()
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    for _ in range(50):
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(server - 1))
        stranger = subprocess.Popen(["sh", "-c", f"sleep 60 & echo $! > {folder}/sleep; exit 7"],
                                    start_new_session=True)
        if stranger.pid == server:
            break
        stranger.wait()
    else:
        raise SystemExit(f"pid {server} was not given again")
    while not os.path.exists(f"{folder}/sleep") or not open(f"{folder}/sleep").read().strip():
        await asyncio.sleep(0.01)
    sleeper = int(open(f"{folder}/sleep").read())
    os.waitid(os.P_PID, stranger.pid, os.WEXITED | os.WNOWAIT)  # a zombie of the program's
    later = client.health_status()
    later_call = await outcome(client.call_tool("echo", '{"text": "x"}'))
    code = stranger.wait()
    with open(f"/proc/{sleeper}/stat") as f:
        sleeping = f.read().rsplit(")", 1)[1].split()[0] != "Z"
    os.kill(sleeper, signal.SIGKILL)
    print(json.dumps({"seen": seen, "state": report["state"], "error": report.get("error"), "call": call,
                      "later": [later["state"], later.get("error")], "later_call": later_call, "code": code,
                      "sleeping": sleeping}), flush=True)

asyncio.run(main())
"""


@pytest.mark.parametrize("how", ["default", "reaper", "ignored"])
def test_a_server_ended_whoever_reaped_it_is_named_and_its_id_left_alone(tmp_path, how):
    proc = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c", SERVER_ID_REUSED, how,
                           str(tmp_path), SERVER], env=child_env(), capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0, proc.stderr[-4000:]
    out = json.loads(proc.stdout.splitlines()[-1])
    signalled = "Transport error: IO error: server process killed by signal 9"
    lost = "Transport error: IO error: server process ended (its exit status was reaped elsewhere)"
    # The module reaps it itself when it gets there first (SIGCHLD ignored: never).
    ends = {"default": [signalled], "reaper": [signalled, lost], "ignored": [lost]}[how]
    # Seen without a call, well within the bound (a second, when not loaded).
    assert out["state"] == "failed" and out["error"] in ends and out["seen"] < 10, out
    assert out["call"] == out["error"], out
    assert out["later"] == ["failed", out["error"]] and out["later_call"] == out["error"], out
    # The process that got the id was neither reaped nor signalled.
    assert out["code"] == 7 and out["sleeping"], out


# Answers the handshake, then closes its output and runs on.
CLOSES_OUTPUT = r"""
import json, os, sys, time
request = json.loads(sys.stdin.readline())
print(json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": {
    "protocolVersion": "2024-11-05", "capabilities": {"tools": {}}, "serverInfo": {"name": "f", "version": "1"}}}),
    flush=True)
sys.stdin.readline()  # notifications/initialized
os.close(1)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
time.sleep(60)
"""


async def test_a_server_that_closes_its_output_is_stopped_and_named(tmp_path):
    script, pidfile = tmp_path / "server.py", tmp_path / "pid"
    script.write_text(CLOSES_OUTPUT)
    client = await McpClient.spawn(sys.executable, [str(script), str(pidfile)])
    await client.initialize()
    assert await wait_until(pidfile.exists)
    pid = int(pidfile.read_text())
    # With no call, the end is seen: the process is stopped, and named.
    text = "Transport error: IO error: server closed its output"
    assert await wait_until(lambda: client.health_status()["state"] == "failed", 10), client.health_status()
    assert client.health_status()["error"] == text
    assert await wait_until(lambda: not_a_zombie(pid), 10), "left running"
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            await asyncio.wait_for(client.call_tool("echo", "{}"), 30)
        assert str(info.value) == text


# ---- behaviours shown with scripted servers --------------------------------------------------


async def test_call_tool_sends_the_parsed_arguments(tmp_path):
    command, args, record = fake(tmp_path, {"tools/call": [reply({"content": []})]})
    client = await McpClient.spawn(command, args)
    for text in ('{"text": "hello"}', "[1, 2]", "null", '"s"'):
        assert await client.call_tool("echo", text) == {"content": []}
    sent = [json.loads(line)["params"]["arguments"] for line in record.read_text().splitlines()]
    assert sent == [{"text": "hello"}, [1, 2], None, "s"]


async def test_listings_of_a_server_without_prompts_or_resources(tmp_path):
    command, args, _ = fake(
        tmp_path,
        {
            "prompts/list": [error_reply(-32601, "Method not found")],
            "resources/list": [error_reply(-32601, "Method not found")],
            "resources/read": ['{"jsonrpc":"2.0","id":{id}}'],
        },
    )
    client = await McpClient.spawn(command, args)
    assert await client.list_prompts() == []
    with pytest.raises(RuntimeError, match="^Server error: -32601 Method not found$"):
        await client.list_resources()
    with pytest.raises(RuntimeError, match="^Protocol error: No result in response: the reply to resources/read ended without a result$"):
        await client.read_resource("memo://x")


async def test_failed_restart_is_reported(tmp_path):
    command, args, _ = fake(tmp_path, {"initialize": ["!exit 1"]})
    client = await McpClient.spawn(command, args)
    with pytest.raises(RuntimeError) as info:
        await client.restart()
    text = str(info.value)
    assert text.startswith("Transport error: IO error: ")
    report = client.health_status()
    assert report["state"] == "failed"
    assert report["error"] == text and report["last_error"] == text
    assert report["restart_count"] == 1 and report["initialized"] is False


async def test_initialize_has_no_time_out_and_restart_does_not_bring_back_a_dead_server(tmp_path):
    # A server that never answers the handshake keeps initialize waiting: the
    # caller bounds it.
    (tmp_path / "mute").mkdir()
    command, args, _ = fake(tmp_path / "mute", {"initialize": ["!sleep 60"]})
    client = await McpClient.spawn(command, args)
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(client.initialize(), 1)
    # restart repeats the handshake on the same connection: a server process
    # that has ended is not started again.
    (tmp_path / "dying").mkdir()
    command, args, record = fake(tmp_path / "dying", {"tools/call": ["!exit 0"]})
    client = await McpClient.spawn(command, args)
    await client.initialize()
    with pytest.raises(RuntimeError, match="^Transport error: "):
        await client.call_tool("t", "{}")
    with pytest.raises(RuntimeError, match="^Transport error: "):
        await client.restart()
    assert [json.loads(line)["method"] for line in record.read_text().splitlines()] == [
        "initialize", "notifications/initialized", "tools/call"]
    assert client.health_status()["restart_count"] == 1


async def test_args_are_a_sequence_of_texts_not_one_text():
    with pytest.raises(TypeError, match="^argument 'args': Can't extract `str` to `Vec`$"):
        McpClient.spawn(sys.executable, "server.py")


async def test_spawn_failure_is_a_runtime_error():
    with pytest.raises(RuntimeError, match=r"^Transport error: Process error: No such file or directory"):
        await McpClient.spawn("tvko-no-such-server", [])


async def test_a_released_object_finishes_its_call():
    client = await spawn_python_server()
    await client.initialize()
    pending = client.call_tool("nap", '{"seconds": 0.2}')
    del client
    gc.collect()
    assert (await pending)["content"][0]["text"] == "awake"


async def test_concurrent_and_cancelled_calls():
    client = await spawn_python_server()
    await client.initialize()
    results = await asyncio.gather(*(client.call_tool("echo", json.dumps({"text": str(i)})) for i in range(8)))
    assert [r["content"][0]["text"] for r in results] == [str(i) for i in range(8)]
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(client.call_tool("nap", '{"seconds": 1}'), 0.1)
    # The late answer is skipped; the client goes on.
    assert (await client.call_tool("echo", '{"text": "after"}'))["content"][0]["text"] == "after"


async def test_http_errors_are_runtime_errors():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    client = McpClient.connect_http(f"http://127.0.0.1:{port}/mcp")
    with pytest.raises(RuntimeError, match=r"^HTTP transport error: HTTP error: Request error: "):
        await client.initialize()
    assert client.health_status()["state"] == "failed"
    with pytest.raises(RuntimeError, match=r"^HTTP transport error: HTTP error: Request error: "):
        await McpClient.connect_http("").list_tools()


# ---- launchers, unsafe text, the runtime and the process's exit ---------------------------


@pytest.mark.parametrize(
    "command, args",
    [
        # The shell starts the server in the background (reading the shell's
        # own input, not /dev/null) and exits at once.
        ("sh", ["-c", 'exec 3<&0; "$0" -W ignore "$1" stdio <&3 3<&- &', sys.executable, SERVER]),
        # setsid forks the server into a session of its own and exits.
        ("setsid", [sys.executable, "-W", "ignore", SERVER, "stdio"]),
    ],
)
async def test_a_server_started_through_a_launcher(command, args):
    client = await McpClient.spawn(command, args)
    await asyncio.sleep(0.3)  # the launcher is gone by now
    await client.initialize()
    assert (await client.call_tool("echo", '{"text": "still here"}'))["content"][0]["text"] == "still here"


async def test_text_with_a_nul_byte_is_refused(tmp_path):
    marker = tmp_path / "ran"
    for command, args in [
        ("sh\x00ignored", ["-c", f"touch {marker}"]),
        ("sh", ["-c", f"touch {marker}\x00 && false"]),
    ]:
        with pytest.raises(RuntimeError, match="^Transport error: Process error: .*NUL"):
            await McpClient.spawn(command, args)
    assert not marker.exists()

    record = tmp_path / "record.jsonl"
    script = tmp_path / "script.json"
    script.write_text(json.dumps({"routes": {"/mcp": [{"status": 200, "body": "{}"}]}, "record": str(record)}))
    peer = Peer([sys.executable, str(FIXTURES / "mcp_fake_http.py"), str(script)])
    try:
        client = McpClient.connect_http(f"http://127.0.0.1:{peer.port}/mcp\x00/ignored")
        with pytest.raises(RuntimeError, match="^HTTP transport error: HTTP error: Request error: URL using bad"):
            await client.initialize()
        assert not record.exists()
    finally:
        peer.stop()


def test_connect_http_starts_no_threads():
    out = run_child(
        "import os, tvko_native\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "c = tvko_native.McpClient.connect_http('http://127.0.0.1:9/mcp')\n"
        "c.health_status()\n"
        "print(before, len(os.listdir('/proc/self/task')))\n"
    ).stdout
    before, after = out.split()
    assert before == after


def test_no_server_outlives_the_interpreter(tmp_path):
    pidfile = tmp_path / "pid"
    record = tmp_path / "record"
    script = tmp_path / "script.json"
    script.write_text(json.dumps({"pidfile": str(pidfile), "record": str(record),
                                  "replies": {"tools/call": ["!sleep 60"]}}))
    run_child(
        "import asyncio, os, tvko_native\n"
        "async def main():\n"
        "    global client, call\n"
        f"    client = await tvko_native.McpClient.spawn('python3', [{FAKE!r}, {str(script)!r}])\n"
        "    call = asyncio.ensure_future(client.call_tool('x', '{}'))\n"
        "    # until the server holds the call\n"
        "    for _ in range(3000):\n"
        f"        if os.path.exists({str(record)!r}) and b'tools/call' in open({str(record)!r}, 'rb').read():\n"
        "            break\n"
        "        await asyncio.sleep(0.01)\n"
        "    else:\n"
        "        raise SystemExit('the call never reached the server')\n"
        "# Exit with the loop open and the call still pending.\n"
        "asyncio.new_event_loop().run_until_complete(main())\n"
    ).stdout
    pid = int(pidfile.read_text())
    deadline = time.monotonic() + 30
    # Gone, or a zombie nobody reaps: either way no longer running.
    while True:
        try:
            stat = Path(f"/proc/{pid}/stat").read_text()
        except OSError:  # gone, also between the open and the read (ESRCH)
            break
        if ")" not in stat or stat[stat.rindex(")") + 2] == "Z":
            break
        assert time.monotonic() < deadline, "the server outlived the interpreter"
        time.sleep(0.05)


def test_a_client_made_before_a_fork_fails_at_once_in_the_child(tmp_path):
    command, args, record = fake(tmp_path, {})
    out = run_child(
        "import asyncio, os, sys\n"
        "from tvko_native import McpClient\n"
        "async def parent():\n"
        f"    client = await McpClient.spawn({command!r}, {args!r})\n"
        "    return client, await client.call_tool('before', '{}')\n"
        "http = McpClient.connect_http('http://127.0.0.1:9/mcp')\n"
        "loop = asyncio.new_event_loop()\n"
        "stdio, first = loop.run_until_complete(parent())\n"
        "print('parent', first, flush=True)\n"
        "if os.fork() == 0:\n"
        "    async def child():\n"
        "        for client in (stdio, http):\n"
        "            try:\n"
        "                await asyncio.wait_for(client.call_tool('child', '{}'), 10)\n"
        "            except RuntimeError as e:\n"
        "                print('child:', e, flush=True)\n"
        f"        fresh = await McpClient.spawn({command!r}, {args!r})\n"
        "        print('fresh', await asyncio.wait_for(fresh.call_tool('fresh', '{}'), 10), flush=True)\n"
        "    asyncio.run(child())\n"
        "    del stdio, http\n"
        "    sys.exit(0)  # through the exit hooks, which must leave the parent's server alone\n"
        "status = os.wait()[1]\n"
        "async def after():\n"
        "    return await stdio.call_tool('after', '{}')\n"
        "print('parent', os.waitstatus_to_exitcode(status), loop.run_until_complete(after()))\n"
    ).stdout
    assert out.splitlines() == [
        "parent {}",
        "child: Transport error: IO error: client created before fork: make a new client in this process",
        "child: HTTP transport error: client created before fork: make a new client in this process",
        "fresh {}",
        "parent 0 {}",
    ]
    calls = [json.loads(line)["params"]["name"] for line in record.read_text().splitlines() if "tools/call" in line]
    assert calls == ["before", "fresh", "after"]
