"""tools/call round trips per second over stdio: tvko_native.McpClient against
the official Python `mcp` client, both driving the same server in one run.

Usage: PYTHONPATH=<build>/python python bench/mcp_bench.py [--server echo|node|python ...] [--calls N]

Servers: "echo", a minimal server that answers at once (the figure is the
clients' own cost); "node", @modelcontextprotocol/server-everything; "python",
the test server built on the `mcp` package. Each client gets a fresh server
process; calls are sequential (one in flight).
"""
import argparse
import asyncio
import json
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CACHE = Path(os.environ.get("TVKO_CACHE", Path.home() / ".cache" / "tvko"))
EVERYTHING = (
    Path(os.environ.get("TVKO_NODE", CACHE / "node"))
    / "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js"
)


def server_command(kind):
    if kind == "echo":
        return sys.executable, [str(ROOT / "bench" / "mcp_echo_server.py")], "echo", {"message": "ping"}
    if kind == "node":
        return "node", [str(EVERYTHING), "stdio"], "echo", {"message": "ping"}
    return sys.executable, ["-W", "ignore", str(ROOT / "tests" / "fixtures" / "mcp_server.py"), "stdio"], "echo", {
        "text": "ping"
    }


async def bench_native(kind, calls, warmup):
    from tvko_native import McpClient

    command, args, tool, arguments = server_command(kind)
    client = await McpClient.spawn(command, args)
    await client.initialize()
    text = json.dumps(arguments)
    for _ in range(warmup):
        await client.call_tool(tool, text)
    start = time.perf_counter()
    for _ in range(calls):
        await client.call_tool(tool, text)
    elapsed = time.perf_counter() - start
    del client
    return calls / elapsed


async def bench_official(kind, calls, warmup):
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
                start = time.perf_counter()
                for _ in range(calls):
                    await session.call_tool(tool, arguments)
                elapsed = time.perf_counter() - start
    return calls / elapsed


async def main():
    parser = argparse.ArgumentParser()
    default = ["echo", "node"] if EVERYTHING.exists() else ["echo"]
    parser.add_argument("--server", choices=["echo", "node", "python"], nargs="+", default=default)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--warmup", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    opts = parser.parse_args()

    for server in opts.server:
        native, official = [], []
        for _ in range(opts.rounds):
            native.append(await bench_native(server, opts.calls, opts.warmup))
            official.append(await bench_official(server, opts.calls, opts.warmup))
        best_native, best_official = max(native), max(official)
        print(f"server: {server}, {opts.calls} sequential tools/call per round, best of {opts.rounds}")
        print(f"  tvko_native.McpClient : {best_native:10.0f} calls/s")
        print(f"  mcp ClientSession     : {best_official:10.0f} calls/s  (reference)")
        print(f"  ratio                 : {best_native / best_official:10.2f}x  (target >= 3x)")


if __name__ == "__main__":
    asyncio.run(main())
