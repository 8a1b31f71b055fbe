"""Agent runs of tvko_native beside the OpenAI Agents SDK and PydanticAI, all
driving one local chat-completions server (a tool call, then the answer).

    python bench/agent_frameworks_bench.py --bench-python PATH [--runs N]

The driver starts the server in a process of its own, measures each
implementation in a fresh process (the frameworks with the interpreter of
their own environment, PATH), and prints per run, per step, the per-step
overhead over raw HTTP round trips to the same server, memory per idle agent,
and the ratios. Then 1,000 concurrent streamed runs of tvko_native in one
process: wall time, peak RSS and thread count.
"""
import argparse
import asyncio
import gc
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SERVER = ROOT / "tests" / "fixtures" / "chat_server.py"
STEPS_PER_RUN = 2
IDLE_AGENTS = 2000


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def threads() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def idle_memory(make) -> float:
    keep = [make(0)]  # warm caches and lazy imports first
    gc.collect()
    before = rss_bytes()
    keep += [make(i) for i in range(1, IDLE_AGENTS + 1)]
    gc.collect()
    return (rss_bytes() - before) / IDLE_AGENTS


async def timed_runs(run, runs: int) -> float:
    for _ in range(3):
        await run()
    t0 = time.perf_counter()
    for _ in range(runs):
        await run()
    return (time.perf_counter() - t0) / runs


# ---- implementations ---------------------------------------------------------------


