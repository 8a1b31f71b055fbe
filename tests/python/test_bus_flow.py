"""Flow on the bus: a slow or absent reader holds nothing else back and loses
nothing, publishing starts no thread, and keys the messaging layer cannot
carry are refused up front."""
import asyncio
import os
import re
import threading

import pytest

from bus_support import bus_pair, subscribed, subscribing_pair, sync_subscriber, unique_key, until_answered
from support import log_lines, run_child
from tvko_native import Callable, Caller, Publisher, Query, Queryable, Subscriber


def thread_count():
    return len(os.listdir("/proc/self/task"))


async def test_an_unread_subscriber_holds_back_nothing_else_from_its_peer():
    unread_key, other_key, served_key = unique_key("unread"), unique_key("other"), unique_key("served")
    a, b, (unread, other) = await subscribing_pair(unread_key, other_key)
    served = await Queryable.create(b, served_key, str.upper)
    await served.start()
    query = await Query.create(a, served_key)
    assert await until_answered(query, "warm") == "WARM"

    # Far more than the subscriber's queue holds, and nobody reads it.
    flood = await Publisher.create(a, unread_key)
    for start in range(0, 3000, 100):
        await asyncio.wait_for(asyncio.gather(*(flood.publish_text(f"m{i}") for i in range(start, start + 100))), 10)

    # The same peer still reaches the other subscription and the queryable.
    await (await Publisher.create(a, other_key)).publish_text("through")
    assert await other.recv_with_timeout_ms(5000) == "through"
    assert await asyncio.wait_for(query.query_text_timeout_ms("ping", 5000), 10) == "PING"

    # Nothing of the flood was lost meanwhile.
    got = [await unread.recv_with_timeout_ms(5000) for _ in range(3000)]
    assert got == [f"m{i}" for i in range(3000)]


async def test_an_unread_reply_stream_holds_back_nothing_else_from_its_peer():
    a, b, _ = await bus_pair()
    streamed, served = unique_key("streamed"), unique_key("served")

    sent = threading.Event()

    def chunks(text, sender):
        for i in range(1000):
            sender.send(f"c{i}")
        if text == "x":
            sent.set()

    q1 = await Queryable.create(a, streamed)
    await q1.run_stream(chunks)
    q2 = await Queryable.create(a, served, str.upper)
    await q2.start()
    query = await Query.create(b, served)
    assert await until_answered(query, "warm") == "WARM"
    stream_query = await Query.create(b, streamed)
    assert await until_answered(stream_query, "warm") == "c0"

    # Far more replies than the querier's queues hold, and nobody reads them.
    it = await stream_query.stream_text("x")
    assert await asyncio.to_thread(sent.wait, 20)
    assert await asyncio.wait_for(query.query_text_timeout_ms("ping", 5000), 10) == "PING"
    got = [chunk async for chunk in it]
    assert got == [f"c{i}" for i in range(1000)]


async def test_a_stalled_reader_gets_every_large_message():
    a, sub, pub = await subscribed("stall")
    n = 400
    for start in range(0, n, 50):
        await asyncio.wait_for(asyncio.gather(
            *(pub.publish_text(f"{i:06d}" + "z" * 65530) for i in range(start, start + 50))), 30)
    # Longer than the layer waits on a blocked link before closing it.
    await asyncio.sleep(7)
    got = []
    while len(got) < n:
        text = await sub.recv_with_timeout_ms(5000)
        assert text is not None, f"only {len(got)} of {n} arrived"
        assert len(text) == 65536
        got.append(int(text[:6]))
    assert sorted(got) == list(range(n))
    # The link still carries new messages.
    await pub.publish_text("after")
    assert await sub.recv_with_timeout_ms(5000) == "after"


