"""The bus against what peers can make it hold: one huge request from a raw
eclipse-zenoh peer, and many sessions opened at once and dropped. Each side
runs in a process of its own, so its memory and descriptors are its own."""
import asyncio
import json
import subprocess
import sys

from bus_support import endpoint, free_port, unique_key
from support import end_child
from tvko_native import Bus, BusConfig, Caller

MIB = 1 << 20

# A served agent; on each line read it prints its peak and current RSS in bytes.
SERVED = r"""
import asyncio, resource, sys
from tvko_native import Agent, AgentConfig, Bus, BusConfig

def current():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS:"))

async def main():
    bus = await Bus.create(BusConfig(listen=[sys.argv[1]], connect=[]))
    agent = Agent.from_config(AgentConfig(base_url="http://127.0.0.1:9/v1", api_key="k"))
    await agent.add_bash_tool("sh", None)
    server = await agent.as_callable_server(sys.argv[2], bus)
    print("ready", flush=True)
    loop = asyncio.get_running_loop()
    while await loop.run_in_executor(None, sys.stdin.readline):
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, current(), flush=True)

asyncio.run(main())
"""

# A raw peer: sends one request of argv[3] MiB to key argv[2] and prints the
# replies it got (none when the request never reached a reader).
RAW_PEER = r"""
import json, sys, time
import zenoh

config = zenoh.Config.from_json5(json.dumps({
    "mode": "peer", "scouting": {"multicast": {"enabled": False}},
    "listen": {"endpoints": []}, "connect": {"endpoints": [sys.argv[1]]}}))
session = zenoh.open(config)
querier = session.declare_querier(sys.argv[2], consolidation=zenoh.ConsolidationMode.NONE, timeout=10.0)
deadline = time.monotonic() + 30
while not querier.matching_status.matching and time.monotonic() < deadline:
    time.sleep(0.02)
payload = b'{"method":"tool/list","args":"' + b"x" * (int(sys.argv[3]) << 20) + b'"}'
replies = []
for reply in querier.get(payload=payload):
    ok = reply.ok is not None
    replies.append([ok, (reply.ok if ok else reply.err).payload.to_bytes()[:200].decode(errors="replace")])
print(json.dumps(replies), flush=True)
session.close()
"""


def read_line(proc, seconds):
    return asyncio.wait_for(asyncio.to_thread(proc.stdout.readline), seconds)


async def served_rss(child):
    child.stdin.write("rss\n")
    child.stdin.flush()
    peak, now = (await read_line(child, 30)).split()
    return int(peak), int(now)


async def test_a_huge_request_from_a_raw_peer_costs_bounded_memory_and_the_agent_answers_after():
    port = free_port()
    key = unique_key("huge")
    child = subprocess.Popen([sys.executable, "-c", SERVED, endpoint(port), key], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, start_new_session=True)
    peer = None
    try:
        assert (await read_line(child, 60)).strip() == "ready"
        bus = await Bus.create(BusConfig(listen=[], connect=[endpoint(port)]))
        caller = await Caller.create(bus, key)
        listed = None
        for _ in range(200):
            try:
                listed = json.loads(await caller.call_text('{"method":"tool/list"}'))
                break
            except RuntimeError:
                await asyncio.sleep(0.05)
        assert listed and listed["ok"], listed
        peak_before, _ = await served_rss(child)

        peer = subprocess.Popen([sys.executable, "-c", RAW_PEER, endpoint(port), key, "900"],
                                stdout=subprocess.PIPE, text=True, start_new_session=True)
        replies = json.loads(await read_line(peer, 120))
        assert peer.wait(timeout=30) == 0
        # Far past what the agent reads: the request is not taken in at all (the
        # querier's time-out ends it), or refused with an error reply.
        assert all(text == "Timeout" or "request too large" in text for _, text in replies), replies

        peak, now = await served_rss(child)
        # The bound on what a peer may send is 40 MiB; the rest is slack for the
        # layer's receive buffers.
        assert peak - peak_before < 160 * MIB, (peak_before >> 20, peak >> 20)
        assert json.loads(await caller.call_text('{"method":"tool/list"}')) == listed
        _, now = await served_rss(child)
        assert now - peak_before < 64 * MIB, (peak_before >> 20, now >> 20)
    finally:
        for proc in (peer, child):
            if proc is not None:
                end_child(proc)


# Opens argv[1] sessions, argv[2] at a time, drops each group, and prints the
# descriptors and RSS it had after a first group and at the end. Past argv[3]
# seconds (a loaded machine) it stops early, after five groups at least.
MANY_BUSES = r"""
import asyncio, gc, json, os, sys, time
from tvko_native import Bus, BusConfig

def fds():
    return len(os.listdir("/proc/self/fd"))

def rss():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS:"))

async def group(n):
    buses = await asyncio.gather(*(Bus.create(BusConfig(listen=["tcp/127.0.0.1:0"])) for _ in range(n)))
    del buses
    gc.collect()

async def main(total, width, seconds):
    await group(width)
    await asyncio.sleep(5)
    start = (fds(), rss())
    began, opened = time.monotonic(), 0
    while opened < total and (opened < 5 * width or time.monotonic() - began < seconds):
        await group(width)
        opened += width
    # Links a session was still setting up when it closed go a moment later.
    for _ in range(40):
        if fds() <= start[0] + 3:
            break
        await asyncio.sleep(0.25)
    # The memory goes back a little after the last close.
    await asyncio.sleep(4)
    print(json.dumps({"start": start, "end": (fds(), rss()), "opened": opened}), flush=True)

asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])))
"""


async def test_buses_opened_many_at_once_and_dropped_give_back_descriptors_and_memory():
    child = subprocess.Popen([sys.executable, "-c", MANY_BUSES, "600", "20", "40"], stdout=subprocess.PIPE, text=True,
                             start_new_session=True)
    try:
        got = json.loads(await read_line(child, 240))
        assert child.wait(timeout=30) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(timeout=10)
    (fds0, rss0), (fds1, rss1) = got["start"], got["end"]
    # Every session closes (an open one keeps several descriptors, a dozen once
    # linked to the others). Links that were still being set up as their
    # sessions closed can stay in the layer: up to about one per bus opened
    # when many close at once.
    assert fds1 - fds0 <= max(100, got["opened"]), got
    assert rss1 - rss0 < 64 * MIB, (rss0 >> 20, rss1 >> 20)
