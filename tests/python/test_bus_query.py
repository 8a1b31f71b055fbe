"""Query, Queryable, StreamSender, Caller and Callable between two of our
sessions on loopback."""
import asyncio
import gc
import json
import threading

import pytest

import bus_support
from bus_support import bus_pair, until_answered, until_error_reply, unique_key
from support import log_lines, run_child
from tvko_native import Callable, Caller, Query, Queryable

NO_REPLIES = f"Query error: {bus_support.NO_REPLIES}"


async def no_reply(query, payload="x", timeout_ms=300):
    with pytest.raises(RuntimeError) as e:
        await query.query_text_timeout_ms(payload, timeout_ms)
    assert str(e.value) == NO_REPLIES


async def test_queryable_states_and_echo():
    a, b, _ = await bus_pair()
    key = unique_key("states")
    q = await Queryable.create(a, key)
    query = await Query.create(b, key)
    assert query.topic() == key
    await no_reply(query)  # declared, not serving
    await q.start()
    assert await until_answered(query, "echo me") == "echo me"
    assert await query.query_text("") == ""
    with pytest.raises(RuntimeError, match="^Not connected$"):
        await q.start()
    for run in (q.run, q.run_json, q.run_stream):
        with pytest.raises(RuntimeError, match="^Already started$"):
            await run(lambda *args: "other")
    assert await query.query_text_timeout_ms("still echo", 5000) == "still echo"
    with pytest.raises(RuntimeError, match="^Query error: "):
        await Queryable.create(a, "a//b")


async def test_query_errors():
    a, b, _ = await bus_pair()
    bad = await Query.create(b, "a//b")
    assert bad.topic() == "a//b"
    with pytest.raises(RuntimeError, match="^Session error: "):
        await bad.query_text("x")
    with pytest.raises(RuntimeError, match="^Session error: "):
        await bad.stream_text("x")
    query = await Query.create(b, unique_key("nobody"))
    await no_reply(query, timeout_ms=0)
    with pytest.raises(OverflowError):
        query.query_text_timeout_ms("x", -1)
    with pytest.raises(TypeError, match="argument 'timeout_ms'"):
        query.query_text_timeout_ms("x", 2.0)
    with pytest.raises(TypeError, match="argument 'payload'"):
        query.query_text_timeout_ms(None, "x")
    it = await query.stream_text("x")
    assert it.__aiter__() is it
    with pytest.raises(StopAsyncIteration, match="^Stream complete$"):
        await asyncio.wait_for(it.__anext__(), 15)
    with pytest.raises(StopAsyncIteration, match="^Stream exhausted$"):
        await it.__anext__()


async def test_text_and_json_handlers():
    a, b, _ = await bus_pair()

    async def coro(text):
        await asyncio.sleep(0.01)
        return text.upper()

    cases = [
        ("text sync", "run", lambda t: t + "!", "hi", "hi!"),
        ("text async", "run", coro, "hi", "HI"),
        ("json", "run_json", lambda v: {"b": [1, 2], "a": v}, '{"x": 1}', '{"a":{"x":1},"b":[1,2]}'),
        ("json none", "run_json", lambda v: None, "1", "null"),
        ("json async", "run_json", lambda v: coro("x"), "1", '"X"'),
    ]
    for name, method, handler, request, reply in cases:
        key = unique_key(name.replace(" ", "-"))
        q = await Queryable.create(a, key)
        await getattr(q, method)(handler)
        query = await Query.create(b, key)
        assert await until_answered(query, request) == reply, name

    # Failing handlers give only an error reply: the query sees no replies.
    failing = [
        ("run", lambda t: 42),
        ("run", lambda t: 1 / 0),
        ("run", None),
        ("run_json", lambda v: {1, 2}),
    ]
    for method, handler in failing:
        key = unique_key("fails")
        q = await Queryable.create(a, key)
        await getattr(q, method)(handler)
        query = await Query.create(b, key)
        assert "-byte payload and encoding" in await until_error_reply(query, "[1]")
        await no_reply(query, "[1]", 2000)


