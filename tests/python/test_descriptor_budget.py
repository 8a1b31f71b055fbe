"""The module's one descriptor budget (half the soft limit), shared by HTTP
connections and shell commands: a command that waits for descriptors starts
as soon as there are some again, whoever freed them, and together they stay
within the bound."""
import json
import os

import pytest

from support import chat_server_process, run_child


@pytest.fixture(scope="module")
def shell_model():
    with chat_server_process("--shell") as base_url:
        yield base_url


PRELUDE = r"""
import asyncio, json, os, resource, sys, threading, time
from support import live_marked
from tvko_native import Agent, AgentConfig

def shell_agent(base_url):
    config = AgentConfig(name="a", model="m", base_url=base_url, api_key="k")
    config.timeout_secs = 600
    config.rate_limit_capacity = 1_000_000
    return Agent.from_config(config)

async def shell_run(agent, command):
    try:
        return json.loads(await agent.react("sh " + command))
    except Exception as e:
        return f"{type(e).__name__}: {e}"

"""

FREED = PRELUDE + r"""
base_url = sys.argv[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

async def main():
    agent = shell_agent(base_url)
    await agent.add_bash_tool("sh", None)
    await shell_run(agent, "echo warm")  # its model connection stays open for the next run
    held = []
    try:
        while True:
            held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
    run = asyncio.ensure_future(shell_run(agent, "echo ok"))
    await asyncio.sleep(3)  # the process is out of descriptors: the command waits
    waited = not run.done()
    for fd in held[:200]:
        os.close(fd)
    freed_at = time.monotonic()
    result = await asyncio.wait_for(run, 60)
    secs = time.monotonic() - freed_at
    for fd in held[200:]:
        os.close(fd)
    print(json.dumps({"waited": waited, "result": result, "secs": secs}))

asyncio.run(main())
"""


def test_a_command_waiting_for_descriptors_starts_once_the_program_frees_some(shell_model):
    # The program takes every descriptor left, then frees 200 after 3 s;
    # nothing of the module's ends meanwhile. The command starts then.
    out = json.loads(run_child(FREED, shell_model, timeout=120).stdout)
    assert out["waited"], out
    assert isinstance(out["result"], dict) and out["result"]["stdout"] == "ok\n", out
    assert out["secs"] < 2, out  # within about 100 ms (plus a model call), not at another command's end


RAISED = PRELUDE + r"""
base_url, marker = sys.argv[1], f"20.{sys.argv[2]}0"
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))

async def main():
    agent = shell_agent(base_url)
    await agent.add_bash_tool("sh", None)
    runs = [asyncio.ensure_future(shell_run(agent, f"exec sleep {marker}")) for _ in range(30)]
    await asyncio.sleep(3)  # as many as the bound lets start are running, the rest wait
    before = len(live_marked(marker))
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 1024), hard))
    raised_at = time.monotonic()
    while len(live_marked(marker)) < 30 and time.monotonic() - raised_at < 10:
        await asyncio.sleep(0.05)
    after, secs = len(live_marked(marker)), time.monotonic() - raised_at
    for run in runs:
        run.cancel()
    await asyncio.gather(*runs, return_exceptions=True)
    print(json.dumps({"before": before, "after": after, "secs": secs}))

asyncio.run(main())
"""


def test_raising_the_soft_limit_starts_waiting_commands_at_once(shell_model):
    out = json.loads(run_child(RAISED, shell_model, os.getpid(), timeout=120).stdout)
    assert 0 < out["before"] < 30, out
    assert out["after"] == 30, out  # all of them, long before any running one ends (20 s)
    assert out["secs"] < 5, out


TOGETHER = PRELUDE + r"""
base_url, marker = sys.argv[1], f"1.{sys.argv[2]}0"
resource.setrlimit(resource.RLIMIT_NOFILE, (128, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
base = len(os.listdir("/proc/self/fd"))
peak = [0]
stop = threading.Event()

def watch():
    while not stop.is_set():
        peak[0] = max(peak[0], len(os.listdir("/proc/self/fd")))
        time.sleep(0.002)

async def main():
    agent = shell_agent(base_url)
    await agent.add_bash_tool("sh", None)
    thread = threading.Thread(target=watch)
    thread.start()
    try:
        results = await asyncio.gather(*(shell_run(agent, f"sleep {marker}; echo ok") for _ in range(60)))
    finally:
        stop.set()
        thread.join()
    failed = [r for r in results if not (isinstance(r, dict) and r["stdout"] == "ok\n")]
    print(json.dumps({"failed": len(failed), "sample": failed[:2], "base": base, "peak": peak[0]}))

asyncio.run(main())
"""


def test_connections_and_commands_together_stay_within_the_bound(shell_model):
    # 60 runs at once with 128 descriptors: each holds a model connection and
    # then a command's pipes. What the module opens stays within half the
    # limit (64) together, with a few for answers and the commands' own
    # process handles beyond it; every run succeeds.
    out = json.loads(run_child(TOGETHER, shell_model, os.getpid(), timeout=300).stdout)
    assert out["failed"] == 0, out
    assert out["peak"] - out["base"] <= 64 + 8, out
