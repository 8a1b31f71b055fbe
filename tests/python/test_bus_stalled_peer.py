"""Publishing to a peer that stopped reading: the event loop is never held by
the layer's wait for room on the link."""
import asyncio
import json
import subprocess
import sys
import time

import pytest

from bus_support import endpoint, free_port, unique_key
from tvko_native import Bus, BusConfig, Publisher

# An eclipse-zenoh peer in its own process: a subscriber whose channel is
# never read (its queue fills, then the peer stops reading the link), and a
# probe subscriber that says when our declarations and puts reach it.
UNREAD_PEER = r"""
import sys, zenoh
zenoh.init_log_from_env_or("error")
session = zenoh.open(zenoh.Config.from_json5(sys.argv[1]))
unread = session.declare_subscriber(sys.argv[2])
heard = []
def on_probe(sample):
    if not heard:
        heard.append(1)
        print("heard", flush=True)
probe = session.declare_subscriber(sys.argv[2] + "/probe", on_probe)
print("ready", flush=True)
sys.stdin.read()
"""

MESSAGES = 3000
PAYLOAD = "z" * 65536
# The layer holds a blocked put for 5 s; a held loop shows as a gap of that size.
MAX_GAP = 0.1


def _publisher(bus, key):
    async def make():
        pub = await Publisher.create(bus, key)
        return pub.publish_text

    return make


def _bus(bus, key):
    async def make():
        return lambda text: bus.publish_text(key, text)

    return make


@pytest.mark.parametrize("through", [_publisher, _bus], ids=["Publisher", "Bus"])
async def test_a_peer_that_stops_reading_never_holds_the_loop(through):
    port = free_port()
    bus = await Bus.create(BusConfig(listen=[endpoint(port)], connect=[]))
    key = unique_key("unread")
    config = {
        "mode": "peer",
        "scouting": {"multicast": {"enabled": False}},
        "listen": {"endpoints": []},
        "connect": {"endpoints": [endpoint(port)]},
    }
    peer = subprocess.Popen([sys.executable, "-c", UNREAD_PEER, json.dumps(config), key], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        assert await asyncio.wait_for(asyncio.to_thread(peer.stdout.readline), 30) == "ready\n"
        probe = await Publisher.create(bus, key + "/probe")
        heard = asyncio.ensure_future(asyncio.to_thread(peer.stdout.readline))
        for _ in range(600):
            await probe.publish_text("probe")
            done, _ = await asyncio.wait([heard], timeout=0.05)
            if done:
                break
        assert heard.result() == "heard\n"

        publish = await through(bus, key)()
        gaps = []
        stop = asyncio.Event()

        async def heartbeat():
            last = time.monotonic()
            while not stop.is_set():
                await asyncio.sleep(0.005)
                now = time.monotonic()
                gaps.append(now - last)
                last = now

        beating = asyncio.ensure_future(heartbeat())
        await asyncio.sleep(0.05)

        # A publish with room completes at once, so the awaits alone never
        # hand the loop over: once the layer drops the link, the remaining
        # thousands would run as one turn and time this coroutine rather than
        # any wait. A turn after each one leaves the gaps to the calls.
        async def publish_all():
            for _ in range(MESSAGES):
                await publish(PAYLOAD)
                await asyncio.sleep(0)

        try:
            await asyncio.wait_for(publish_all(), 120)
        finally:
            stop.set()
            await beating
        assert max(gaps) < MAX_GAP, f"the loop was held for {max(gaps):.3f} s"
    finally:
        peer.kill()
        peer.wait(10)
