import asyncio
import contextvars
import threading

import pytest

import _tvko_testing as t
from support import delivery_pending, run_child, wait_until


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
    assert await wait_until(lambda: probe.started)
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    assert await wait_until(lambda: probe.cancelled)
    assert not probe.finished


async def test_wait_for_timeout_cancels_native_task():
    probe = t.Probe()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(t.sleep(probe, 60_000, 1), 0.05)
    assert await wait_until(lambda: probe.cancelled)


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
    code = """
        import asyncio, _tvko_testing as t
        async def main():
            probes = [t.Probe() for _ in range(50)]
            futs = [t.sleep(p, 20, i) for i, p in enumerate(probes)]
            await asyncio.sleep(0.01)
            # leave the loop with the tasks still running
        asyncio.run(main())
        print("done")
        """
    for _ in range(5):
        assert run_child(code).stdout == "done\n"


async def test_ready_awaitable_is_done_at_the_call():
    fut = t.ready_text("here")
    assert fut.done()
    assert await fut == "here"
    failed = t.ready_fail("nope")
    assert failed.done()
    with pytest.raises(RuntimeError, match="^nope$"):
        await failed


async def test_cancelled_future_is_left_alone_when_the_task_ends():
    # The task finishes while the loop is blocked; its future is cancelled
    # before the completion is drained. The delivery must not try to complete
    # it (asyncio would only report that to the loop's exception handler).
    loop = asyncio.get_running_loop()
    late = []

    class Watched(asyncio.Future):
        def set_result(self, result):
            if self.done():
                late.append(result)
            super().set_result(result)

        def set_exception(self, exception):
            if self.done():
                late.append(exception)
            super().set_exception(exception)

    loop.create_future = lambda: Watched(loop=loop)
    try:
        probe = t.Probe()
        fut = t.sleep(probe, 1, 1)
        assert type(fut) is Watched
        assert delivery_pending()
        assert probe.finished
        fut.cancel()
    finally:
        del loop.create_future
    assert await t.echo_text("after") == "after"  # drained after the earlier completion
    assert fut.cancelled()
    assert late == []


def _run_loop_in_thread(n, results, i):
    async def main():
        return await asyncio.gather(*(t.echo_text(f"{i}-{k}") for k in range(n)))

    results[i] = asyncio.run(main())


def test_loops_in_several_threads_and_loops_one_after_another():
    # Each loop gets its own completions; loops made and dropped in turn each work.
    for _ in range(3):
        results = {}
        threads = [threading.Thread(target=_run_loop_in_thread, args=(50, results, i)) for i in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(timeout=30)
        assert all(not th.is_alive() for th in threads)
        assert results == {i: [f"{i}-{k}" for k in range(50)] for i in range(4)}


def test_closed_loop_is_ignored():
    out = run_child(
        """
        import asyncio, gc, _tvko_testing as t
        loop = asyncio.new_event_loop()
        probes = [t.Probe() for _ in range(20)]
        async def start():
            return [t.sleep(p, 50, i) for i, p in enumerate(probes)]
        futs = loop.run_until_complete(start())
        loop.close()
        # the tasks end (cancelled with their loop, or done) and queue for a loop that is gone
        import time
        deadline = time.monotonic() + 30
        while not all(p.finished or p.cancelled for p in probes):
            assert time.monotonic() < deadline, "the tasks never ended"
            time.sleep(0.01)
        del futs, loop
        gc.collect()
        async def echo(x):
            return await t.echo_text(x)
        print(asyncio.run(echo("still fine")))
        """
    )
    assert out.stdout == "still fine\n"


def test_results_for_a_closed_loop_are_released_while_the_main_thread_waits():
    # Closing the loop cancels the runs; they complete with results holding
    # Python objects, for a queue nobody drains. Those objects are released
    # with the interpreter lock held, never by a worker, and without waiting
    # for the main thread to run Python code: here it waits in one C call.
    out = run_child(
        """
        import asyncio, threading, _tvko_testing as t
        released = []
        all_released = threading.Event()
        class Held:
            def __del__(self):
                with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
                    released.append(f.read().strip())
                if len(released) == 8:
                    all_released.set()
        loop = asyncio.new_event_loop()
        async def start():
            return [t.hold_past_cancel(Held(), 60_000) for _ in range(8)]
        futs = loop.run_until_complete(start())
        loop.close()
        print(all_released.wait(30), "tvko-worker" in released)
        """
    )
    assert out.stdout == "True False\n"


def test_forked_child_gets_a_working_runtime():
    out = run_child(
        """
        import asyncio, os, sys, _tvko_testing as t
        async def use():
            probes = [t.Probe() for _ in range(10)]
            pending = [t.sleep(p, 5000, i) for i, p in enumerate(probes)]  # in flight at the fork
            await asyncio.sleep(0.05)
            return await t.echo_text("parent"), pending
        loop = asyncio.new_event_loop()
        first, pending = loop.run_until_complete(use())
        pid = os.fork()
        if pid == 0:
            async def child():
                return await asyncio.wait_for(t.echo_text("child"), 10), await t.sleep(t.Probe(), 5, 7)
            print(asyncio.run(child()), flush=True)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        for f in pending:
            f.cancel()
        async def echo(x):
            return await t.echo_text(x)
        print(first, loop.run_until_complete(echo("parent again")), os.waitstatus_to_exitcode(status))
        """
    )
    assert out.stdout == "('child', 7)\nparent parent again 0\n"


def test_awaitable_after_the_exit_hook_fails_at_once():
    out = run_child(
        """
        import asyncio, atexit, _tvko_testing as t
        def late():
            async def main():
                try:
                    await t.echo_text("late")
                except RuntimeError as e:
                    print("refused:", e, flush=True)
            asyncio.run(main())
        atexit.register(late)  # runs after the module's own hook, registered later
        async def early():
            return await t.echo_text("early")
        print(asyncio.run(early()), flush=True)
        """
    )
    assert out.stdout == "early\nrefused: the interpreter is shutting down: no new native task can start\n"


def test_synchronous_calls_start_no_threads():
    out = run_child(
        """
        import os, tvko_native
        before = len(os.listdir("/proc/self/task"))
        client = tvko_native.McpClient.connect_http("http://127.0.0.1:9/mcp")
        print(len(os.listdir("/proc/self/task")) - before)
        """
    )
    assert out.stdout == "0\n"
