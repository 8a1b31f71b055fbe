"""MCP over HTTP: what a call costs and touches in the process, how it ends
at the server when given up, the connections it uses, and when a refused
session is renewed; against scripted servers on loopback."""
import asyncio
import json
import os
import random
import re
import resource
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

from mcp_support import FIXTURES, Peer
from support import child_env, end_child, wait_for
from tvko_native import McpClient

KEEPALIVE = str(FIXTURES / "mcp_keepalive_http.py")


@pytest.fixture
def keepalive():
    peer = Peer([sys.executable, KEEPALIVE])
    peer.url = f"http://127.0.0.1:{peer.port}/mcp"
    yield peer
    peer.stop()


def stats(peer):
    with urllib.request.urlopen(f"http://127.0.0.1:{peer.port}/stats", timeout=30) as r:
        return json.loads(r.read())


def connections_since(peer, before):
    """Connections the server accepted since `before` (a stats reading), the
    one of this reading left out."""
    return stats(peer)["connections"] - before["connections"] - 1


async def ready_client(url):
    client = McpClient.connect_http(url)
    await asyncio.wait_for(client.initialize(), 30)
    return client


async def echo(client, i=0):
    result = await asyncio.wait_for(client.call_tool("echo", json.dumps({"i": i})), 30)
    assert result["content"][0]["text"] == json.dumps({"i": i})


async def median_call_secs(client, calls=40):
    times = []
    for i in range(calls):
        start = time.perf_counter()
        await echo(client, i)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


# ---- cost and flags -----------------------------------------------------------------


async def test_a_call_costs_about_the_same_with_twenty_thousand_descriptors_open(keepalive):
    # As many as the hard limit lets the process open, up to 20,000.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    many = 20_000 if hard == resource.RLIM_INFINITY else min(20_000, hard - 256)
    if many < 5_000:
        pytest.skip(f"the descriptor limit {hard} is too low")
    client = await ready_client(keepalive.url)
    opened = []
    try:
        await median_call_secs(client, 10)  # warm up
        few = await median_call_secs(client)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, many + 256), hard))
        opened = [os.open("/dev/null", os.O_RDONLY) for _ in range(many)]
        crowded = await median_call_secs(client)
    finally:
        for fd in opened:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert crowded < 3 * few, (few, crowded)


async def test_a_call_on_a_kept_connection_costs_as_much_whether_the_server_delays_small_writes_or_not():
    # The server sends a reply's head and body in two writes. With Nagle's
    # algorithm on there, the body waits until the head is acknowledged: a
    # client that delays its acknowledgement on a kept connection pays the
    # delayed-ACK timer (40 ms or more) on every call.
    costs = {}
    for argv in ([], ["nodelay"]):
        peer = Peer([sys.executable, KEEPALIVE, *argv])
        try:
            client = await ready_client(f"http://127.0.0.1:{peer.port}/mcp")
            await median_call_secs(client, 10)  # warm up
            before = stats(peer)
            costs[bool(argv)] = await median_call_secs(client)
            # On a kept connection: a new one would acknowledge at once anyway.
            assert connections_since(peer, before) <= 1
        finally:
            peer.stop()
    nagle, nodelay = costs[False], costs[True]
    assert nagle < 3 * nodelay + 0.005, (nagle, nodelay)


async def test_calls_leave_the_flags_of_the_programs_own_sockets_alone(keepalive):
    # A thread of the program makes socket pairs inheritable while calls run:
    # each keeps its flag.
    client = await ready_client(keepalive.url)
    await echo(client)
    stop = threading.Event()
    made, flipped = [0], [0]

    def make_inheritable_pairs():
        while not stop.is_set():
            a, b = socket.socketpair()
            a.set_inheritable(True)
            b.set_inheritable(True)
            time.sleep(0.001)
            made[0] += 1
            flipped[0] += (not a.get_inheritable()) + (not b.get_inheritable())
            a.close()
            b.close()

    thread = threading.Thread(target=make_inheritable_pairs)
    thread.start()
    try:
        for i in range(200):
            await echo(client, i)
    finally:
        stop.set()
        thread.join()
    assert made[0] > 20
    assert flipped[0] == 0, f"{flipped[0]} flags of {made[0]} pairs flipped"


IDLE_SPELL_SECS = 6.5  # past the time after which idle connections are closed (5 s), and the driver's tick


