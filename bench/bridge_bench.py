"""Round trip of a native no-op awaitable, beside asyncio.to_thread and asyncio.sleep(0).

Run after `scripts/build.sh --tests`:
    TVKO_TEST_EXT_DIR=~/.cache/tvko/build/testing python bench/bridge_bench.py
"""
import asyncio
import os
import sys
import time

sys.path.insert(0, os.environ.get("TVKO_TEST_EXT_DIR", ""))
import _tvko_testing as t  # noqa: E402

N = int(os.environ.get("BENCH_N", "20000"))


def noop():
    return None


async def measure(label, make):
    for _ in range(500):  # warm-up
        await make()
    start = time.perf_counter()
    for _ in range(N):
        await make()
    per_call = (time.perf_counter() - start) / N
    return label, per_call


async def main():
    results = [
        await measure("native no-op awaitable", t.noop),
        await measure("asyncio.to_thread(noop)", lambda: asyncio.to_thread(noop)),
        await measure("asyncio.sleep(0)", lambda: asyncio.sleep(0)),
    ]
    native = results[0][1]
    to_thread = results[1][1]
    for label, per_call in results:
        print(f"{label:28s} {per_call * 1e6:8.2f} us/call")
    ratio = native / to_thread
    print(f"native / to_thread = {ratio:.2f} (target <= 1.00): {'met' if ratio <= 1.0 else 'NOT met'}")


asyncio.run(main())
