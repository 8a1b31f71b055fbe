"""How soon cancelled shell-tool commands are gone: N agent runs at once each
run `sleep S & sleep S; wait` through the shell tool and are cancelled once
every command runs; the time from the cancels until no process of theirs is
left, beside the same for N asyncio subprocesses of the same command (each
in a session of its own, its group killed), measured in this one run.
Also prints how many processes the machine runs (the walk-free kill should
not care). Target: the ratio at most 4, and the shell tool's time under 1 s.

Run after `scripts/build.sh`, inside the test namespace:
    python bench/shell_bench.py            (BENCH_N=1000 by default)
"""
import asyncio
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

from tvko_native import Agent, AgentConfig

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS / "python"))
from support import live_marked  # noqa: E402

N = int(os.environ.get("BENCH_N", "1000"))
TARGET_RATIO = 4.0
TARGET_SECS = 1.0

async def all_started(marker, count, timeout=300):
    deadline = time.monotonic() + timeout
    while len(live_marked(marker)) < count:
        if time.monotonic() > deadline:
            raise RuntimeError(f"only {len(live_marked(marker))} of {count} processes started")
        await asyncio.sleep(0.05)


async def all_gone(marker, since, timeout=120):
    while live_marked(marker):
        if time.monotonic() > since + timeout:
            raise RuntimeError("processes left")
        await asyncio.sleep(0.005)
    return time.monotonic() - since


async def shell_tool(base_url, marker):
    config = AgentConfig(name="a", model="m", base_url=base_url, api_key="k")
    config.timeout_secs = 600
    config.rate_limit_capacity = 1_000_000
    agent = Agent.from_config(config)
    await agent.add_bash_tool("sh", None)
    runs = [asyncio.ensure_future(agent.react(f"sh sleep {marker} & sleep {marker}; wait")) for _ in range(N)]
    await all_started(marker, 3 * N)
    since = time.monotonic()
    for run in runs:
        run.cancel()
    await asyncio.gather(*runs, return_exceptions=True)
    returned = time.monotonic() - since
    return returned, await all_gone(marker, since)


async def asyncio_subprocesses(marker):
    command = f"sleep {marker} & sleep {marker}; wait"
    procs = [await asyncio.create_subprocess_exec("sh", "-c", command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                                  stderr=subprocess.PIPE, start_new_session=True) for _ in range(N)]
    waits = [asyncio.ensure_future(p.communicate()) for p in procs]
    await all_started(marker, 3 * N)
    since = time.monotonic()
    for p in procs:
        os.killpg(p.pid, signal.SIGKILL)
    await asyncio.gather(*waits, return_exceptions=True)
    return await all_gone(marker, since)


async def main():
    # the chat server runs each task's text after "sh " with the shell tool
    server = subprocess.Popen([sys.executable, str(TESTS / "fixtures" / "chat_server.py"), "--shell"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        base_url = server.stdout.readline().strip()
        stamp = f"{os.getpid()}"
        reference = await asyncio_subprocesses(f"30.{stamp}1")
        returned, gone = await shell_tool(base_url, f"30.{stamp}2")
    finally:
        server.stdin.close()
        server.wait(30)
    others = sum(d.isdigit() for d in os.listdir("/proc"))
    ratio = gone / reference
    print(json.dumps({"commands": N, "machine_processes": others, "asyncio_gone_s": round(reference, 3),
                      "shell_tool_returned_s": round(returned, 3), "shell_tool_gone_s": round(gone, 3),
                      "ratio": round(ratio, 2), "target_ratio": TARGET_RATIO, "target_s": TARGET_SECS,
                      "ok": ratio <= TARGET_RATIO and gone <= TARGET_SECS}))


if __name__ == "__main__":
    asyncio.run(main())
