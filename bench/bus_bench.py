"""Bus throughput from Python: tvko_native against the eclipse-zenoh Python
API, both measured in this run on the same machine. Two sessions per side in
this process, connected over loopback TCP; both publish with blocking
congestion control, and every handler is a Python function.

Figures (the best of --rounds rounds each), each printed beside its reference
and the ratio tvko / zenoh (target >= 1.0; for CPU per message, <= 2.0):
- publish->subscribe, 16 B and 64 KiB, one publish awaited at a time and 100
  in flight, messages per second, with the count delivered;
- query round trips with a Python handler, one at a time and 100 in flight;
- Caller/Callable round trips against a zenoh querier, one at a time;
- process CPU time per 16 B message (one at a time).

Rows starting with "same" measure eclipse-zenoh doing the work ours does:
reading each payload as a str, on a Python thread rather than zenoh's
receive thread, awaiting each reply in asyncio, and (64 KiB) sending over tcp
without the layer's shared memory, which our sessions keep off.

Usage (inside the test namespace):
  python bench/bus_bench.py [--messages N] [--queries N] [--rounds N]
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
from tvko_native import Bus, BusConfig, Callable, Caller, Publisher, Query, Queryable, Subscriber  # noqa: E402

WINDOW = 100


class Counter:
    """Counts arrivals; `wait` returns (rate, count) once all came or arrivals stall."""

    def __init__(self):
        self.n = 0
        self.last = None
        self.lock = threading.Lock()

    def hit(self, *_):
        with self.lock:
            self.n += 1
            self.last = time.perf_counter()

    def rate(self, start, want, stall=2.0):
        while True:
            with self.lock:
                n, last = self.n, self.last
            if n >= want:
                break
            now = time.perf_counter()
            if (last is not None and now - last > stall) or (last is None and now - start > 10):
                break
            time.sleep(0.002)
        return (n / (last - start) if n and last > start else 0.0), n


# ------------------------------------------------------------------ tvko

async def tvko_pair():
    port = free_port()
    a = await Bus.create(BusConfig(listen=[endpoint(port)], connect=[]))
    b = await Bus.create(BusConfig(listen=[], connect=[endpoint(port)]))
    return a, b


async def tvko_pubsub(a, b, key, payload, n, window):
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
    cpu = time.process_time()
    start = time.perf_counter()
    if window == 1:
        for _ in range(n):
            await pub.publish_text(payload)
    else:
        for i in range(0, n, window):
            await asyncio.gather(*(pub.publish_text(payload) for _ in range(min(window, n - i))))
    rate, got = await asyncio.to_thread(counter.rate, start, n)
    cpu = time.process_time() - cpu
    loop.cancel()
    try:
        await loop
    except asyncio.CancelledError:
        pass
    return rate, got, cpu / max(got, 1)


async def warm(query):
    for _ in range(400):
        try:
            await query.query_text_timeout_ms("warm", 200)
            return
        except RuntimeError:
            await asyncio.sleep(0.02)


async def tvko_queries(a, b, key, n, window):
    q = await Queryable.create(a, key, lambda text: text)
    await q.start()
    query = await Query.create(b, key)
    await warm(query)
    start = time.perf_counter()
    ok = 0
    for i in range(0, n, window):
        replies = await asyncio.gather(*(query.query_text("ping") for _ in range(min(window, n - i))))
        ok += sum(r == "ping" for r in replies)
    return n / (time.perf_counter() - start), ok


async def tvko_calls(a, b, key, n):
    c = await Callable.create(a, key, lambda text: text)
    await c.start()
    await warm(await Query.create(b, key))
    caller = await Caller.create(b, key)
    start = time.perf_counter()
    ok = 0
    for _ in range(n):
        ok += await caller.call_text("ping") == "ping"
    return n / (time.perf_counter() - start), ok


# ----------------------------------------------------------------- zenoh

def zenoh_pair(shared_memory=True):
    port = free_port()
    base = {"scouting": {"multicast": {"enabled": False}}}
    if not shared_memory:
        base["transport"] = {"shared_memory": {"enabled": False}}
    a = zenoh.open(zenoh.Config.from_json5(json.dumps({**base, "listen": {"endpoints": [endpoint(port)]}})))
    b = zenoh.open(zenoh.Config.from_json5(json.dumps(
        {**base, "listen": {"endpoints": []}, "connect": {"endpoints": [endpoint(port)]}})))
    return a, b


def wait_matching(entity, seconds=10):
    deadline = time.monotonic() + seconds
    while not entity.matching_status.matching and time.monotonic() < deadline:
        time.sleep(0.01)


def zenoh_pubsub(a, b, key, payload, n, read=False):
    """`read`: the callback takes the payload as a str, as our subscriber hands it over."""
    counter = Counter()
    sub = b.declare_subscriber(key, (lambda s: counter.hit(s.payload.to_string())) if read else counter.hit)
    pub = a.declare_publisher(key, congestion_control=zenoh.CongestionControl.BLOCK)
    wait_matching(pub)
    time.sleep(0.05)
    data = payload.encode()
    cpu = time.process_time()
    start = time.perf_counter()
    for _ in range(n):
        pub.put(data)
    rate, got = counter.rate(start, n)
    cpu = time.process_time() - cpu
    pub.undeclare()
    sub.undeclare()
    return rate, got, cpu / max(got, 1)


def zenoh_pubsub_off_thread(a, b, key, payload, n):
    """Samples taken from the subscriber's own channel by a Python thread, as
    str: the hand-off our subscriber makes so that a callback never holds
    zenoh's receive thread."""
    counter = Counter()
    sub = b.declare_subscriber(key)

    def read():
        for _ in range(n):
            counter.hit(sub.recv().payload.to_string())

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    pub = a.declare_publisher(key, congestion_control=zenoh.CongestionControl.BLOCK)
    wait_matching(pub)
    time.sleep(0.05)
    data = payload.encode()
    start = time.perf_counter()
    for _ in range(n):
        pub.put(data)
    rate, got = counter.rate(start, n)
    reader.join(10)
    pub.undeclare()
    if not reader.is_alive():
        sub.undeclare()
    return rate, got, 0.0