@pytest.mark.timeout(400)
async def test_idle_spells_cost_the_next_call_nothing_and_leave_the_programs_sockets_alone(keepalive):
    # 20 idle spells, every other one with 20,000 more descriptors open; a
    # thread of the program makes inheritable socket pairs all along. The
    # first call after a spell costs about as much with many descriptors open
    # as with few, and every pair keeps its flag.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    many = 20_000 if hard == resource.RLIM_INFINITY else min(20_000, hard - 256)
    if many < 5_000:
        pytest.skip(f"the descriptor limit {hard} is too low")
    client = await ready_client(keepalive.url)
    await median_call_secs(client, 10)  # warm up
    stop = threading.Event()
    made, flipped = [0], [0]

    def make_inheritable_pairs():
        while not stop.is_set():
            a, b = socket.socketpair()
            a.set_inheritable(True)
            b.set_inheritable(True)
            time.sleep(0.001)
            made[0] += 1
            flipped[0] += (not a.get_inheritable()) + (not b.get_inheritable())
            a.close()
            b.close()

    firsts = {False: [], True: []}
    opened = []
    thread = threading.Thread(target=make_inheritable_pairs)
    thread.start()
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, many + 256), hard))
        for spell in range(20):
            crowded = spell % 2 == 1
            if crowded:
                opened = [os.open("/dev/null", os.O_RDONLY) for _ in range(many)]
            await asyncio.sleep(IDLE_SPELL_SECS)
            start = time.perf_counter()
            await echo(client, spell)
            firsts[crowded].append(time.perf_counter() - start)
            for fd in opened:
                os.close(fd)
            opened = []
    finally:
        stop.set()
        thread.join()
        for fd in opened:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert made[0] > 1000
    assert flipped[0] == 0, f"{flipped[0]} flags of {made[0]} pairs flipped"
    few, crowded = statistics.median(firsts[False]), statistics.median(firsts[True])
    assert crowded < 3 * few + 0.010, (firsts[False], firsts[True])


# ---- giving a call up -----------------------------------------------------------------


async def test_a_call_given_up_ends_at_the_server_at_once(keepalive):
    # Each way to give a call up (a time-out, a cancelled task) closes its
    # connection at the server well before a second has passed.
    client = await ready_client(keepalive.url)
    delays = []
    for round in range(6):
        seen = stats(keepalive)
        call = asyncio.ensure_future(client.call_tool("hold", "{}"))
        assert await asyncio.to_thread(wait_for, lambda: stats(keepalive)["calls"] > seen["calls"])
        if round % 2:
            call.cancel()
            with pytest.raises(asyncio.CancelledError):
                await call
        else:
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(call, 0.01)
        given_up = time.monotonic()
        assert await asyncio.to_thread(wait_for, lambda: len(stats(keepalive)["closed"]) > round, 20)
        delays.append(stats(keepalive)["closed"][round] - given_up)
    # Typically well under a millisecond; a transfer that only notices the
    # cancel when it next polls takes a fifth of a second or more each time.
    assert statistics.median(delays) < 0.1 and max(delays) < 0.5, delays
    await echo(client)  # the client goes on


FORKED = r"""
import asyncio, json, sys, time, urllib.request
from support import cancel_beside_a_forked_child
from tvko_native import McpClient

def calls(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/stats", timeout=30) as r:
        return json.loads(r.read())["calls"]

async def main(port):
    client = McpClient.connect_http(f"http://127.0.0.1:{port}/mcp")
    await client.initialize()
    for _ in range(3):
        before = calls(port)
        call = asyncio.ensure_future(client.call_tool("hold", "{}"))
        while calls(port) == before:
            await asyncio.sleep(0.01)
        pid = await cancel_beside_a_forked_child(call)
        print(pid, time.monotonic(), flush=True)
        await asyncio.sleep(0.3)

asyncio.run(main(int(sys.argv[1])))
"""


def test_a_call_given_up_ends_at_the_server_at_once_while_a_forked_child_lives(keepalive):
    # The forked child holds a copy of the connection's socket; the cancel in
    # the parent ends the connection at the server all the same.
    child = subprocess.Popen([sys.executable, "-c", FORKED, str(keepalive.port)], stdout=subprocess.PIPE, text=True,
                             env=child_env())
    forked = []
    try:
        stamps = []
        for _ in range(3):
            pid, at = child.stdout.readline().split()
            forked.append(int(pid))
            stamps.append(float(at))
        assert end_child(child) == 0
        closed = stats(keepalive)["closed"]
        assert len(closed) == 3
        delays = [c - s for c, s in zip(closed, stamps)]
        assert statistics.median(delays) < 0.1 and max(delays) < 0.5, delays
        os.kill(forked[0], 0)  # a forked child still lives
    finally:
        for pid in forked:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        end_child(child)


# ---- connections -----------------------------------------------------------------------


async def test_calls_and_answers_in_a_stream_reuse_kept_connections(keepalive):
    client = await ready_client(keepalive.url)
    await echo(client)
    before = stats(keepalive)
    for i in range(20):
        await echo(client, i)
    assert connections_since(keepalive, before) <= 2
    # The server asks 300 times in the event stream of one reply; each answer
    # is posted while the stream stays open.
    before = stats(keepalive)
    result = await asyncio.wait_for(client.call_tool("ask", json.dumps({"times": 300})), 120)
    assert result["content"] == [{"type": "text", "text": "asked"}]
    for i in range(5):
        await echo(client, i)
    assert connections_since(keepalive, before) <= 5



