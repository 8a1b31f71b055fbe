"""How soon cancelled shell-tool commands are gone: N agent runs at once each
run `timeout 60 sleep S & sleep S; wait` through the shell tool (coreutils
`timeout` puts itself and its sleep in a process group of their own, inside
the command's session) and are cancelled once every command runs; the time
from the cancels until no process of theirs is left, beside the time to kill
as many asyncio subprocesses of `sleep S & sleep S; wait` (each in a session
of its own, its group killed: all they started stays in that group), measured
in this one run. The machine runs at least 2,000 other processes meanwhile
(idle `sleep`s are started up to that count, and ended after), so that a
kill whose cost grows with the machine's processes shows. Target: the shell
tool's commands gone within 1 s, the ratio at most 4.

Runs against the installed module: the project's venv, where
`scripts/build.sh` installs it ($TVKO_VENV, by default ~/.cache/tvko/venv),
inside the test namespace:
    bash scripts/netns.sh $TVKO_VENV/bin/python bench/shell_bench.py [--runs N] [--others M]
"""
import argparse
import asyncio
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"

N = 1000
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
    runs = [asyncio.ensure_future(agent.react(f"sh timeout 60 sleep {marker} & sleep {marker}; wait"))
            for _ in range(N)]
    await all_started(marker, 4 * N)  # the shell, timeout and two sleeps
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


def machine_processes():
    return sum(d.isdigit() for d in os.listdir("/proc"))


async def main(others_wanted):
    # the chat server runs each task's text after "sh " with the shell tool
    server = subprocess.Popen([sys.executable, str(TESTS / "fixtures" / "chat_server.py"), "--shell"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    fillers = []
    try:
        while machine_processes() < others_wanted:
            fillers.append(subprocess.Popen(["sleep", "3600"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL))
        others = machine_processes()
        base_url = server.stdout.readline().strip()
        stamp = f"{os.getpid()}"
        reference = await asyncio_subprocesses(f"30.{stamp}1")
        returned, gone = await shell_tool(base_url, f"30.{stamp}2")
    finally:
        server.stdin.close()
        server.wait(30)
        for f in fillers:
            f.kill()
        for f in fillers:
            f.wait()
    ratio = gone / reference
    print(json.dumps({"commands": N, "machine_processes": others, "asyncio_gone_s": round(reference, 3),
                      "shell_tool_returned_s": round(returned, 3), "shell_tool_gone_s": round(gone, 3),
                      "ratio": round(ratio, 2), "target_ratio": TARGET_RATIO, "target_s": TARGET_SECS,
                      "ok": ratio <= TARGET_RATIO and gone <= TARGET_SECS}))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=N, help="cancelled runs, and asyncio subprocesses (default 1000)")
    parser.add_argument("--others", type=int, default=2000,
                        help="processes the machine runs at least meanwhile (default 2000)")
    options = parser.parse_args()
    N = options.runs
    # Imported once the arguments are read: --help needs no module.
    from tvko_native import Agent, AgentConfig
    sys.path.insert(0, str(TESTS / "python"))
    from support import live_marked
    asyncio.run(main(options.others))
