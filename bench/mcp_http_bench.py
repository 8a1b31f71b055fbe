"""MCP over HTTP: what a tools/call costs tvko_native.McpClient with 20 and with
20,000 descriptors open (steady, and the first call after an idle spell), beside the official `mcp` client on the same server;
what it costs on a kept connection to a server that delays small writes
(Nagle's algorithm on), beside the same server without that delay; the
connections 20 sequential calls and 300 answers in one event stream open;
and how soon a given-up call ends at the server, beside a plain socket closed
by Python. Every figure is printed beside its reference from the same run.

Usage: python bench/mcp_http_bench.py [--calls N] [--fds N] [--spells N] [--rounds N]
with the Python environment into which scripts/build.sh installed the module
(`$TVKO_VENV/bin/python`, which imports the installed tvko_native), inside
scripts/netns.sh, as the tests run. The rounds with few and with many
descriptors open take turns in the same run, each followed by an idle spell
after which the first call is timed.
"""
import argparse
import asyncio
import json
import os
import resource
import socket
import statistics
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FIXTURES = ROOT / "tests" / "fixtures"


class Server:
    """A fixture server on 127.0.0.1 that prints "PORT <n>"."""

    def __init__(self, *argv):
        self.proc = subprocess.Popen([sys.executable, "-W", "ignore", *map(str, argv)], stdout=subprocess.PIPE,
                                     start_new_session=True)
        line = self.proc.stdout.readline().decode()
        assert line.startswith("PORT "), line
        self.port = int(line.split()[1])
        self.url = f"http://127.0.0.1:{self.port}/mcp"

    def stats(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/stats", timeout=30) as r:
            return json.loads(r.read())

    def stop(self):
        self.proc.kill()
        self.proc.wait()


async def per_call(call, calls):
    """Median seconds per call over `calls` sequential calls."""
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        await call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


IDLE_SPELL_SECS = 6.5  # past the time after which idle connections are closed (5 s), and the driver's tick


class Descriptors:
    """`many` descriptors of the null device, opened and closed on demand (as
    many as the hard limit lets the process open)."""

    def __init__(self, many):
        self.soft, self.hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if self.hard != resource.RLIM_INFINITY:
            many = min(many, self.hard - 256)
        self.many = many
        self.opened = []
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(self.soft, many + 256) if self.hard == resource.RLIM_INFINITY
                                                    else min(self.hard, max(self.soft, many + 256)), self.hard))

    def open(self):
        self.opened = [os.open("/dev/null", os.O_RDONLY) for _ in range(self.many)]

    def close(self):
        for fd in self.opened:
            os.close(fd)
        self.opened = []

    def restore(self):
        self.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (self.soft, self.hard))


async def native_costs(url, calls, many, rounds):
    """Per call with few descriptors open and with `many` more, in rounds that
    take turns (same run): the median of `calls` sequential calls on a kept
    connection (steady), and the first call after an idle spell (its kept
    connections closed meanwhile); medians over the rounds."""
    from tvko_native import McpClient

    client = McpClient.connect_http(url)
    await client.initialize()
    text = json.dumps({"text": "ping"})
    call = lambda: client.call_tool("echo", text)  # noqa: E731
    await per_call(call, 50)
    steady = {False: [], True: []}
    first = {False: [], True: []}
    fds = Descriptors(many)
    try:
        for _ in range(rounds):
            for crowded in (False, True):
                if crowded:
                    fds.open()
                steady[crowded].append(await per_call(call, calls))
                await asyncio.sleep(IDLE_SPELL_SECS)
                first[crowded].append(await per_call(call, 1))
                fds.close()
    finally:
        fds.restore()
    med = statistics.median
    return med(steady[False]), med(steady[True]), med(first[False]), med(first[True]), fds.many + 20


async def official_cost(url, calls):
    from mcp import ClientSession
    from mcp.client.streamable_http import streamable_http_client

    async with streamable_http_client(url) as streams:
        read, write = streams[0], streams[1]
        async with ClientSession(read, write) as session:
            await session.initialize()
            call = lambda: session.call_tool("echo", {"text": "ping"})  # noqa: E731
            await per_call(call, 50)
            return await per_call(call, calls)


async def kept_connection_cost(url, calls):
    """Median per call on one kept connection."""
    from tvko_native import McpClient

    client = McpClient.connect_http(url)
    await client.initialize()
    call = lambda: client.call_tool("echo", "{}")  # noqa: E731
    await per_call(call, 20)
    return await per_call(call, calls)


async def connections(server):
    from tvko_native import McpClient

    client = McpClient.connect_http(server.url)
    await client.initialize()
    await client.call_tool("echo", "{}")
    before = server.stats()["connections"]
    for i in range(20):
        await client.call_tool("echo", json.dumps({"i": i}))
    sequential = server.stats()["connections"] - before - 1
    before = server.stats()["connections"]
    await client.call_tool("ask", json.dumps({"times": 300}))
    answers = server.stats()["connections"] - before - 1
    return sequential, answers


