"""Latency of an agent run beside eight runs whose synchronous Python tools
block, as a ratio to the same run's latency with nothing else going on.
Both figures come from this one run, against one local chat-completions
server in a process of its own (a tool call, then the answer).

Run after `scripts/build.sh`, inside the test namespace:
    python bench/blocking_tools_bench.py
"""
import asyncio
import os
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

from tvko_native import Agent, AgentConfig, PythonTool

SERVER = Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "chat_server.py"
RUNS = int(os.environ.get("BENCH_N", "300"))
BLOCKED = 8
TARGET = 2.0


def make_agent(base_url, name):
    return Agent.from_config(AgentConfig(name=name, model="m", base_url=base_url, api_key="k"))


async def answering_agents(base_url, n):
    """Agents whose tool answers at once, one per run (a run adds to its agent's session)."""
    agents = []
    for i in range(n):
        agent = make_agent(base_url, f"free-{i}")
        await agent.add_tool(PythonTool("lookup", "answers", "", "{}", lambda args: '"42"'))
        agents.append(agent)
    return agents


async def latencies(agents):
    for agent in agents[:10]:  # warm-up
        await agent.react("go")
    out = []
    for agent in agents[10:]:
        start = time.perf_counter()
        await asyncio.wait_for(agent.react("go"), 60)
        out.append(time.perf_counter() - start)
    return statistics.median(out)


async def main():
    server = subprocess.Popen([sys.executable, str(SERVER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        base_url = server.stdout.readline().strip()
        release = threading.Event()
        entered = threading.Semaphore(0)

        def blocks(args):
            entered.release()
            release.wait(600)
            return '"released"'

        busy = make_agent(base_url, "busy")
        await busy.add_tool(PythonTool("lookup", "blocks", "", "{}", blocks))

        idle = await latencies(await answering_agents(base_url, RUNS + 10))
        runs = [asyncio.ensure_future(busy.react("go")) for _ in range(BLOCKED)]
        for _ in range(BLOCKED):
            while not entered.acquire(blocking=False):
                await asyncio.sleep(0.001)
        try:
            beside = await latencies(await answering_agents(base_url, RUNS + 10))
        finally:
            release.set()
        await asyncio.wait_for(asyncio.gather(*runs), 60)
    finally:
        server.stdin.close()
        server.wait(10)
    ratio = beside / idle
    print(f"agent run alone:                        {idle * 1e3:8.3f} ms (median of {RUNS})")
    print(f"agent run beside {BLOCKED} blocked sync tools:  {beside * 1e3:8.3f} ms")
    print(f"ratio: {ratio:.2f}x (target <= {TARGET:g}x: {'met' if ratio <= TARGET else 'NOT met'})")


if __name__ == "__main__":
    asyncio.run(main())
