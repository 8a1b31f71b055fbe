"""McpClient: what waits unwritten for a stdio server stays within one bound
and is given back, and a reply without a result is never taken for success
(stdio and HTTP)."""
import asyncio
import json
import sys

import pytest

from mcp_support import FAKE, FIXTURES, Peer
from support import log_lines, run_child
from tvko_native import McpClient

STALLED = str(FIXTURES / "mcp_stalled_stdio.py")
MIB = 1024 * 1024


def last_json(proc):
    return json.loads(proc.stdout.splitlines()[-1])


def recorded(path):
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


# ---- requests the server does not read -------------------------------------------


async def test_given_up_calls_take_back_their_unwritten_requests(tmp_path):
    # The server reads nothing for a while: the first call's request is partly
    # in the pipe, the next ones wait whole in the queue. Every call times out.
    # Once the server reads again it gets the partly written one whole, none
    # of the given-up ones that had not begun, and then the next call.
    record, go = tmp_path / "record.jsonl", tmp_path / "go"
    client = await McpClient.spawn(sys.executable, [STALLED, str(record), "hold", str(go)])
    await asyncio.wait_for(client.initialize(), 30)
    big = json.dumps({"text": "x" * MIB})
    for _ in range(5):
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(client.call_tool("echo", big), 0.2)
    go.touch()
    assert await asyncio.wait_for(client.call_tool("echo", "{}"), 30) == {"content": []}
    lines = recorded(record)
    assert not [line for line in lines if "broken" in line], lines
    calls = [line["id"] for line in lines if line["method"] == "tools/call"]
    assert len(calls) == 2 and calls[0] < calls[1], lines
    assert client.health_status()["state"] == "connected"


BOUNDED = """
import asyncio, json, sys
from tvko_native import McpClient

def rss():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS:"))

async def attempt(call, secs):
    try:
        await asyncio.wait_for(call, secs)
        return "ok"
    except asyncio.TimeoutError:
        return "timeout"
    except RuntimeError as e:
        return str(e)

async def main(stalled, record):
    client = await McpClient.spawn(sys.executable, [stalled, record, "hold", record + ".never"])
    await client.initialize()
    big = json.dumps({"text": "x" * (40 << 20)})
    first = await attempt(client.call_tool("echo", big), 5)  # its start is in the pipe: it stays
    loop = asyncio.get_running_loop()
    start = loop.time()
    second = await attempt(client.call_tool("echo", big), 20)
    second_secs = loop.time() - start
    huge = await attempt(client.call_tool("echo", json.dumps({"text": "x" * (65 << 20)})), 20)
    small = await attempt(client.call_tool("echo", "{}"), 0.5)
    del big
    one = json.dumps({"text": "x" * (1 << 20)})
    before = rss()
    timeouts = [await attempt(client.call_tool("echo", one), 0.02) for _ in range(200)]
    grown = rss() - before
    print(json.dumps({"timeouts": sorted(set(timeouts)), "grown": grown, "first": first, "second": second,
                      "second_secs": second_secs, "huge": huge, "small": small,
                      "state": client.health_status()["state"]}))

asyncio.run(main(sys.argv[1], sys.argv[2]))
"""


def test_requests_a_server_does_not_read_stay_within_the_bound(tmp_path):
    # Against a server that reads nothing: a request that does not fit beside
    # what waits (40 MiB partly written, which must be finished) fails at
    # once, as does one over the bound itself; a small one still fits and
    # waits for its answer like any call. Then 200 calls of 1 MiB each, given
    # up: their requests are not kept (before: +208 MiB).
    got = last_json(run_child(BOUNDED, STALLED, tmp_path / "record.jsonl", timeout=240))
    assert got["timeouts"] == ["timeout"], got
    assert got["grown"] < 32 * MIB, got
    assert got["first"] == "timeout", got
    assert got["second"].startswith("Transport error: IO error: Message does not fit: 41943"), got
    assert got["second"].endswith("bytes the server has not read yet (max 64 MiB)"), got
    assert got["second_secs"] < 10, got
    assert got["huge"].startswith("Transport error: IO error: Message too large: 6815"), got
    assert got["huge"].endswith("bytes (max 64 MiB)"), got
    assert got["small"] == "timeout", got
    assert got["state"] == "connected", got