async def measure_raw(base_url: str, runs: int) -> dict:
    """Two bare HTTP round trips per run on one keep-alive socket: prepared
    request bytes out, the reply read by its length."""
    import socket
    from urllib.parse import urlparse

    url = urlparse(base_url)
    sock = socket.create_connection((url.hostname, url.port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reader = sock.makefile("rb")

    def request(messages):
        body = json.dumps({"model": "m", "messages": messages}).encode()
        return (f"POST {url.path}/chat/completions HTTP/1.1\r\nHost: {url.netloc}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body

    first = request([{"role": "user", "content": "q"}])
    second = request([{"role": "user", "content": "q"}, {"role": "tool", "content": "x", "tool_call_id": "c"}])

    def post(data):
        sock.sendall(data)
        length = 0
        while (line := reader.readline()) not in (b"\r\n", b""):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        reader.read(length)

    async def run():
        post(first)
        post(second)

    return {"per_run": await timed_runs(run, runs)}


async def measure_tvko(base_url: str, runs: int) -> dict:
    from tvko_native import Agent, AgentConfig

    def make(i):
        config = AgentConfig(f"a{i}", "gpt-4o-mini", base_url, "k")
        config.rate_limit_capacity = 1_000_000
        return Agent.from_config(config)

    agent = make(0)
    per_run = await timed_runs(lambda: agent.react("What is the answer?"), runs)
    return {"per_run": per_run, "idle_agent_bytes": idle_memory(make)}


async def measure_openai_agents(base_url: str, runs: int) -> dict:
    from agents import Agent, OpenAIChatCompletionsModel, Runner, function_tool, set_tracing_disabled
    from openai import AsyncOpenAI

    set_tracing_disabled(True)

    @function_tool
    def lookup(q: str) -> str:
        """Looks a question up."""
        return "42"

    client = AsyncOpenAI(base_url=base_url, api_key="k", max_retries=0)
    model = OpenAIChatCompletionsModel(model="gpt-4o-mini", openai_client=client)

    def make(i):
        return Agent(name=f"a{i}", instructions="Be brief.", tools=[lookup], model=model)

    agent = make(0)
    per_run = await timed_runs(lambda: Runner.run(agent, "What is the answer?"), runs)
    return {"per_run": per_run, "idle_agent_bytes": idle_memory(make)}


async def measure_pydantic_ai(base_url: str, runs: int) -> dict:
    from pydantic_ai import Agent

    try:
        from pydantic_ai.models.openai import OpenAIChatModel as Model
    except ImportError:
        from pydantic_ai.models.openai import OpenAIModel as Model
    from pydantic_ai.providers.openai import OpenAIProvider

    model = Model("gpt-4o-mini", provider=OpenAIProvider(base_url=base_url, api_key="k"))

    def lookup(q: str) -> str:
        """Looks a question up."""
        return "42"

    def make(i):
        return Agent(model, instructions="Be brief.", tools=[lookup], name=f"a{i}")

    agent = make(0)
    per_run = await timed_runs(lambda: agent.run("What is the answer?"), runs)
    return {"per_run": per_run, "idle_agent_bytes": idle_memory(make)}


async def measure_concurrent_streams(base_url: str, count: int) -> dict:
    from tvko_native import Agent, AgentConfig

    config = AgentConfig("s", "gpt-4o-mini", base_url, "k")
    config.rate_limit_capacity = 1_000_000  # the default admits 40 model calls a minute
    agent = Agent.from_config(config)

    async def one():
        items = [item async for item in await agent.stream("What is the answer?")]
        return items

    await one()
    t0 = time.perf_counter()
    results = await asyncio.gather(*(one() for _ in range(count)))
    wall = time.perf_counter() - t0
    ok = sum(1 for r in results if any("42" in i for i in r))
    return {"wall": wall, "completed": ok, "threads": threads(),
            "peak_rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}


IMPLS = {
    "raw": measure_raw,
    "tvko": measure_tvko,
    "openai-agents": measure_openai_agents,
    "pydantic-ai": measure_pydantic_ai,
}


# ---- driver -------------------------------------------------------------------------


def run_child(python: str, impl: str, base_url: str, runs: int) -> dict | None:
    cmd = [python, __file__, "--child", impl, "--base-url", base_url, "--runs", str(runs)]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        print(f"{impl}: failed\n{done.stderr.strip()[-2000:]}")
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--child")
    parser.add_argument("--base-url")
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--streams", type=int, default=1000)
    parser.add_argument("--bench-python", default=None)
    args = parser.parse_args()

    if args.child:
        if args.child == "streams":
            result = asyncio.run(measure_concurrent_streams(args.base_url, args.runs))
        else:
            result = asyncio.run(IMPLS[args.child](args.base_url, args.runs))
        print(json.dumps(result))
        return

    server = subprocess.Popen([sys.executable, str(SERVER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        base_url = server.stdout.readline().strip()
        me = sys.executable
        other = args.bench_python
        results = {"raw": run_child(me, "raw", base_url, args.runs), "tvko": run_child(me, "tvko", base_url, args.runs)}
        for impl in ("openai-agents", "pydantic-ai"):
            results[impl] = run_child(other, impl, base_url, args.runs) if other else None
            if not other:
                print(f"{impl}: skipped (no --bench-python)")
        streams = run_child(me, "streams", base_url, args.streams)
    finally:
        server.stdin.close()
        server.wait(timeout=10)

    raw = results["raw"]["per_run"] / STEPS_PER_RUN if results["raw"] else 0.0
    print(f"\nagent runs against one local server ({args.runs} sequential runs of {STEPS_PER_RUN} steps each)")
    print(f"raw HTTP round trip per step: {raw * 1e6:9.1f} us (reference)")
    tvko = results["tvko"]
    tvko_overhead = tvko["per_run"] / STEPS_PER_RUN - raw
    for impl in ("tvko", "openai-agents", "pydantic-ai"):
        r = results[impl]
        if not r:
            continue
        step = r["per_run"] / STEPS_PER_RUN
        overhead = step - raw
        line = (f"{impl:14s} per run {r['per_run'] * 1e3:8.3f} ms  per step {step * 1e6:9.1f} us  "
                f"overhead/step {overhead * 1e6:9.1f} us  idle agent {r['idle_agent_bytes'] / 1024:8.2f} KiB")
        if impl != "tvko":
            line += f"  overhead ratio {overhead / max(tvko_overhead, 1e-9):6.1f}x (target >= 10x)"
        print(line)
    print(f"tvko idle agent {tvko['idle_agent_bytes'] / 1024:.2f} KiB (target < 6.6 KiB)")
    if streams:
        print(f"\n{args.streams} concurrent streamed runs: wall {streams['wall']:.2f} s, "
              f"completed {streams['completed']}, peak RSS {streams['peak_rss'] / 2**20:.1f} MiB, "
              f"threads {streams['threads']}")


if __name__ == "__main__":
    main()
