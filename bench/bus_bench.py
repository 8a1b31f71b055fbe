"""Bus throughput from Python: tvko_native against the eclipse-zenoh Python
API, both measured in this run on the same machine. Two sessions per side in
this process, connected over loopback TCP.

Figures: publish->subscribe messages per second (small and 64 KiB payloads)
and query->reply round trips per second (one query in flight, a Python
handler answering). Each figure prints its ratio tvko / zenoh (target >= 1.0).

Usage (inside the test namespace): python bench/bus_bench.py [--messages N] [--queries N]
"""
import argparse
import asyncio
import json
import sys
import threading
import time
from pathlib import Path

import zenoh

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from bus_support import endpoint, free_port  # noqa: E402
from tvko_native import Bus, BusConfig, Publisher, Query, Queryable, Subscriber


# Publishes in flight at once from the tvko side.
WINDOW = 64


class Counter:
    """Counts arrivals; `wait` returns the rate once all came or arrivals stall."""

    def __init__(self):
        self.n = 0
        self.last = None
        self.lock = threading.Lock()

    def hit(self, *_):
        with self.lock:
            self.n += 1
            self.last = time.perf_counter()

    def rate(self, start, want, stall=1.0):
        while True:
            with self.lock:
                n, last = self.n, self.last
            if n >= want:
                break
            if last is not None and time.perf_counter() - last > stall:
                break
            if last is None and time.perf_counter() - start > 10:
                break
            time.sleep(0.005)
        return (n / (last - start) if n and last > start else 0.0), n


# ------------------------------------------------------------------ tvko

async def tvko_pair():
    port = free_port()
    a = await Bus.create(BusConfig(listen=[endpoint(port)], connect=[]))
    b = await Bus.create(BusConfig(listen=[], connect=[endpoint(port)]))
    return a, b


async def tvko_pubsub(a, b, key, payload, n):
    sub = await Subscriber.create(b, key)
    pub = await Publisher.create(a, key)
    for _ in range(400):
        await pub.publish_text("probe")
        if await sub.recv_with_timeout_ms(20) == "probe":
            break
    while await sub.recv_with_timeout_ms(100) is not None:
        pass
    counter = Counter()
    loop = asyncio.ensure_future(sub.run(counter.hit))
    await asyncio.sleep(0.05)
    start = time.perf_counter()
    window = WINDOW
    for i in range(0, n, window):
        await asyncio.gather(*(pub.publish_text(payload) for _ in range(min(window, n - i))))
    rate, got = await asyncio.to_thread(counter.rate, start, n)
    loop.cancel()
    try:
        await loop
    except asyncio.CancelledError:
        pass
    return rate, got


async def tvko_queries(a, b, key, n):
    q = await Queryable.create(a, key, lambda text: text)
    await q.start()
    query = await Query.create(b, key)
    for _ in range(400):
        try:
            await query.query_text_timeout_ms("warm", 200)
            break
        except RuntimeError:
            await asyncio.sleep(0.02)
    start = time.perf_counter()
    for _ in range(n):
        await query.query_text("ping")
    return n / (time.perf_counter() - start)


# ----------------------------------------------------------------- zenoh

def zenoh_pair():
    port = free_port()
    base = {"scouting": {"multicast": {"enabled": False}}}
    a = zenoh.open(zenoh.Config.from_json5(json.dumps({**base, "listen": {"endpoints": [endpoint(port)]}})))
    b = zenoh.open(zenoh.Config.from_json5(json.dumps(
        {**base, "listen": {"endpoints": []}, "connect": {"endpoints": [endpoint(port)]}})))
    return a, b


def wait_matching(entity, seconds=10):
    deadline = time.monotonic() + seconds
    while not entity.matching_status.matching and time.monotonic() < deadline:
        time.sleep(0.01)


def zenoh_pubsub(a, b, key, payload, n):
    counter = Counter()
    sub = b.declare_subscriber(key, counter.hit)
    pub = a.declare_publisher(key)
    wait_matching(pub)
    time.sleep(0.05)
    data = payload.encode()
    start = time.perf_counter()
    for _ in range(n):
        pub.put(data)
    rate, got = counter.rate(start, n)
    pub.undeclare()
    sub.undeclare()
    return rate, got


def zenoh_queries(a, b, key, n):
    def handler(query):
        query.reply(key, query.payload.to_bytes())

    queryable = a.declare_queryable(key, handler)
    querier = b.declare_querier(key, consolidation=zenoh.ConsolidationMode.NONE)
    wait_matching(querier)
    start = time.perf_counter()
    for _ in range(n):
        replies = [r.ok.payload.to_bytes() for r in querier.get(payload=b"ping") if r.ok is not None]
        assert replies == [b"ping"]
    rate = n / (time.perf_counter() - start)
    querier.undeclare()
    queryable.undeclare()
    return rate


# ------------------------------------------------------------------- run

async def main(messages, queries):
    payloads = {"small": "x" * 16, "64KiB": "y" * 65536}
    a, b = await tvko_pair()
    za, zb = zenoh_pair()
    rows = []
    for name, payload in payloads.items():
        n = messages if name == "small" else max(messages // 10, 100)
        ours, ours_n = await tvko_pubsub(a, b, f"bench/tvko/{name}", payload, n)
        ref, ref_n = zenoh_pubsub(za, zb, f"bench/zenoh/{name}", payload, n)
        rows.append((f"publish->subscribe {name} (msg/s)", ours, ref, f"{ours_n}/{n} vs {ref_n}/{n} received"))
    ours = await tvko_queries(a, b, "bench/tvko/query", queries)
    ref = zenoh_queries(za, zb, "bench/zenoh/query", queries)
    rows.append(("query->reply round trips/s", ours, ref, f"{queries} sequential"))
    za.close()
    zb.close()
    print(f"{'figure':40} {'tvko_native':>12} {'eclipse-zenoh':>14} {'ratio':>7}")
    for label, ours, ref, note in rows:
        ratio = ours / ref if ref else float("nan")
        print(f"{label:40} {ours:12.0f} {ref:14.0f} {ratio:7.2f}  ({note})")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=20000)
    parser.add_argument("--queries", type=int, default=2000)
    args = parser.parse_args()
    asyncio.run(main(args.messages, args.queries))