async def test_stream_handler():
    a, b, _ = await bus_pair()
    key = unique_key("stream")
    q = await Queryable.create(a, key, lambda t: "unused")
    threads = []

    def handler(request, sender):
        threads.append(threading.current_thread() is threading.main_thread())
        n, _, mode = request.partition(":")
        sender.close()
        for i in range(int(n)):
            sender.send(f"{request}-{i}")
        if mode == "raise":
            raise ValueError("boom")
        with pytest.raises(TypeError, match="argument 'chunk'"):
            sender.send(1)

    await q.run_stream(handler)
    query = await Query.create(b, key)

    async def collect(payload):
        got = []
        it = await query.stream_text(payload)
        try:
            async for chunk in it:
                got.append(chunk)
        except RuntimeError as e:
            got.append(e)
            with pytest.raises(StopAsyncIteration, match="Stream complete"):
                await it.__anext__()
        return got

    for _ in range(100):
        if await asyncio.wait_for(collect("1"), 15) == ["1-0"]:
            break
        await asyncio.sleep(0.05)
    assert await asyncio.wait_for(collect("3"), 15) == ["3-0", "3-1", "3-2"]
    assert await asyncio.wait_for(collect("0"), 15) == []
    # More chunks than the reply channel holds, within one handler call.
    assert await asyncio.wait_for(collect("40"), 20) == [f"40-{i}" for i in range(40)]
    got = await asyncio.wait_for(collect("2:raise"), 15)
    assert got[:2] == ["2:raise-0", "2:raise-1"]
    assert len(got) == 3 and isinstance(got[2], RuntimeError)
    assert str(got[2]).startswith("Query error: query returned an error with a ")
    assert not any(threads)


async def test_stream_sender_outside_the_runtime():
    a, b, _ = await bus_pair()
    key = unique_key("kept")
    q = await Queryable.create(a, key)
    kept = []
    await q.run_stream(lambda request, sender: kept.append(sender) or sender.send("first"))
    query = await Query.create(b, key)
    for _ in range(100):
        it = await query.stream_text("x")
        try:
            assert await asyncio.wait_for(it.__anext__(), 10) == "first"
            break
        except StopAsyncIteration:
            await asyncio.sleep(0.05)
    else:
        raise AssertionError("the stream handler never answered")
    sender = kept[0]
    with pytest.raises(BaseException) as e:
        sender.send("late")
    assert type(e.value).__name__ == "PanicException"
    kept.clear()
    del sender
    gc.collect()
    with pytest.raises(StopAsyncIteration, match="Stream complete"):
        await asyncio.wait_for(it.__anext__(), 10)


async def pause():
    await asyncio.sleep(0.001)


def handler_of(method, mode):
    """A handler for `method`, plain, async, or async and raising after it
    paused (a stream handler after it sent its chunks). The text handler
    upper-cases, the JSON one wraps, the stream one sends as many chunks as
    the request says, pausing before each when async."""
    if method == "run_stream":
        if mode == "sync":
            def stream(request, sender):
                for i in range(int(request)):
                    sender.send(f"{request}-{i}")
            return stream

        async def astream(request, sender):
            for i in range(int(request)):
                await pause()
                sender.send(f"{request}-{i}")
            if mode == "async raising":
                raise ValueError("boom")
        return astream

    answer = str.upper if method == "run" else (lambda value: {"got": value})
    if mode == "sync":
        return answer

    async def reply(request):
        await pause()
        if mode == "async raising":
            raise ValueError("boom")
        return answer(request)
    return reply


async def streamed(query, payload, tries=100):
    """The chunks of the first stream that brings any (the serving side's
    declaration has spread), then the error that ended it, if any."""
    for _ in range(tries):
        got = []
        try:
            async for chunk in await query.stream_text(payload):
                got.append(chunk)
        except RuntimeError as e:
            got.append(e)
        if got:
            return got
        await asyncio.sleep(0.05)
    raise AssertionError("no stream brought a reply")


# Every kind of handler that answers queries.
HANDLER_KINDS = [("Queryable", "run"), ("Queryable", "run_json"), ("Queryable", "run_stream"),
                 ("Callable", "run"), ("Callable", "run_json")]


@pytest.mark.parametrize("mode", ["sync", "async", "async raising"])
@pytest.mark.parametrize("kind,method", HANDLER_KINDS)
async def test_handlers_run_to_their_end_sync_or_async(kind, method, mode):
    # A coroutine a handler returns runs to its end before the query is
    # answered; its exception fails the query as a raising plain handler's does.
    a, b, _ = await bus_pair()
    key = unique_key(f"{kind}-{method}-{mode}".replace(" ", "-"))
    served = await (Queryable if kind == "Queryable" else Callable).create(a, key)
    await getattr(served, method)(handler_of(method, mode))
    query = await Query.create(b, key)

    if method == "run_stream":
        # More chunks than the reply channel holds, in the order sent.
        got = await asyncio.wait_for(streamed(query, "40"), 60)
        assert got[:40] == [f"40-{i}" for i in range(40)]
        if mode == "async raising":
            assert len(got) == 41 and isinstance(got[40], RuntimeError), got[40:]
            assert str(got[40]).startswith("Query error: query returned an error with a ")
        else:
            assert len(got) == 40, got[40:]
        # Every query runs the handler anew.
        again = await asyncio.wait_for(streamed(query, "2"), 30)
        assert again[:2] == ["2-0", "2-1"] and len(again) == len(got) - 38, again
        return

    request, reply = ("abc", "ABC") if method == "run" else ("[1]", '{"got":[1]}')
    if mode == "async raising":
        assert "-byte payload and encoding" in await until_error_reply(query, request)
        await no_reply(query, request, 2000)
        return
    assert await until_answered(query, request) == reply
    if kind == "Callable":
        assert await (await Caller.create(b, key)).call_text(request) == reply