async def give_up_delays(server, rounds):
    """Seconds from a given-up call to its close at the server, and the same
    for a socket Python closes after sending the same request (reference)."""
    from tvko_native import McpClient

    client = McpClient.connect_http(server.url)
    await client.initialize()
    native, plain = [], []
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "hold"}}).encode()
    for _ in range(rounds):
        seen = server.stats()
        call = asyncio.ensure_future(client.call_tool("hold", "{}"))
        while server.stats()["calls"] == seen["calls"]:
            await asyncio.sleep(0.005)
        given_up = time.monotonic()
        call.cancel()
        try:
            await call
        except asyncio.CancelledError:
            pass
        while len(server.stats()["closed"]) == len(seen["closed"]):
            await asyncio.sleep(0.005)
        native.append(server.stats()["closed"][-1] - given_up)

        seen = server.stats()
        s = socket.create_connection(("127.0.0.1", server.port))
        s.sendall(b"POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                  % (len(body), body))
        while server.stats()["calls"] == seen["calls"]:
            await asyncio.sleep(0.005)
        closed = time.monotonic()
        s.close()
        while len(server.stats()["closed"]) == len(seen["closed"]):
            await asyncio.sleep(0.005)
        plain.append(server.stats()["closed"][-1] - closed)
    return statistics.median(native), max(native), statistics.median(plain)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=300)
    parser.add_argument("--fds", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--spells", type=int, default=5, help="rounds of each kind of the descriptor figures")
    opts = parser.parse_args()

    sdk = Server(FIXTURES / "mcp_server.py", "http")
    try:
        few, crowded, first_few, first_crowded, open_fds = await native_costs(sdk.url, opts.calls, opts.fds,
                                                                              opts.spells)
        official = await official_cost(sdk.url, opts.calls)
    finally:
        sdk.stop()
    print(f"tools/call over HTTP to the `mcp` package's server, {opts.spells} rounds of each kind taking turns")
    print(f"  steady: median of {opts.calls} sequential calls on a kept connection, median over the rounds")
    print(f"  tvko_native, ~20 descriptors open     : {few * 1e3:8.3f} ms  (reference)")
    print(f"  tvko_native, ~{open_fds} descriptors open : {crowded * 1e3:8.3f} ms  ratio {crowded / few:5.2f}x"
          "  (target <= 1.3x)")
    print(f"  first call after {IDLE_SPELL_SECS} s idle, median over the rounds")
    print(f"  tvko_native, ~20 descriptors open     : {first_few * 1e3:8.3f} ms  (reference)")
    print(f"  tvko_native, ~{open_fds} descriptors open : {first_crowded * 1e3:8.3f} ms  "
          f"ratio {first_crowded / first_few:5.2f}x  (target <= 1.3x)")
    print(f"  mcp ClientSession (streamable HTTP)   : {official * 1e3:8.3f} ms  (reference)")
    print(f"  tvko_native / mcp ClientSession       : {few / official:8.2f}x  of its time per call")

    costs = {}
    for argv in ([], ["nodelay"]):
        scripted = Server(FIXTURES / "mcp_keepalive_http.py", *argv)
        try:
            costs[bool(argv)] = await kept_connection_cost(scripted.url, opts.calls)
        finally:
            scripted.stop()
    print(f"tools/call on a kept connection to a server that writes a reply's head and body apart, median of {opts.calls}")
    print(f"  server with TCP_NODELAY               : {costs[True] * 1e3:8.3f} ms  (reference)")
    print(f"  server with Nagle's algorithm on      : {costs[False] * 1e3:8.3f} ms  ratio {costs[False] / costs[True]:5.2f}x"
          "  (target <= 1.3x)")

    keep = Server(FIXTURES / "mcp_keepalive_http.py")
    try:
        sequential, answers = await connections(keep)
        native_median, native_max, plain = await give_up_delays(keep, opts.rounds)
    finally:
        keep.stop()
    print("connections opened on a keep-alive server")
    print(f"  20 sequential calls                   : {sequential:4d}  (target <= 1)")
    print(f"  300 answers in one event stream       : {answers:4d}")
    print(f"a cancelled call's end at the server, over {opts.rounds} rounds")
    print(f"  plain socket closed by Python         : {plain * 1e3:8.3f} ms median  (reference)")
    print(f"  tvko_native cancelled call            : {native_median * 1e3:8.3f} ms median, "
          f"{native_max * 1e3:.3f} ms at most  ratio {native_median / plain:6.1f}x  (target: within 50 ms)")


if __name__ == "__main__":
    asyncio.run(main())