def zenoh_queries(a, b, key, n, window):
    def handler(query):
        query.reply(key, query.payload.to_bytes())

    queryable = a.declare_queryable(key, handler)
    querier = b.declare_querier(key, consolidation=zenoh.ConsolidationMode.NONE)
    wait_matching(querier)
    ok = 0
    start = time.perf_counter()
    if window == 1:
        for _ in range(n):
            replies = [r.ok.payload.to_bytes() for r in querier.get(payload=b"ping") if r.ok is not None]
            ok += replies == [b"ping"]
    else:
        room = threading.Semaphore(window)
        done = threading.Semaphore(0)
        lock = threading.Lock()

        def on_reply(reply):
            nonlocal ok
            if reply.ok is not None and reply.ok.payload.to_bytes() == b"ping":
                with lock:
                    ok += 1

        def on_end():
            room.release()
            done.release()

        for _ in range(n):
            room.acquire()
            querier.get(payload=b"ping", handler=zenoh.handlers.Callback(on_reply, on_end))
        for _ in range(n):
            done.acquire()
    rate = n / (time.perf_counter() - start)
    querier.undeclare()
    queryable.undeclare()
    return rate, ok


def zenoh_queries_off_thread(a, b, key, n):
    """Queries taken from the queryable's own channel and answered by a Python
    thread, one at a time: the hand-off our Queryable and Callable make so
    that a handler never holds zenoh's receive thread."""
    queryable = a.declare_queryable(key)

    def serve():
        for _ in range(n):
            query = queryable.recv()
            query.reply(key, query.payload.to_bytes())
            query.drop()

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    querier = b.declare_querier(key, consolidation=zenoh.ConsolidationMode.NONE)
    wait_matching(querier)
    ok = 0
    start = time.perf_counter()
    for _ in range(n):
        replies = [r.ok.payload.to_bytes() for r in querier.get(payload=b"ping") if r.ok is not None]
        ok += replies == [b"ping"]
    rate = n / (time.perf_counter() - start)
    server.join(10)
    querier.undeclare()
    if not server.is_alive():
        queryable.undeclare()
    return rate, ok


async def zenoh_queries_awaited(a, b, key, n):
    """Queries sent one at a time from a coroutine, each reply awaited through
    the event loop (the querier's callbacks complete a future from zenoh's
    thread): what an asyncio program pays on top of a blocking get."""
    def handler(query):
        query.reply(key, query.payload.to_bytes())

    loop = asyncio.get_running_loop()
    queryable = a.declare_queryable(key, handler)
    querier = b.declare_querier(key, consolidation=zenoh.ConsolidationMode.NONE)
    wait_matching(querier)
    ok = 0
    start = time.perf_counter()
    for _ in range(n):
        future = loop.create_future()
        got = []

        def on_reply(reply, got=got):
            if reply.ok is not None:
                got.append(reply.ok.payload.to_bytes())

        def on_end(future=future, got=got):
            loop.call_soon_threadsafe(future.set_result, got)

        querier.get(payload=b"ping", handler=zenoh.handlers.Callback(on_reply, on_end))
        ok += await asyncio.wait_for(future, 10) == [b"ping"]
    rate = n / (time.perf_counter() - start)
    querier.undeclare()
    queryable.undeclare()
    return rate, ok