async def test_releasing_a_queryable_stops_its_answers():
    a, b, _ = await bus_pair()
    key = unique_key("release")
    q = await Queryable.create(a, key)
    await q.start()
    query = await Query.create(b, key)
    assert await until_answered(query, "alive") == "alive"
    del q
    gc.collect()
    # Answers stop (bounded), and stay stopped.
    for _ in range(100):
        try:
            await query.query_text_timeout_ms("gone", 1000)
        except RuntimeError as e:
            assert str(e) == NO_REPLIES
            break
    else:
        raise AssertionError("the released queryable still answers")
    await no_reply(query, "gone", 1000)


async def test_a_released_queryable_sends_no_further_reply():
    a, b, _ = await bus_pair()
    key = unique_key("release-busy")
    started, resume = threading.Event(), threading.Event()

    def handler(text):
        if text == "hold":
            started.set()
            resume.wait(10)
        return "late:" + text

    q = await Queryable.create(a, key, handler)
    await q.start()
    query = await Query.create(b, key)
    assert await until_answered(query, "warm") == "late:warm"
    pending = asyncio.ensure_future(query.query_text_timeout_ms("hold", 3000))
    assert await asyncio.to_thread(started.wait, 10)
    # Released while its handler runs: the handler finishes, nothing is replied.
    del q
    gc.collect()
    resume.set()
    with pytest.raises(RuntimeError) as e:
        await pending
    assert str(e.value) == NO_REPLIES


async def test_a_cancelled_query_ignores_its_late_reply():
    a, b, _ = await bus_pair()
    key = unique_key("cancel-late")
    started, resume, replied = threading.Event(), threading.Event(), threading.Event()

    def handler(text):
        if text == "hold":
            started.set()
            resume.wait(10)
            replied.set()
        return "re:" + text

    q = await Queryable.create(a, key, handler)
    await q.start()
    query = await Query.create(b, key)
    assert await until_answered(query, "warm") == "re:warm"
    pending = query.query_text("hold")
    assert await asyncio.to_thread(started.wait, 10)
    assert pending.cancel()
    resume.set()
    assert await asyncio.to_thread(replied.wait, 10)
    # The reply and the end of the cancelled query reach a future that is
    # done: they change nothing, and the next queries are answered.
    assert await query.query_text("after") == "re:after"
    assert pending.cancelled()
    assert await asyncio.gather(*(query.query_text(str(i)) for i in range(5))) == [f"re:{i}" for i in range(5)]
    del q


async def test_two_queryables_answer_a_stream():
    a, b, _ = await bus_pair()
    key = unique_key("two")
    q1 = await Queryable.create(a, key, lambda t: "one")
    q2 = await Queryable.create(b, key, lambda t: "two")
    await q1.start()
    await q2.start()
    query = await Query.create(b, key)
    for _ in range(100):
        it = await query.stream_text("x")
        got = sorted([chunk async for chunk in it])
        if got == ["one", "two"]:
            break
        await asyncio.sleep(0.05)
    assert got == ["one", "two"]
    assert await query.query_text("x") in ("one", "two")


async def test_callable_states_and_calls():
    a, b, _ = await bus_pair()
    uri = unique_key("callable")
    c = await Callable.create(a, uri)
    caller = await Caller.create(b, uri)
    assert await c.is_started() is False
    with pytest.raises(RuntimeError) as e:
        await caller.call_text("before start")
    assert str(e.value) == NO_REPLIES
    await c.start()
    assert await c.is_started() is True
    with pytest.raises(RuntimeError, match="^Already started$"):
        await c.start()
    for run in (c.run, c.run_json):
        with pytest.raises(RuntimeError, match="^Already started$"):
            await run(str.upper)
    query = await Query.create(b, uri)
    assert await until_answered(query, "warm") == "warm"
    a1, a2 = await asyncio.gather(caller.call_text("one"), caller.call_text("two"))
    assert (a1, a2) == ("one", "two")

    bad = await Callable.create(a, "a//b", str.upper)
    with pytest.raises(RuntimeError, match="^Query error: "):
        await bad.start()
    with pytest.raises(RuntimeError, match="^Query error: "):
        await bad.run(str.upper)
    assert await bad.is_started() is False
    bad_caller = await Caller.create(b, "a//b")
    with pytest.raises(RuntimeError, match="^Session error: "):
        await bad_caller.call_text("x")

    def raises(text):
        raise KeyError(text)

    for run, handler, request, reply in [
        ("run_json", lambda v: {"z": v, "a": 0}, "[true]", '{"a":0,"z":[true]}'),
        ("run", str.upper, "abc", "ABC"),
        ("run", raises, "abc", None),
    ]:
        uri = unique_key("callable-run")
        c2 = await Callable.create(a, uri)
        await getattr(c2, run)(handler)
        assert await c2.is_started() is True
        query = await Query.create(b, uri)
        if reply is None:
            assert "-byte payload and encoding" in await until_error_reply(query, request)
            with pytest.raises(RuntimeError) as e:
                await (await Caller.create(b, uri)).call_text(request)
            assert str(e.value) == NO_REPLIES
        else:
            assert await until_answered(query, request) == reply
            assert await (await Caller.create(b, uri)).call_text(request) == reply


