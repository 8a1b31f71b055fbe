"""Round trip of a native no-op awaitable beside asyncio.to_thread of a no-op,
one at a time and 100 in flight; asyncio.sleep(0) and a ready awaitable as
floor lines.

Run after `scripts/build.sh --tests`, inside the test namespace:
    TVKO_TEST_EXT_DIR=$TVKO_BUILD/testing python bench/bridge_bench.py
"""
import asyncio
import os
import sys
import time

sys.path.insert(0, os.environ.get("TVKO_TEST_EXT_DIR", ""))
import _tvko_testing as t  # noqa: E402

N = int(os.environ.get("BENCH_N", "20000"))
IN_FLIGHT = 100
ROUNDS = 3


def noop():
    return None


async def sequential(make, n):
    for _ in range(min(n, 500)):  # warm-up
        await make()
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(n):
            await make()
        best = min(best, (time.perf_counter() - start) / n)
    return best


async def in_flight(make, n):
    batches = max(1, n // IN_FLIGHT)
    await asyncio.gather(*(make() for _ in range(IN_FLIGHT)))  # warm-up
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(batches):
            await asyncio.gather(*(make() for _ in range(IN_FLIGHT)))
        best = min(best, (time.perf_counter() - start) / (batches * IN_FLIGHT))
    return best


def verdict(ratio, target):
    return "met" if ratio <= target else "NOT met"


async def main():
    native = lambda: t.noop()  # noqa: E731
    to_thread = lambda: asyncio.to_thread(noop)  # noqa: E731
    seq_native = await sequential(native, N)
    seq_thread = await sequential(to_thread, N // 4)
    seq_sleep = await sequential(lambda: asyncio.sleep(0), N)
    seq_ready = await sequential(lambda: t.ready_text("x"), N)
    par_native = await in_flight(native, N)
    par_thread = await in_flight(to_thread, N // 4)

    print(f"{'':34s} {'sequential':>12s} {'100 in flight':>14s}   (us per call)")
    print(f"{'native no-op awaitable':34s} {seq_native * 1e6:12.2f} {par_native * 1e6:14.2f}")
    print(f"{'asyncio.to_thread(noop)':34s} {seq_thread * 1e6:12.2f} {par_thread * 1e6:14.2f}")
    print(f"{'asyncio.sleep(0) (floor)':34s} {seq_sleep * 1e6:12.2f}")
    print(f"{'ready native awaitable (floor)':34s} {seq_ready * 1e6:12.2f}")
    r1 = seq_native / seq_thread
    r2 = par_native / par_thread
    print(f"native / to_thread, sequential:    {r1:.2f} (target <= 0.50): {verdict(r1, 0.5)}")
    print(f"native / to_thread, 100 in flight: {r2:.2f} (target <= 0.50): {verdict(r2, 0.5)}")


asyncio.run(main())
