"""tools/call round trips per second over stdio: tvko_native.McpClient against
the official Python `mcp` client, both driving the same server in one run.

Usage: PYTHONPATH=<build>/python python bench/mcp_bench.py [--server c-echo|echo|node|python ...]
       [--calls N] [--inflight N ...]

Servers: "c-echo", a minimal server in C (bench/mcp_echo_server.c, compiled on
first use) that answers at once, so the figure is the clients' own cost;
"echo", the same in Python; "node", @modelcontextprotocol/server-everything;
"python", the test server built on the `mcp` package. Each client gets a fresh
server process; calls run with 1 (sequential) or more in flight.
"""
import argparse
import asyncio
import json
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CACHE = Path(os.environ.get("TVKO_CACHE", Path.home() / ".cache" / "tvko"))
EVERYTHING = (
    Path(os.environ.get("TVKO_NODE", CACHE / "node"))
    / "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js"
)


def c_echo_server():
    """The C echo server, compiled into the cache when missing or stale."""
    source = ROOT / "bench" / "mcp_echo_server.c"
    binary = CACHE / "bench" / "mcp_echo_server"
    if not binary.exists() or binary.stat().st_mtime < source.stat().st_mtime:
        binary.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["cc", "-O2", "-o", str(binary), str(source)], check=True)
    return str(binary)


def server_command(kind):
    if kind == "c-echo":
        return c_echo_server(), [], "echo", {"message": "ping"}
    if kind == "echo":
        return sys.executable, [str(ROOT / "bench" / "mcp_echo_server.py")], "echo", {"message": "ping"}
    if kind == "node":
        return "node", [str(EVERYTHING), "stdio"], "echo", {"message": "ping"}
    return sys.executable, ["-W", "ignore", str(ROOT / "tests" / "fixtures" / "mcp_server.py"), "stdio"], "echo", {
        "text": "ping"
    }


async def timed(call, calls, inflight):
    """Calls per second for `calls` calls, `inflight` at a time."""
    async def worker(n):
        for _ in range(n):
            await call()

    share = calls // inflight
    start = time.perf_counter()
    await asyncio.gather(*(worker(share) for _ in range(inflight)))
    return share * inflight / (time.perf_counter() - start)


async def bench_native(kind, calls, warmup, inflight):
    from tvko_native import McpClient

    command, args, tool, arguments = server_command(kind)
    client = await McpClient.spawn(command, args)
    await client.initialize()
    text = json.dumps(arguments)
    for _ in range(warmup):
        await client.call_tool(tool, text)
    rate = await timed(lambda: client.call_tool(tool, text), calls, inflight)
    del client
    return rate


async def bench_official(kind, calls, warmup, inflight):
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    command, args, tool, arguments = server_command(kind)
    params = StdioServerParameters(command=command, args=args)
    with open(os.devnull, "w") as devnull:
        async with stdio_client(params, errlog=devnull) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                for _ in range(warmup):
                    await session.call_tool(tool, arguments)
                rate = await timed(lambda: session.call_tool(tool, arguments), calls, inflight)
    return rate


async def main():
    parser = argparse.ArgumentParser()
    default = ["c-echo", "python"]
    parser.add_argument("--server", choices=["c-echo", "echo", "node", "python"], nargs="+", default=default)
    parser.add_argument("--inflight", type=int, nargs="+", default=[1, 100])
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--warmup", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    opts = parser.parse_args()

    # Targets: at least 1.5x the official client sequentially, 1.0x at 100 in flight.
    targets = {1: 1.5}
    for server in opts.server:
        for inflight in opts.inflight:
            native, official = [], []
            for _ in range(opts.rounds):
                native.append(await bench_native(server, opts.calls, opts.warmup, inflight))
                official.append(await bench_official(server, opts.calls, opts.warmup, inflight))
            best_native, best_official = max(native), max(official)
            target = targets.get(inflight, 1.0)
            print(f"server: {server}, {opts.calls} tools/call per round, {inflight} in flight, best of {opts.rounds}")
            print(f"  tvko_native.McpClient : {best_native:10.0f} calls/s")
            print(f"  mcp ClientSession     : {best_official:10.0f} calls/s  (reference)")
            print(f"  ratio                 : {best_native / best_official:10.2f}x  (target >= {target}x)")

if __name__ == "__main__":
    asyncio.run(main())
