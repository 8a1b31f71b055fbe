"""Agent runs of tvko_native beside the OpenAI Agents SDK and PydanticAI, all
driving one local chat-completions server (a tool call, then the answer).

    python bench/agent_frameworks_bench.py --bench-python PATH [--runs N]

First, the floor: tvko_native with one `add` tool against a raw asyncio
client making the same two requests to the same C server (chat_bench_server.c),
in rotated rounds of fresh processes: wall and CPU time per run, runs per
second with --in-flight runs at once, and the connections each opened; then
agent creation (bare, and with one tool) and memory per idle agent with a tool.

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
C_SERVER = ROOT / "bench" / "chat_bench_server.c"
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


def cpu() -> float:
    return time.process_time()


async def floor_figures(run, runs: int, in_flight: int) -> dict:
    """Sequential runs (wall and CPU per run), then `in_flight` runs at once
    for the same total of runs (runs per second)."""
    for _ in range(20):
        await run(0)
    c0, t0 = cpu(), time.perf_counter()
    for _ in range(runs):
        await run(0)
    wall, used = time.perf_counter() - t0, cpu() - c0

    async def lane(k: int, count: int):
        for _ in range(count):
            await run(k)

    per_lane = max(1, runs // in_flight)
    await asyncio.gather(*(lane(k, 1) for k in range(in_flight)))  # every lane connected
    t0 = time.perf_counter()
    await asyncio.gather(*(lane(k, per_lane) for k in range(in_flight)))
    rate = per_lane * in_flight / (time.perf_counter() - t0)
    return {"wall": wall / runs, "cpu": used / runs, "rate": rate}


async def measure_floor_raw(base_url: str, runs: int, in_flight: int) -> dict:
    """The two requests of an agent run with one tool, as prepared bytes over
    asyncio streams: one keep-alive connection per run in flight."""
    from urllib.parse import urlparse

    url = urlparse(base_url)

    def request(messages):
        body = json.dumps({"model": "m", "messages": messages, "tools": [ADD_TOOL]}, separators=(",", ":")).encode()
        return (f"POST {url.path}/chat/completions HTTP/1.1\r\nHost: {url.netloc}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body

    first = request([{"role": "user", "content": "What is 1 + 2?"}])
    second = request([{"role": "user", "content": "What is 1 + 2?"},
                      {"role": "assistant", "tool_calls": [{"id": "call_1", "type": "function",
                                                            "function": {"name": "add", "arguments": "{}"}}]},
                      {"role": "tool", "content": "3", "tool_call_id": "call_1"}])
    conns: dict[int, tuple] = {}

    async def post(stream, data):
        reader, writer = stream
        writer.write(data)
        length = 0
        while (line := await reader.readline()) not in (b"\r\n", b""):
            if line[:15].lower() == b"content-length:":
                length = int(line[15:])
        return json.loads(await reader.readexactly(length))

    async def run(k: int):
        stream = conns.get(k)
        if stream is None:
            stream = conns[k] = await asyncio.open_connection(url.hostname, url.port)
        reply = await post(stream, first)
        call = reply["choices"][0]["message"]["tool_calls"][0]
        args = json.loads(call["function"]["arguments"])
        assert args["a"] + args["b"] == 3
        reply = await post(stream, second)
        assert reply["choices"][0]["message"]["content"] == "3"

    return await floor_figures(run, runs, in_flight)


ADD_TOOL = {"type": "function", "function": {"name": "add", "description": "Adds two integers.",
                                              "parameters": {"type": "object",
                                                             "properties": {"a": {"type": "integer"},
                                                                            "b": {"type": "integer"}}}}}


def add(args):
    return json.dumps(args["a"] + args["b"])


async def measure_floor_tvko(base_url: str, runs: int, in_flight: int) -> dict:
    from tvko_native import Agent, AgentConfig, PythonTool

    params = json.dumps(ADD_TOOL["function"]["parameters"])

    def config(i):
        c = AgentConfig(f"a{i}", "gpt-4o-mini", base_url, "k")
        c.rate_limit_capacity = 1_000_000
        return c

    async def make(i):
        agent = Agent.from_config(config(i))
        await agent.add_tool(PythonTool("add", "Adds two integers.", "", params, add))
        return agent

    agent = await make(0)

    async def run(_k: int):
        assert await agent.react("What is 1 + 2?") == "3"

    out = await floor_figures(run, runs, in_flight)

    # Memory first, before freed memory of the timing rounds can be reused.
    gc.collect()
    keep = [await make(0)]
    before = rss_bytes()
    keep += [await make(i) for i in range(1, IDLE_AGENTS + 1)]
    gc.collect()
    out["idle_tool_bytes"] = (rss_bytes() - before) / IDLE_AGENTS
    del keep

    # Creation: a bare agent, and an agent with one tool (the tool added).
    n = 2000
    t0 = time.perf_counter()
    bare = [Agent.from_config(config(i)) for i in range(n)]
    out["create_bare"] = (time.perf_counter() - t0) / n
    del bare
    t0 = time.perf_counter()
    tooled = [await make(i) for i in range(n)]
    out["create_tool"] = (time.perf_counter() - t0) / n
    del tooled
    return out


FLOOR = {"floor-raw": measure_floor_raw, "floor-tvko": measure_floor_tvko}


def start_c_server(workdir: str) -> subprocess.Popen:
    binary = os.path.join(workdir, "chat_bench_server")
    subprocess.run(["cc", "-O2", "-o", binary, str(C_SERVER)], check=True)
    return subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def connections(server: subprocess.Popen) -> int:
    server.stdin.write("c\n")
    server.stdin.flush()
    return int(server.stdout.readline())


def floor_section(me: str, runs: int, in_flight: int, rounds: int) -> None:
    import statistics
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        server = start_c_server(tmp)
        try:
            base_url = f"http://127.0.0.1:{server.stdout.readline().strip()}/v1"
            got: dict[str, list[dict]] = {"floor-raw": [], "floor-tvko": []}
            for r in range(rounds):
                order = ["floor-raw", "floor-tvko"] if r % 2 == 0 else ["floor-tvko", "floor-raw"]
                for impl in order:
                    before = connections(server)
                    res = run_child(me, impl, base_url, runs, in_flight)
                    if res is None:
                        continue
                    res["connections"] = connections(server) - before
                    got[impl].append(res)
        finally:
            server.stdin.close()
            server.wait(timeout=10)
    if not got["floor-raw"] or not got["floor-tvko"]:
        print("floor: a contender failed")
        return

    def med(impl, key):
        return statistics.median(x[key] for x in got[impl])

    raw, tv = "floor-raw", "floor-tvko"
    print(f"floor: one tool, two model calls per run, C server; medians of {rounds} rotated rounds, "
          f"{runs} runs each; load {os.getloadavg()[0]:.2f}")
    print(f"  run wall   tvko {med(tv, 'wall') * 1e3:7.3f} ms   raw asyncio {med(raw, 'wall') * 1e3:7.3f} ms   "
          f"ratio {med(tv, 'wall') / med(raw, 'wall'):5.2f} (target <= 4)")
    print(f"  run CPU    tvko {med(tv, 'cpu') * 1e3:7.3f} ms   raw asyncio {med(raw, 'cpu') * 1e3:7.3f} ms   "
          f"ratio {med(tv, 'cpu') / med(raw, 'cpu'):5.2f} (target <= 3)")
    print(f"  {in_flight} in flight tvko {med(tv, 'rate'):8.0f} runs/s   raw asyncio {med(raw, 'rate'):8.0f} runs/s   "
          f"ratio {med(tv, 'rate') / med(raw, 'rate'):5.2f} (target >= 0.7)")
    print(f"  connections opened per process: tvko {max(x['connections'] for x in got[tv])}   "
          f"raw asyncio {max(x['connections'] for x in got[raw])}   (runs in flight {in_flight})")
    print(f"  agent creation: bare {med(tv, 'create_bare') * 1e6:7.1f} us   with one tool "
          f"{med(tv, 'create_tool') * 1e6:7.1f} us   ratio {med(tv, 'create_tool') / med(tv, 'create_bare'):5.2f} "
          f"(target <= 3)")
    print(f"  idle agent with one tool: {med(tv, 'idle_tool_bytes'):7.0f} bytes (target <= 4096)\n")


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


def run_child(python: str, impl: str, base_url: str, runs: int, in_flight: int = 100) -> dict | None:
    cmd = [python, __file__, "--child", impl, "--base-url", base_url, "--runs", str(runs),
           "--in-flight", str(in_flight)]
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
    parser.add_argument("--in-flight", type=int, default=100)
    parser.add_argument("--floor-runs", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--floor-only", action="store_true")
    args = parser.parse_args()

    if args.child:
        if args.child in FLOOR:
            result = asyncio.run(FLOOR[args.child](args.base_url, args.runs, args.in_flight))
        elif args.child == "streams":
            result = asyncio.run(measure_concurrent_streams(args.base_url, args.runs))
        else:
            result = asyncio.run(IMPLS[args.child](args.base_url, args.runs))
        print(json.dumps(result))
        return

    floor_section(sys.executable, args.floor_runs, args.in_flight, args.rounds)
    if args.floor_only:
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