async def test_publishing_starts_no_thread():
    a, sub, pub = await subscribed("threads")
    payload = "t" * 65536
    received = 0

    async def burst():
        nonlocal received
        await asyncio.wait_for(asyncio.gather(*(pub.publish_text(payload) for _ in range(500))), 60)
        for _ in range(500):
            assert await sub.recv_with_timeout_ms(10000) == payload
            received += 1

    await burst()
    before = thread_count()
    peak = before
    for _ in range(4):
        await burst()
        peak = max(peak, thread_count())
    assert peak <= before, f"{peak - before} threads started by publishing"
    assert received == 2500


async def test_publish_and_a_waiting_recv_need_no_free_worker():
    key = unique_key("free")
    a, b, (sub,) = await subscribing_pair(key)
    pub = await Publisher.create(a, key)
    release = threading.Event()
    entered = []

    def block(text):
        if text == "hold":
            entered.append(text)
            release.wait(20)
        return text

    # Handlers that block occupy the runtime's workers.
    served = []
    for i in range(2):
        busy_key = unique_key(f"busy{i}")
        q = await Queryable.create(a, busy_key, block)
        await q.start()
        served.append(q)
        query = await Query.create(b, busy_key)
        assert await until_answered(query, "warm") == "warm"
        served.append(asyncio.ensure_future(query.query_text_timeout_ms("hold", 20000)))
    try:
        for _ in range(200):
            if len(entered) == 2:
                break
            await asyncio.sleep(0.05)
        assert len(entered) == 2

        pending = sub.recv()
        await asyncio.wait_for(pub.publish_text("through"), 5)
        assert await asyncio.wait_for(pending, 5) == "through"
    finally:
        release.set()
    assert await asyncio.wait_for(asyncio.gather(*served[1::2]), 20) == ["hold", "hold"]


@pytest.mark.parametrize("suffix", ["?a=1", "?", "/x?b"])
async def test_a_question_mark_in_a_query_topic_is_refused(suffix):
    a, b, _ = await bus_pair()
    base = unique_key("sel")
    # A queryable on the part before "?" must not be reached.
    q = await Queryable.create(a, base + "/x" if suffix.startswith("/x") else base, lambda text: "reached")
    await q.start()
    assert await until_answered(await Query.create(b, base + suffix.split("?")[0])) == "reached"
    query = await Query.create(b, base + suffix)
    for call in (lambda: query.query_text("x"), lambda: query.query_text_timeout_ms("x", 500),
                 lambda: query.stream_text("x")):
        with pytest.raises(RuntimeError, match="^Session error: "):
            await call()
    caller = await Caller.create(b, base + suffix)
    with pytest.raises(RuntimeError, match="^Session error: "):
        await caller.call_text("x")


async def test_over_long_keys_are_refused_and_the_bus_keeps_working():
    a, b, _ = await bus_pair()
    long_key = "k/" + "x" * 70000
    cases = [
        ("Subscriber error: ", lambda: Subscriber.create(b, long_key)),
        ("Query error: ", lambda: Queryable.create(b, long_key)),
        ("Session error: ", lambda: b.publish_text(long_key, "x")),
    ]
    publisher = await Publisher.create(b, long_key)
    cases.append(("Session error: ", lambda: publisher.publish_text("x")))
    query = await Query.create(b, long_key)
    cases.append(("Session error: ", lambda: query.query_text("x")))
    cases.append(("Session error: ", lambda: query.stream_text("x")))
    caller = await Caller.create(b, long_key)
    cases.append(("Session error: ", lambda: caller.call_text("x")))
    callable_ = await Callable.create(b, long_key)
    cases.append(("Query error: ", lambda: callable_.start()))
    for prefix, call in cases:
        with pytest.raises(RuntimeError) as e:
            await asyncio.wait_for(call(), 10)
        assert str(e.value).startswith(prefix), str(e.value)
        assert "longer than" in str(e.value)

    # Neither session was harmed: both directions still work.
    for src, dst in ((a, b), (b, a)):
        key = unique_key("after-long")
        sub = await Subscriber.create(dst, key)
        await sync_subscriber(src, sub, key)
        served = await Queryable.create(dst, key + "/q")
        await served.start()
        assert await until_answered(await Query.create(src, key + "/q"), "ok") == "ok"


