"""What a publish, query or reply reported as done is delivered: the last
messages of a program that ends or drops its bus objects, nothing silently
over the size peers take, and each thread's publishes in call order."""
import asyncio
import queue
import subprocess
import sys
import threading

import pytest

from bus_support import Peer, endpoint, free_port, subscribing_pair, unique_key
from support import child_env, end_child
from tvko_native import Bus, BusConfig, Publisher, Query, Queryable, Subscriber

# ------------------------------------------------- the tail at an end or drop

COUNT = 2000
SIZE = 64 << 10
# The child waits for a line from the parent after each WINDOW texts but the
# last ones, so a reader that falls behind holds less than its queue's limit.
WINDOW = 500

# Publishes COUNT numbered texts of SIZE bytes to the session listening on the
# given port, each awaited, after probes until the parent answers a line; then
# ends normally ("exit") or drops its bus objects and stays alive until its
# stdin closes ("drop").
PUBLISHING_CHILD = r"""
import asyncio, gc, sys
from tvko_native import Bus, BusConfig, Publisher

port, key, via, end = sys.argv[1:5]
count, size, window = map(int, sys.argv[5:8])

async def main():
    bus = await Bus.create(BusConfig(listen=[], connect=[f"tcp/127.0.0.1:{port}"]))
    pub = await Publisher.create(bus, key) if via == "publisher" else None
    heard = asyncio.ensure_future(asyncio.to_thread(sys.stdin.readline))
    while not heard.done():
        await (pub.publish_text("probe") if pub else bus.publish_text(key, "probe"))
        await asyncio.sleep(0.05)
    filler = "x" * (size - 6)
    for i in range(count):
        text = f"{i:06d}" + filler
        await (pub.publish_text(text) if pub else bus.publish_text(key, text))
        if (i + 1) % window == 0 and i + 1 < count:
            await asyncio.to_thread(sys.stdin.readline)
    if end == "drop":
        del pub, bus
        gc.collect()
        print("dropped", flush=True)
        await asyncio.to_thread(sys.stdin.read)

asyncio.run(main())
"""


async def ours_listening(port, key):
    """This module's subscriber on `key`, on a session listening on `port`:
    a receive function (seconds -> the text's number, -1 for a probe, or None)."""
    bus = await Bus.create(BusConfig(listen=[endpoint(port)], connect=[]))
    sub = await Subscriber.create(bus, key)

    async def recv(seconds):
        text = await sub.recv_with_timeout_ms(int(seconds * 1000))
        return None if text is None else -1 if text == "probe" else int(text[:6])

    return recv, lambda: None


async def peer_listening(port, key):
    """The same through an eclipse-zenoh subscriber in a second process."""
    peer = await asyncio.to_thread(Peer, port, listen=True)
    assert (await peer.acall(op="sub", key=key, head=6))["ev"] == "ok"
    probe = b"probe".hex()

    async def recv(seconds):
        try:
            ev = await peer.anext(seconds)
        except queue.Empty:
            return None
        assert ev["ev"] == "sample", ev
        return -1 if ev["hex"].startswith(probe) else int(bytes.fromhex(ev["hex"]))

    return recv, peer.close


@pytest.mark.parametrize("listening", [ours_listening, peer_listening], ids=["ours", "eclipse"])
@pytest.mark.parametrize("via,end", [("publisher", "exit"), ("bus", "exit"), ("publisher", "drop"), ("bus", "drop")])
async def test_every_awaited_publish_arrives_when_the_publisher_ends_or_drops_its_bus(listening, via, end):
    port = free_port()
    key = unique_key(f"tail-{via}-{end}")
    recv, close = await listening(port, key)
    child = subprocess.Popen([sys.executable, "-c", PUBLISHING_CHILD, str(port), key, via, end, str(COUNT), str(SIZE),
                              str(WINDOW)],
                             stdin=subprocess.PIPE, env=child_env(), text=True)
    try:
        while (seen := await recv(60)) != -1:
            assert seen is not None, "the child's publisher was never heard"
        child.stdin.write("go\n")
        child.stdin.flush()
        got = []
        # Ten quiet seconds mean the rest was lost.
        while len(got) < COUNT and (seen := await recv(10)) is not None:
            if seen != -1:
                got.append(seen)
                if len(got) % WINDOW == 0 and len(got) < COUNT:
                    child.stdin.write("more\n")
                    child.stdin.flush()
    finally:
        code = await asyncio.to_thread(end_child, child)
        await asyncio.to_thread(close)
    assert code == 0
    assert len(got) == COUNT and got == list(range(COUNT)), f"{COUNT - len(got)} lost, last {got[-1:]}"