BURST = """
import asyncio, gc, json, sys
from tvko_native import McpClient

def rss():
    gc.collect()
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS:"))

async def main(stalled, record, count, size):
    clients = []
    for _ in range(3):
        client = await McpClient.spawn(sys.executable, [stalled, record, "burst", count, size])
        await client.initialize()
        await client.call_tool("echo", "{}")
        clients.append(client)
    before = rss()
    right = [(await asyncio.wait_for(c.call_tool("burst", "{}"), 120))["content"][0]["text"] for c in clients]
    # What was written is let go of as the clients' readers and writers next
    # run, which a loaded machine may delay: looked at for a few seconds.
    grown = rss() - before
    for _ in range(50):
        if grown < 16 * 2**20:
            break
        await asyncio.sleep(0.1)
        grown = min(grown, rss() - before)
    print(json.dumps({"right": right, "grown": grown}))

asyncio.run(main(*sys.argv[1:]))
"""

SDK_BURST = """
import asyncio, gc, json, sys
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

def rss():
    gc.collect()
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS:"))

async def main(stalled, record, count, size):
    params = StdioServerParameters(command=sys.executable, args=[stalled, record, "burst", count, size])
    async with stdio_client(params) as (read, write), ClientSession(read, write) as session:
        await session.initialize()
        await session.call_tool("echo", {})
        before = rss()
        result = await asyncio.wait_for(session.call_tool("burst", {}), 120)
        await asyncio.sleep(0.2)
        print(json.dumps({"right": result.content[0].text, "grown": rss() - before}))

asyncio.run(main(*sys.argv[1:]))
"""


def test_a_burst_of_large_answers_leaves_no_memory_behind(tmp_path):
    # Each of three servers writes 50 pings with 1 MiB ids before it reads:
    # 50 MiB of answers wait in each client's queue, then the server reads them
    # all. Once written they are given back (before: 64 MiB kept per client).
    # The `mcp` SDK's client, one burst, for reference.
    args = (STALLED, tmp_path / "record.jsonl", 50, MIB)
    ours = last_json(run_child(BURST, *args, timeout=300))
    sdk = last_json(run_child(SDK_BURST, *args, timeout=300))
    print(f"held after the bursts: tvko_native {ours['grown'] / MIB:.1f} MiB (3 clients), "
          f"mcp SDK {sdk['grown'] / MIB:.1f} MiB (1 client)")
    assert ours["right"] == ["50"] * 3 and sdk["right"] == "50", (ours, sdk)
    assert ours["grown"] < 24 * MIB, ours


WARNED = """
import asyncio, json, sys
import tvko_native
from tvko_native import McpClient

async def main(stalled, record):
    tvko_native.init_tracing()
    client = await McpClient.spawn(sys.executable, [stalled, record, "burst", "80", str(1 << 20)])
    await client.initialize()
    right = []
    for _ in range(2):
        result = await asyncio.wait_for(client.call_tool("burst", "{}"), 120)
        right.append(int(result["content"][0]["text"]))
        await asyncio.sleep(1.5)
    print("outcome:", json.dumps({"right": right}))

asyncio.run(main(*sys.argv[1:]))
"""


def test_each_dropped_answer_is_told_in_a_bounded_warning(tmp_path):
    # Two bursts of 80 pings with 1 MiB ids, written before the server reads:
    # what does not fit within 64 MiB is dropped, in each burst. The warnings
    # say how many were dropped and why, summed (a few lines, not one per
    # answer), for every burst, not only the first.
    out = run_child(WARNED, STALLED, tmp_path / "record.jsonl", home=tmp_path, env={"VKO_LOG": "warn"},
                    timeout=300).stdout
    got = json.loads(next(line for line in out.splitlines() if line.startswith("outcome: "))[len("outcome: "):])
    dropped = sum(80 - n for n in got["right"])
    assert all(0 < n < 80 for n in got["right"]), got
    lines = log_lines(tmp_path, "to read its input (max 64 MiB)")
    assert 2 <= len(lines) <= 8, lines
    told = 0
    for line in lines:
        assert "bytes wait for server pid=" in line, line
        if "an answer of" in line:
            assert "to its request was dropped, that request goes unanswered" in line, line
            told += 1
        else:
            assert "answers to its requests were dropped, those requests go unanswered" in line, line
            told += int(line.split("(max 64 MiB): ")[1].split()[0])
    assert told == dropped, (told, dropped, lines)