async def test_calls_cancelled_at_random_moments_leave_the_others_their_own_answers(keepalive):
    # Hundreds of calls in flight over kept connections, among them streams
    # whose server asks before it replies; most are cancelled at random
    # moments (waiting for their client, on the wire, inside a stream). Every
    # call left alone gets its own answer, and every client answers after.
    rng = random.Random(7)
    clients = [await ready_client(keepalive.url) for _ in range(30)]

    async def one(client, i):
        if i % 5 == 0:
            result = await client.call_tool("ask", json.dumps({"times": 3}))
            return result["content"][0]["text"] == "asked"
        result = await client.call_tool("echo", json.dumps({"i": i}))
        return result["content"][0]["text"] == json.dumps({"i": i})

    calls = [asyncio.ensure_future(one(clients[i % len(clients)], i)) for i in range(300)]
    cancelled = set()
    for i in rng.sample(range(len(calls)), 200):
        await asyncio.sleep(rng.uniform(0, 0.005))
        if calls[i].cancel():
            cancelled.add(i)
    results = await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), 120)
    for i, result in enumerate(results):
        if i in cancelled:
            assert isinstance(result, asyncio.CancelledError), (i, result)
        else:
            assert result is True, (i, result)
    assert 0 < len(cancelled) < len(calls)
    for i, client in enumerate(clients):
        await echo(client, i)

# ---- a refused session ------------------------------------------------------------------


def ok(result, session="s1"):
    return {"status": 200, "headers": [["Content-Type", "application/json"], ["Mcp-Session-Id", session]],
            "body": '{"jsonrpc":"2.0","id":{id},"result":%s}' % json.dumps(result)}


INIT = {"protocolVersion": "2025-03-26", "capabilities": {"tools": {}}, "serverInfo": {"name": "f", "version": "1"}}
ACCEPTED = {"status": 202, "body": ""}
DONE = {"content": [{"type": "text", "text": "done"}]}


def refusal(status, message):
    return {"status": status, "headers": [["Content-Type", "application/json"]],
            "body": json.dumps({"jsonrpc": "2.0", "id": None, "error": {"code": -32000, "message": message}})}


@pytest.mark.parametrize("replies, seen, restarts, error", [
    # A 400 about the request itself: the server may have acted on it; the
    # call fails once, nothing is sent again and the session stays.
    ([refusal(400, "amount 500 over the limit"), ok(DONE)],
     [("tools/call", "s1"), ("tools/call", "s1")], 0,
     "HTTP transport error: HTTP error: Request error: http status: 400 (amount 500 over the limit)"),
    # The session is unknown: renewed, and the call sent once more in it.
    ([refusal(404, "Session not found"), ok(INIT, "s2"), ACCEPTED, ok(DONE, "s2")],
     [("tools/call", "s1"), ("initialize", None), ("notifications/initialized", "s2"), ("tools/call", "s2")], 1, None),
    ([refusal(400, "Bad Request: No valid session ID provided"), ok(INIT, "s2"), ACCEPTED, ok(DONE, "s2")],
     [("tools/call", "s1"), ("initialize", None), ("notifications/initialized", "s2"), ("tools/call", "s2")], 1, None),
    # The renewal's own handshake fails: the error says both.
    ([refusal(404, "Session not found"), refusal(503, "down for a moment")],
     [("tools/call", "s1"), ("initialize", None)], 1,
     "HTTP transport error: HTTP error: Request error: http status: 404 (Session not found): session not known to "
     "the server (HTTP 404); renewing it failed: HTTP transport error: HTTP error: Request error: http status: 503 "
     "(down for a moment)"),
], ids=["400-other", "404", "400-session", "renewal-fails"])
async def test_a_session_is_renewed_only_when_the_server_does_not_know_it(tmp_path, replies, seen, restarts, error):
    record = tmp_path / "record.jsonl"
    script = tmp_path / "script.json"
    script.write_text(json.dumps({"record": str(record), "routes": {"/mcp": [ok(INIT), ACCEPTED] + replies}}))
    peer = Peer([sys.executable, str(FIXTURES / "mcp_fake_http.py"), str(script)])
    try:
        client = await ready_client(f"http://127.0.0.1:{peer.port}/mcp")
        if error is None:
            assert (await asyncio.wait_for(client.call_tool("transfer", "{}"), 30)) == DONE
        else:
            with pytest.raises(RuntimeError) as raised:
                await asyncio.wait_for(client.call_tool("transfer", "{}"), 30)
            assert str(raised.value) == error
            if restarts == 0:
                # The session is kept: the next call names it, and is answered.
                assert (await asyncio.wait_for(client.call_tool("transfer", "{}"), 30)) == DONE
        requests = [json.loads(line) for line in record.read_text().splitlines()]
        got = []
        for r in requests[2:]:
            sid = next((v for k, v in r["headers"] if k.lower() == "mcp-session-id"), None)
            got.append((json.loads(r["body"])["method"], sid))
        assert got == seen
        assert client.health_status()["restart_count"] == restarts
    finally:
        peer.stop()