FAILING_STREAMS = """
import asyncio
import tvko_native
from bus_support import bus_pair, unique_key
from tvko_native import Query, Queryable

tvko_native.init_tracing()

def handler(request, sender):
    raise ValueError("handler went wrong")

async def main():
    a, b, _ = await bus_pair()
    key = unique_key("failing-stream")
    q = await Queryable.create(a, key, lambda t: "unused")
    await q.run_stream(handler)
    query = await Query.create(b, key)

    async def one():
        it = await query.stream_text("x")
        try:
            async for _ in it:
                pass
        except RuntimeError as e:
            return str(e).startswith("Query error: query returned an error with a ")
        return False

    while not await asyncio.wait_for(one(), 15):  # until the handler has run once
        await asyncio.sleep(0.05)
    for _ in range(3):
        assert all(await asyncio.wait_for(asyncio.gather(*(one() for _ in range(100))), 60))

asyncio.run(main())
"""


def test_failing_stream_handler_leaves_one_line_an_interval(tmp_path):
    # Every query of a peer runs the handler; its failures are summed.
    import re
    run_child(FAILING_STREAMS, home=tmp_path, env={"VKO_LOG": "warn"})
    lines = log_lines(tmp_path, "stream handler failed")
    assert all("ValueError: handler went wrong" in line for line in lines)
    counts = [int(m.group(1)) if (m := re.search(r"failed (\d+) times since the last line", line)) else 1
              for line in lines]
    assert sum(counts) == 301
    stamps = [line[:21] for line in lines[:-1]]  # the last may be written at exit
    assert len(set(stamps)) == len(stamps), stamps


OVER_LIMIT_REPLIES = """
import asyncio
import json
import tvko_native
from bus_support import bus_pair, until_answered, unique_key
from tvko_native import Callable, Caller, Query, Queryable

tvko_native.init_tracing()
OVER = "y" * (41 << 20)

async def main():
    a, b, _ = await bus_pair()
    served, asking = [], []
    for kind in (Queryable, Callable):
        key = unique_key("over-" + kind.__name__)
        s = await kind.create(a, key)
        await s.run(lambda text: OVER if text == "over" else text)
        served.append(s)
        query = await Query.create(b, key)
        await until_answered(query)
        asking += [query.query_text, (await Caller.create(b, key)).call_text]
    errors = []
    for ask in asking:
        try:
            await asyncio.wait_for(ask("over"), 60)
            errors.append(None)
        except RuntimeError as e:
            errors.append(str(e))
    print("errors:", json.dumps(errors))

asyncio.run(main())
"""


def test_a_reply_over_the_limit_fails_with_its_reason_on_both_sides(tmp_path):
    # Each handler's reply is 41 MiB, over the 40 MiB less 64 KiB a payload may
    # have: the querier hears why it gets none, and the serving side's log says
    # the same (one line a second per key, summing the rest).
    import re
    out = run_child(OVER_LIMIT_REPLIES, home=tmp_path, env={"VKO_LOG": "warn"}).stdout
    limit = (40 << 20) - (64 << 10)
    why = f"a payload of {(41 << 20) + 8} bytes is over the limit of {limit} bytes that the bus's peers take"
    # The console's log lines go to stdout too.
    (errors,) = [line[len("errors: "):] for line in out.splitlines() if line.startswith("errors: ")]
    assert json.loads(errors) == [f"Query error: Reply error: {why}"] * 4
    lines = log_lines(tmp_path, "not sent")
    assert lines and all("WARN" in line.upper() and why in line for line in lines), lines
    counts = [int(m.group(1)) if (m := re.search(r"(\d+) replies to queries on", line)) else 1 for line in lines]
    assert sum(counts) == 4, lines