# ---- replies without a result ----------------------------------------------------

KINDS = [
    ("initialize", lambda c: c.initialize()),
    ("tools/list", lambda c: c.list_tools()),
    ("tools/call", lambda c: c.call_tool("echo", "{}")),
    ("resources/list", lambda c: c.list_resources()),
    ("resources/read", lambda c: c.read_resource("memo://a")),
]


def no_result(method):
    return f"Protocol error: No result in response: the reply to {method} ended without a result"


@pytest.mark.parametrize("line", ['{"jsonrpc":"2.0","id":{id}}', '{"jsonrpc":"2.0","id":{id},"result":null}'],
                         ids=["bare", "null"])
async def test_a_stdio_answer_without_a_result_fails_the_request(tmp_path, line):
    for method, request in KINDS:
        replies = {method: [line]}
        record, script = tmp_path / f"{method.replace('/', '-')}.jsonl", tmp_path / "script.json"
        script.write_text(json.dumps({"replies": replies, "record": str(record)}))
        client = await McpClient.spawn("python3", [FAKE, str(script)])
        if method != "initialize":
            await asyncio.wait_for(client.initialize(), 30)
        with pytest.raises(RuntimeError) as raised:
            await asyncio.wait_for(request(client), 30)
        assert str(raised.value) == no_result(method), method
        if method == "initialize":
            assert client.health_status()["state"] == "failed"
            assert client.health_status()["last_error"] == no_result(method)
    # A listing of prompts gives none, as for any failure.
    script.write_text(json.dumps({"replies": {"prompts/list": [line]}}))
    client = await McpClient.spawn("python3", [FAKE, str(script)])
    await asyncio.wait_for(client.initialize(), 30)
    assert await asyncio.wait_for(client.list_prompts(), 30) == []


def sse(*events):
    return {"status": 200, "headers": [["Content-Type", "text/event-stream"], ["Mcp-Session-Id", "s1"]],
            "chunks": ["".join(f"event: message\ndata: {json.dumps(e)}\n\n" for e in events)]}


def body(message):
    return {"status": 200, "headers": [["Content-Type", "application/json"], ["Mcp-Session-Id", "s1"]],
            "body": json.dumps(message).replace('"{id}"', "{id}")}


NOTE = {"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "working"}}
PING = {"jsonrpc": "2.0", "id": "srv-1", "method": "ping"}
INIT = {"jsonrpc": "2.0", "id": "{id}", "result": {"protocolVersion": "2025-03-26", "capabilities": {"tools": {}},
                                                   "serverInfo": {"name": "f", "version": "1"}}}


@pytest.mark.parametrize("reply", [sse(NOTE), sse(PING), sse(NOTE, PING), body(NOTE), body({"jsonrpc": "2.0", "id": "{id}"}),
                                   body({"jsonrpc": "2.0", "id": "{id}", "result": None})],
                         ids=["stream-notification", "stream-request", "stream-both", "body-notification",
                              "body-bare", "body-null"])
async def test_an_http_reply_without_a_result_fails_the_request(tmp_path, reply):
    # The reply ends (its stream, or a JSON body) without the response: every
    # kind of request fails, initialize too (leaving the client "failed").
    for method, request in KINDS:
        script = tmp_path / "script.json"
        handshake = [] if method == "initialize" else [body(INIT), {"status": 202, "body": ""}]
        script.write_text(json.dumps({"routes": {"/mcp": handshake + [reply]}}))
        peer = Peer([sys.executable, str(FIXTURES / "mcp_fake_http.py"), str(script)])
        try:
            client = McpClient.connect_http(f"http://127.0.0.1:{peer.port}/mcp")
            if method != "initialize":
                await asyncio.wait_for(client.initialize(), 30)
            with pytest.raises(RuntimeError) as raised:
                await asyncio.wait_for(request(client), 30)
            assert str(raised.value) == no_result(method), method
            if method == "initialize":
                assert client.health_status()["state"] == "failed"
        finally:
            peer.stop()