RENEWED = [("tools/call", "s1"), ("initialize", None), ("notifications/initialized", "s2"), ("tools/call", "s2")]


@pytest.mark.parametrize("message, renews", [
    # Texts of servers that do not know the session a request named.
    ("Bad Request: No valid session ID provided", True),  # server-everything
    ("Bad Request: Missing session ID", True),  # the mcp SDK's server
    ("Bad Request: Mcp-Session-Id header is required", True),
    ("Invalid or expired session ID", True),
    ("unknown session id s1", True),
    ("Session not found", True),
    # A refusal of the request itself, which merely mentions a session.
    ("booking session 12 full", False),
    ("session 12 has no seats left", False),
    ("Bad Request: missing argument 'seat'", False),
])
async def test_a_400_renews_the_session_only_when_its_message_says_the_session_id_is_not_known(
        tmp_path, message, renews):
    record = tmp_path / "record.jsonl"
    script = tmp_path / "script.json"
    replies = [refusal(400, message)] + ([ok(INIT, "s2"), ACCEPTED, ok(DONE, "s2")] if renews else [ok(DONE)])
    script.write_text(json.dumps({"record": str(record), "routes": {"/mcp": [ok(INIT), ACCEPTED] + replies}}))
    peer = Peer([sys.executable, str(FIXTURES / "mcp_fake_http.py"), str(script)])
    try:
        client = await ready_client(f"http://127.0.0.1:{peer.port}/mcp")
        if renews:
            assert (await asyncio.wait_for(client.call_tool("book", "{}"), 30)) == DONE
        else:
            with pytest.raises(RuntimeError, match=re.escape(f"http status: 400 ({message})")):
                await asyncio.wait_for(client.call_tool("book", "{}"), 30)
        requests = [json.loads(line) for line in record.read_text().splitlines()]
        got = [(json.loads(r["body"])["method"], next((v for k, v in r["headers"] if k.lower() == "mcp-session-id"),
                                                      None)) for r in requests[2:]]
        # Sent once and failed, or sent again once in a new session.
        assert got == (RENEWED if renews else [("tools/call", "s1")])
        assert client.health_status()["restart_count"] == (1 if renews else 0)
    finally:
        peer.stop()


# ---- answers to the server's requests while calls hold every slot -----------------------

CROWD = r"""
import asyncio, json, resource, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
from tvko_native import McpClient

async def main(url, tool, arguments, calls):
    # A client carries one request at a time: one client a call.
    clients = [McpClient.connect_http(url) for _ in range(calls)]
    for client in clients:
        await asyncio.wait_for(client.initialize(), 30)
    start = time.monotonic()
    got = await asyncio.gather(*(asyncio.wait_for(c.call_tool(tool, arguments), 60) for c in clients),
                               return_exceptions=True)
    texts = [r["content"][0]["text"] if isinstance(r, dict) else repr(r) for r in got]
    print(json.dumps({"texts": texts, "secs": time.monotonic() - start}), flush=True)

asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])))
"""


@pytest.mark.parametrize("server", ["scripted", "sdk"])
def test_answers_to_the_servers_requests_go_out_while_calls_hold_every_slot(server):
    # With 64 descriptors, 32 requests are on the wire at once. 40 calls whose
    # server asks the client a ping inside each call's reply and waits for
    # the answer before it answers the call: the first 32 hold every slot, and
    # their answers go out all the same; then the other 8 run.
    calls = 40
    if server == "scripted":
        peer = Peer([sys.executable, KEEPALIVE])
        tool, arguments, expected = "ask", json.dumps({"times": 2}), "asked"
    else:
        peer = Peer([sys.executable, str(FIXTURES / "mcp_server.py"), "http"])
        tool, arguments, expected = "ping_client", "{}", "pinged"
    try:
        proc = subprocess.run([sys.executable, "-c", CROWD, f"http://127.0.0.1:{peer.port}/mcp", tool, arguments,
                               str(calls)], env=child_env(), capture_output=True, text=True, timeout=240)
        assert proc.returncode == 0, proc.stderr[-3000:]
        got = json.loads(proc.stdout)
        assert got["texts"] == [expected] * calls, got
        if server == "scripted":
            # No ping waited for its answer until the server gave up on it.
            assert stats(peer)["unanswered"] == 0
    finally:
        peer.stop()