WARN_CHILD = """
import asyncio
import tvko_native
from bus_support import subscribing_pair, sync_subscriber, unique_key
from tvko_native import Bus, BusConfig, Publisher, Subscriber

tvko_native.init_tracing()

async def main():
    await Bus.create(BusConfig(connect=["foo"], listen=[]))
    key = unique_key("spill")
    a, b, (sub,) = await subscribing_pair(key)
    pub = await Publisher.create(a, key)
    for i in range(80):
        await pub.publish_text(f"{i:03d}" + "s" * (1 << 20))
    # Probes on another key follow the flood on the same link: once one is
    # heard, the whole flood has reached the subscriber's queue.
    marker_key = unique_key("after-spill")
    await sync_subscriber(a, await Subscriber.create(b, marker_key), marker_key)
    texts = []
    while (text := await sub.recv_with_timeout_ms(2000)) is not None:
        texts.append(text[:3])
    print(" ".join(texts))

asyncio.run(main())
"""


def test_refused_configuration_and_dropped_samples_leave_warn_lines(tmp_path):
    proc = run_child(WARN_CHILD, home=tmp_path, env={"VKO_LOG": "warn"})
    kept = proc.stdout.strip().splitlines()[-1].split()
    # 80 MiB against a 64 MiB cap: the oldest went, the newest are all there, in order.
    # Each message arrives in fragments and is counted by the receive buffers it
    # holds (about 1.4 MiB).
    assert kept and kept[-1] == "079" and 40 <= len(kept) < 80
    assert kept == [f"{i:03d}" for i in range(80 - len(kept), 80)]
    refused = log_lines(tmp_path, "foo")
    assert len(refused) == 1 and " WARN " in refused[0] and "default" in refused[0]
    # Repeated drops are summed, a line an interval: the counts add up.
    dropped = log_lines(tmp_path, "dropped")
    assert dropped and all(" WARN " in line for line in dropped)
    assert sum(int(re.search(r"dropped the (\d+) oldest items", line).group(1)) for line in dropped) == 80 - len(kept)


LAG_CHILD = """
import asyncio, time
import tvko_native
from bus_support import subscribing_pair, unique_key
from tvko_native import Publisher

tvko_native.init_tracing()

async def main():
    key = unique_key("lag")
    a, b, (sub,) = await subscribing_pair(key)
    pub = await Publisher.create(a, key)
    body = "s" * (1 << 20)
    sent = 0
    for _ in range(70):
        await pub.publish_text(f"{sent:05d}" + body)
        sent += 1
    got = []
    # For ten seconds the reader takes one item while two arrive: it drops on every read.
    end = time.monotonic() + 10
    while time.monotonic() < end:
        for _ in range(2):
            await pub.publish_text(f"{sent:05d}" + body)
            sent += 1
        text = await sub.recv_with_timeout_ms(5000)
        if text is not None:
            got.append(int(text[:5]))
        await asyncio.sleep(0.05)
    while (text := await sub.recv_with_timeout_ms(2000)) is not None:
        got.append(int(text[:5]))
    assert got == sorted(got), "out of order"
    print(sent, len(got))

asyncio.run(main())
"""


def test_a_lagging_reader_writes_one_drop_line_an_interval(tmp_path):
    proc = run_child(LAG_CHILD, home=tmp_path, env={"VKO_LOG": "warn"})
    sent, got = map(int, proc.stdout.strip().splitlines()[-1].split())
    lines = log_lines(tmp_path, "dropped")
    counts = [int(re.search(r"dropped the (\d+) oldest items", line).group(1)) for line in lines]
    # At most one line an interval (a second: their time stamps differ), the
    # counts adding up to every item dropped.
    assert sent - got > 50 and sum(counts) == sent - got
    stamps = [line[:21] for line in lines]
    assert len(set(stamps)) == len(stamps), stamps