# ------------------------------------------------------------ the size limit

# The largest payload the module sends: its peers' receive limit (40 MiB) less
# room for a message's framing (its key expression, up to 16 KiB, and headers).
LIMIT = (40 << 20) - (64 << 10)
# The longest text that fits: the payload adds 8 bytes to the text.
LONGEST = LIMIT - 8
OVER = "y" * (41 << 20)


async def test_a_payload_over_the_limit_fails_at_the_call_and_one_at_the_limit_arrives():
    longest_key = "tvko/" + "k" * ((16 << 10) - 5)
    a, b, (sub,) = await subscribing_pair(longest_key)
    pub = await Publisher.create(a, longest_key)
    limit = f"limit of {LIMIT} bytes"
    for call in (lambda: pub.publish_text(OVER), lambda: a.publish_text(longest_key, OVER),
                 lambda: pub.publish_json(["z" * (41 << 20)])):
        with pytest.raises(RuntimeError, match=limit):
            await call()
    at_limit = "a" * LONGEST
    await pub.publish_text(at_limit)
    assert await sub.recv_with_timeout_ms(30_000) == at_limit

    # Queries, and replies sent by a stream handler (a sent reply over the
    # limit fails at the call, in the handler).
    key = unique_key("limit")
    served = await Queryable.create(b, key)

    def handler(request, sender):
        if request == "over":
            try:
                sender.send(OVER)
            except RuntimeError as e:
                sender.send(f"refused: {e}")
        else:
            sender.send(f"{len(request)}")

    await served.run_stream(handler)
    query = await Query.create(a, key)
    with pytest.raises(RuntimeError, match=limit):
        await query.query_text(OVER)
    for _ in range(200):
        it = await query.stream_text("over")
        got = [chunk async for chunk in it]
        if got:
            break
        await asyncio.sleep(0.05)
    assert len(got) == 1 and got[0].startswith("refused: ") and limit in got[0]
    it = await query.stream_text("q" * LONGEST)
    assert [chunk async for chunk in it] == [str(LONGEST)]


# ------------------------------------------------------------ per-caller order

async def received_in_order(sub, callers, count):
    """Receives `callers` x `count` texts "caller:i" (some as JSON strings);
    each caller's in order."""
    got = {c: [] for c in range(callers)}
    for _ in range(callers * count):
        text = await sub.recv_with_timeout_ms(30_000)
        assert text is not None, {c: len(v) for c, v in got.items()}
        c, _, i = text.strip('"').partition(":")
        got[int(c)].append(int(i))
    for c, seen in got.items():
        inversions = sum(1 for x, y in zip(seen, seen[1:]) if y < x)
        assert seen == list(range(count)), f"caller {c}: {inversions} inversions, {len(seen)} received"


async def test_unawaited_publishes_of_each_thread_arrive_in_call_order():
    key = unique_key("order-threads")
    a, b, (sub,) = await subscribing_pair(key)
    threads, count = 3, 3000
    barrier = threading.Barrier(threads, timeout=30)

    def work(t):
        async def main():
            await asyncio.to_thread(barrier.wait)
            pending = [a.publish_text(key, f"{t}:{i}") for i in range(count)]
            await asyncio.gather(*pending)

        asyncio.run(asyncio.wait_for(main(), 60))

    workers = asyncio.gather(*(asyncio.to_thread(work, t) for t in range(threads)))
    await received_in_order(sub, threads, count)
    await asyncio.wait_for(workers, 60)


async def test_unawaited_publishes_keep_call_order_beside_a_task_taking_the_bus_lock():
    key = unique_key("order-loop")
    a, b, (sub,) = await subscribing_pair(key)
    count = 3000
    stop = asyncio.Event()

    async def creating():
        while not stop.is_set():
            await Publisher.create(a, unique_key("other"))

    creator = asyncio.ensure_future(creating())
    pending = []
    for i in range(count):
        pending.append(a.publish_json(key, f"0:{i}") if i % 2 else a.publish_text(key, f"0:{i}"))
        if i % 10 == 0:
            await asyncio.sleep(0)
    await asyncio.gather(*pending)
    stop.set()
    await creator
    await received_in_order(sub, 1, count)