# ------------------------------------------------------------------- run

def best(results):
    """The round with the highest rate."""
    return max(results, key=lambda r: r[0])


async def main(messages, queries, rounds):
    a, b = await tvko_pair()
    za, zb = zenoh_pair()
    # Our sessions keep the layer's shared memory off: payloads travel over tcp.
    na, nb = zenoh_pair(shared_memory=False)
    rows = []
    cpu_row = None
    for name, payload in (("16 B", "x" * 16), ("64 KiB", "y" * 65536)):
        n = messages if name == "16 B" else max(messages // 10, 100)
        # References doing the same work as ours (eclipse-zenoh's callback in
        # the row above runs on its receive thread and never reads the
        # payload), measured once and shown under both windows.
        same = []
        for window in (1, WINDOW):
            label = f"pub->sub {name}, " + ("one at a time" if window == 1 else f"{window} in flight")
            ours = best([await tvko_pubsub(a, b, f"bench/tvko/{name}/{window}/{r}", payload, n, window)
                         for r in range(rounds)])
            ref = best([zenoh_pubsub(za, zb, f"bench/zenoh/{name}/{window}/{r}", payload, n)
                        for r in range(rounds)])
            rows.append((label + " (msg/s)", ours[0], ref[0], f"delivered {ours[1]}/{n} vs {ref[1]}/{n}"))
            if window == 1:
                read = best([zenoh_pubsub(za, zb, f"bench/zenoh/{name}/read/{r}", payload, n, read=True)
                             for r in range(rounds)])
                same.append(("  same, reading each payload as str", read))
                off = best([zenoh_pubsub_off_thread(za, zb, f"bench/zenoh/{name}/off/{r}", payload, n)
                            for r in range(rounds)])
                same.append(("  same, reading as str on a Python thread", off))
                if name == "64 KiB":
                    tcp = best([zenoh_pubsub_off_thread(na, nb, f"bench/zenoh/{name}/tcp/{r}", payload, n)
                                for r in range(rounds)])
                    same.append(("  same, without shared memory (as ours)", tcp))
                if name == "16 B":
                    cpu_row = ("CPU per 16 B message (us)", ours[2] * 1e6, ref[2] * 1e6, "lower is better")
            for same_label, other in same:
                rows.append((same_label, ours[0], other[0], f"delivered {ours[1]}/{n} vs {other[1]}/{n}"))
    for window in (1, WINDOW):
        label = "query round trips, " + ("one at a time" if window == 1 else f"{window} in flight")
        ours = best([await tvko_queries(a, b, f"bench/tvko/query/{window}/{r}", queries, window)
                     for r in range(rounds)])
        ref = best([zenoh_queries(za, zb, f"bench/zenoh/query/{window}/{r}", queries, window)
                    for r in range(rounds)])
        rows.append((label + " (/s)", ours[0], ref[0], f"answered {ours[1]}/{queries} vs {ref[1]}/{queries}"))
        if window == 1:
            # Our handler runs off zenoh's receive thread and each reply is
            # awaited in asyncio; eclipse-zenoh's row above does neither.
            off = best([zenoh_queries_off_thread(za, zb, f"bench/zenoh/query/off/{r}", queries)
                        for r in range(rounds)])
            awaited = best([await zenoh_queries_awaited(za, zb, f"bench/zenoh/query/awaited/{r}", queries)
                            for r in range(rounds)])
            same = [("  same, answering on a Python thread", off), ("  same, each reply awaited in asyncio", awaited)]
            for same_label, other in same:
                rows.append((same_label, ours[0], other[0], f"answered {ours[1]}/{queries} vs {other[1]}/{queries}"))
    ours = best([await tvko_calls(a, b, f"bench/tvko/call/{r}", queries) for r in range(rounds)])
    ref = best([zenoh_queries(za, zb, f"bench/zenoh/call/{r}", queries, 1) for r in range(rounds)])
    rows.append(("Caller/Callable vs querier, one at a time (/s)", ours[0], ref[0],
                 f"answered {ours[1]}/{queries} vs {ref[1]}/{queries}"))
    for same_label, other in same:
        rows.append((same_label, ours[0], other[0], f"answered {ours[1]}/{queries} vs {other[1]}/{queries}"))
    rows.append(cpu_row)
    for session in (za, zb, na, nb):
        session.close()
    print(f"{'figure':48} {'tvko_native':>12} {'eclipse-zenoh':>14} {'ratio':>7}")
    for label, ours, ref, note in rows:
        ratio = ours / ref if ref else float("nan")
        print(f"{label:48} {ours:12.1f} {ref:14.1f} {ratio:7.2f}  ({note})")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=20000)
    parser.add_argument("--queries", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    asyncio.run(main(args.messages, args.queries, args.rounds))
