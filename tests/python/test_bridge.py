import asyncio
import contextvars
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import _tvko_testing as t


async def test_result_and_error_delivery():
    assert await t.echo_text("héllo") == "héllo"
    assert await t.noop() is None
    with pytest.raises(RuntimeError, match="^boom$") as info:
        await t.fail("boom")
    assert type(info.value) is RuntimeError


async def test_panic_is_a_dedicated_exception_type():
    with pytest.raises(BaseException) as info:
        await t.panic("it broke")
    assert type(info.value).__name__ == "PanicException"
    assert not isinstance(info.value, Exception)
    assert "it broke" in str(info.value)


async def test_cancelling_the_awaitable_stops_the_native_task():
    probe = t.Probe()
    fut = t.sleep(probe, 60_000, 1)
    for _ in range(200):
        if probe.started:
            break
        await asyncio.sleep(0.01)
    assert probe.started
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    for _ in range(200):
        if probe.cancelled:
            break
        await asyncio.sleep(0.01)
    assert probe.cancelled and not probe.finished


async def test_wait_for_timeout_cancels_native_task():
    probe = t.Probe()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(t.sleep(probe, 60_000, 1), 0.05)
    for _ in range(200):
        if probe.cancelled:
            break
        await asyncio.sleep(0.01)
    assert probe.cancelled


async def test_awaitable_is_bound_to_the_running_loop_and_context():
    var = contextvars.ContextVar("var", default="unset")
    var.set("caller")
    seen = []
    fut = t.echo_text("x")
    fut.add_done_callback(lambda _: seen.append((var.get(), threading.current_thread() is threading.main_thread())))
    await fut
    await asyncio.sleep(0)
    assert seen == [("caller", True)]
    assert asyncio.isfuture(fut)


async def test_many_concurrent_awaitables():
    probes = [t.Probe() for _ in range(500)]
    results = await asyncio.gather(*(t.sleep(p, 5, i) for i, p in enumerate(probes)))
    assert results == list(range(500))


def test_no_running_loop_raises_before_anything_starts():
    with pytest.raises(RuntimeError, match="no running event loop"):
        t.echo_text("x")


def test_interpreter_exit_with_tasks_in_flight():
    code = textwrap.dedent(
        """
        import asyncio, _tvko_testing as t
        async def main():
            probes = [t.Probe() for _ in range(50)]
            futs = [t.sleep(p, 20, i) for i, p in enumerate(probes)]
            await asyncio.sleep(0.01)
            # leave the loop with the tasks still running
        asyncio.run(main())
        print("done")
        """
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (os.environ.get("TVKO_TEST_EXT_DIR"), env.get("PYTHONPATH")) if p)
    for _ in range(5):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
        assert out.returncode == 0, out.stderr
        assert out.stdout == "done\n"
