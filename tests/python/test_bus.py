"""BusConfig, Bus, Publisher and Subscriber between two of our sessions on
loopback."""
import asyncio
import gc
import inspect
import json
import random
import socket
import sys
import threading
import time
import weakref

import pytest

import tvko_native
from bus_support import bus_pair, endpoint, free_port, loopback_bus, subscribed, sync_subscriber, unique_key
from support import (busy_neighbour, check_exported, check_final, check_surface, delivery_pending, log_lines, methods,
                     poll_until, run_child, wait_until)
from tvko_native import Bus, BusConfig, Callable, Caller, Publisher, Query, Queryable, QueryStreamIterator
from tvko_native import StreamSender, Subscriber

BUS_CLASSES = [
    "BusConfig", "Bus", "Publisher", "Subscriber", "Query", "Queryable", "QueryStreamIterator", "StreamSender",
    "Caller", "Callable",
]


def test_registered_in_order_after_config_loader():
    assert tvko_native.__all__[: len(BUS_CLASSES) + 1] == ["ConfigLoader"] + BUS_CLASSES
    check_exported(*BUS_CLASSES, "McpClient")


SIGNATURES = {
    Bus: {"create": "($cls, config=None)", "publish_text": "($self, topic, payload)",
          "publish_json": "($self, topic, data)"},
    Publisher: {"create": "($cls, bus, topic)", "topic": "($self)", "publish_text": "($self, payload)",
                "publish_json": "($self, data)"},
    Subscriber: {"create": "($cls, bus, topic)", "recv": "($self)", "recv_with_timeout_ms": "($self, timeout_ms)",
                 "recv_json_with_timeout_ms": "($self, timeout_ms)", "run": "($self, callback)",
                 "run_json": "($self, callback)"},
    Query: {"create": "($cls, bus, topic)", "topic": "($self)", "query_text": "($self, payload)",
            "query_text_timeout_ms": "($self, payload, timeout_ms)", "stream_text": "($self, payload)"},
    Queryable: {"create": "($cls, bus, topic, handler=None)", "start": "($self)", "run": "($self, handler)",
                "run_json": "($self, handler)", "run_stream": "($self, handler)"},
    StreamSender: {"send": "($self, chunk)", "close": "($self)"},
    Caller: {"create": "($cls, bus, name)", "call_text": "($self, payload)"},
    Callable: {"create": "($cls, bus, uri, handler=None)", "start": "($self)", "is_started": "($self)",
               "run": "($self, handler)", "run_json": "($self, handler)"},
}


def test_class_surface():
    # BusConfig's docstring is its text signature alone.
    rows = [(BusConfig, "(mode=..., connect=None, listen=None, peer=None)", "")]
    for cls, signatures in SIGNATURES.items():
        rows += [(fn, sig, "") for fn, sig, _ in methods(cls, signatures)]
    check_surface(rows)
    assert QueryStreamIterator.__doc__ == "Async iterator that yields query results one at a time."
    assert StreamSender.__doc__ == (
        "Python-exposed sender for streaming query replies.\n"
        "Python handlers call `sender.send(chunk)` to push replies."
    )
    classes = [Bus, Publisher, Subscriber, Query, Queryable, QueryStreamIterator, StreamSender, Caller, Callable]
    check_final(*classes)
    assert not any(cls.__doc__ for cls in classes if cls not in (QueryStreamIterator, StreamSender))
    assert str(inspect.signature(Bus.create)) == "(config=None)"


def test_bus_config_values_and_types():
    c = BusConfig()
    assert (c.mode, c.connect, c.listen, c.peer) == ("peer", None, None, None)
    c = BusConfig("router", ("a", "b"), [], "p")
    assert (c.mode, c.connect, c.listen, c.peer) == ("router", ["a", "b"], [], "p")
    c.connect.append("x")  # a copy
    assert c.connect == ["a", "b"]
    c.connect, c.listen, c.peer, c.mode = None, ("l",), None, ""
    assert (c.mode, c.connect, c.listen, c.peer) == ("", None, ["l"], None)
    bad = [
        ({"mode": None}, "argument 'mode': 'NoneType' object is not an instance of 'str'"),
        ({"connect": "tcp/x"}, "argument 'connect': Can't extract `str` to `Vec`"),
        ({"listen": 5}, "argument 'listen': 'int' object cannot be converted to 'Sequence'"),
        ({"connect": ["a", 1]}, "argument 'connect': 'int' object is not an instance of 'str'"),
        ({"peer": 1}, "argument 'peer': 'int' object is not an instance of 'str'"),
        ({"mode": 1, "peer": 1}, "argument 'mode': 'int' object is not an instance of 'str'"),
    ]
    for kwargs, text in bad:
        with pytest.raises(TypeError) as e:
            BusConfig(**kwargs)
        assert str(e.value) == text
        prop = next(iter(kwargs))
        with pytest.raises(TypeError, match=f"argument '{prop}'"):
            setattr(c, prop, kwargs[prop])
    assert (c.mode, c.connect, c.listen, c.peer) == ("", None, ["l"], None)
    for prop in ("mode", "connect", "listen", "peer"):
        with pytest.raises(AttributeError, match="property has no deleter"):
            delattr(c, prop)
    with pytest.raises(AttributeError):
        c.other = 1


def test_arguments_are_converted_before_the_loop_is_looked_up():
    # No running loop: argument errors come first, then the loop lookup's.
    with pytest.raises(TypeError, match="argument 'config': 'str' object cannot be converted to 'BusConfig'"):
        Bus.create("peer")
    with pytest.raises(RuntimeError, match="no running event loop"):
        Bus.create(BusConfig())
    with pytest.raises(TypeError, match="argument 'bus': 'NoneType' object cannot be converted to 'Bus'"):
        Publisher.create(None, "t")
    with pytest.raises(TypeError, match="argument 'bus'"):
        Subscriber.create(BusConfig(), 1)
    with pytest.raises(TypeError, match="argument 'bus'"):
        Queryable.create(topic=1, bus=None)
    with pytest.raises(TypeError, match=r"create\(\) missing 1 required positional argument: 'name'"):
        Caller.create(None)


async def test_publish_checks_at_the_call():
    a, b, _ = await bus_pair()
    cases = [
        (float("nan"), ValueError, "Float must be a finite number for JSON conversion"),
        ({"x": [1, float("inf")]}, ValueError, "Float must be a finite number for JSON conversion"),
        ({1, 2}, ValueError, "Unsupported Python value for JSON conversion: 'set'"),
        (2**63, OverflowError, "too big"),
        ({1: 2}, TypeError, "'int' object is not an instance of 'str'"),
    ]
    pub = await Publisher.create(a, "x")
    for data, exc, text in cases:
        with pytest.raises(exc, match=text):
            a.publish_json("x", data)
        with pytest.raises(exc, match=text):
            pub.publish_json(data)
    with pytest.raises(TypeError, match="argument 'topic'"):
        Queryable.create(a, 1)
    with pytest.raises(TypeError, match="argument 'topic'"):
        a.publish_text(1, 2)
    with pytest.raises(TypeError, match="argument 'payload'"):
        a.publish_text("t", b"x")
    for topic in ("", "a//b"):
        with pytest.raises(RuntimeError, match="^Session error: "):
            await a.publish_text(topic, "x")
    bad = await Publisher.create(a, "a//b")
    assert bad.topic() == "a//b"
    with pytest.raises(RuntimeError, match="^Session error: "):
        await bad.publish_text("x")
    with pytest.raises(RuntimeError, match="^Subscriber error: "):
        await Subscriber.create(a, "a//b")


async def test_publish_and_receive_between_sessions():
    a, sub, pub = await subscribed("pubsub")
    key = pub.topic()
    await pub.publish_text("héllo")
    await a.publish_json(key, {"b": 1, "a": [True, None]})
    await pub.publish_json([])
    await pub.publish_text("")
    await a.publish_text(key, "x" * 65536)
    assert await sub.recv() == "héllo"
    assert await sub.recv_with_timeout_ms(5000) == '{"a":[true,null],"b":1}'
    assert await sub.recv_json_with_timeout_ms(5000) == []
    assert await sub.recv_with_timeout_ms(5000) == ""
    assert await sub.recv_with_timeout_ms(5000) == "x" * 65536
    assert await sub.recv_with_timeout_ms(0) is None
    assert await sub.recv_json_with_timeout_ms(True) is None
    with pytest.raises(OverflowError):
        sub.recv_with_timeout_ms(-1)
    with pytest.raises(OverflowError):
        sub.recv_with_timeout_ms(2**64)
    with pytest.raises(TypeError, match="argument 'timeout_ms': 'float' object cannot be interpreted as an integer"):
        sub.recv_json_with_timeout_ms(1.5)
    # A zero time-out takes what is queued and never waits.
    await pub.publish_text("queued")
    polled = await poll_until(lambda: sub.recv_with_timeout_ms(0))
    assert polled[-1] == "queued" and set(polled[:-1]) <= {None}
    # A text that is not JSON is consumed with the reader's error.
    await pub.publish_text("abc")
    await pub.publish_json({"k": 2**62, "f": 1.5, "s": "é"})
    with pytest.raises(RuntimeError, match="line 1 column 1"):
        await sub.recv_json_with_timeout_ms(5000)
    assert await sub.recv_json_with_timeout_ms(5000) == {"f": 1.5, "k": 2**62, "s": "é"}


async def test_run_hands_messages_until_the_callback_raises():
    a, sub, pub = await subscribed("run")
    for i in range(4):
        await pub.publish_text(str(i))
    seen = []

    def callback(text):
        seen.append(text)
        if len(seen) == 3:
            raise ValueError("third")

    with pytest.raises(ValueError, match="^third$"):
        await asyncio.wait_for(sub.run(callback), 10)
    assert seen == ["0", "1", "2"]
    assert await sub.recv_with_timeout_ms(5000) == "3"

    # A JSON loop converts first.
    await pub.publish_json({"n": 1})
    await pub.publish_text("not json")
    values = []
    with pytest.raises(RuntimeError, match="line 1 column"):
        await asyncio.wait_for(sub.run_json(values.append), 10)
    assert values == [{"n": 1}]
    await pub.publish_text("x")
    with pytest.raises(TypeError, match="not callable"):
        await asyncio.wait_for(sub.run(None), 10)

    def stop(text):
        raise StopIteration

    # A future cannot carry StopIteration: the awaitable ends with the refusal.
    await pub.publish_text("y")
    with pytest.raises(TypeError, match="StopIteration"):
        await asyncio.wait_for(sub.run(stop), 10)


class Stop(Exception):
    pass


@pytest.mark.parametrize("method", ["run", "run_json"])
@pytest.mark.parametrize("kind", ["sync", "async"])
async def test_run_hands_each_message_once_the_last_ones_awaitable_ended(method, kind):
    # An awaitable the callback returns runs to its end before the next
    # message comes; the one that raises ends the loop with its exception,
    # and the next receive gets the message after it.
    a, sub, pub = await subscribed(f"awaits-{method}-{kind}")
    n, stop_at = 200, 150
    for i in range(n):
        await pub.publish_json({"n": i})
    events = []

    def begin(i):
        events.append(("start", i))
        if i == stop_at:
            raise Stop(i)

    def callback(value):
        i = (json.loads(value) if method == "run" else value)["n"]
        if kind == "sync":
            begin(i)
            events.append(("end", i))
            return None

        async def body():
            begin(i)
            await asyncio.sleep(0.002 if i % 10 == 0 else 0)
            assert asyncio.get_running_loop() is not main_loop
            events.append(("end", i))

        return body()

    main_loop = asyncio.get_running_loop()
    with pytest.raises(Stop) as info:
        await asyncio.wait_for(getattr(sub, method)(callback), 30)
    assert info.value.args == (stop_at,)
    expected = [(e, i) for i in range(stop_at) for e in ("start", "end")] + [("start", stop_at)]
    assert events == expected
    assert await sub.recv_json_with_timeout_ms(5000) == {"n": stop_at + 1}


async def test_receivers_share_the_lock_and_cancellation_loses_nothing():
    a, sub, pub = await subscribed("lock")

    # A cancelled pending recv releases the lock and takes no message.
    pending = asyncio.ensure_future(sub.recv())
    await asyncio.sleep(0)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    await pub.publish_text("kept")
    assert await asyncio.wait_for(sub.recv(), 5) == "kept"

    # A recv cancelled after it took its message (its delivery held up by a
    # blocked loop) hands the message to the next recv.
    pending = sub.recv()
    pub.publish_text("taken")  # sent at the call
    assert delivery_pending()
    assert pending.cancel()
    assert await asyncio.wait_for(sub.recv(), 5) == "taken"

    # Pending receives get messages in the order they were called.
    waiting = [asyncio.ensure_future(sub.recv()) for _ in range(3)]
    for text in ("1", "2", "3"):
        await pub.publish_text(text)
    assert await asyncio.wait_for(asyncio.gather(*waiting), 5) == ["1", "2", "3"]

    # While run holds the lock, recv waits; cancelling run lets it through.
    seen = []
    loop_task = asyncio.ensure_future(sub.run(seen.append))
    await pub.publish_text("to-run")
    assert await wait_until(lambda: seen)
    waiting = asyncio.ensure_future(sub.recv_with_timeout_ms(0))
    await pub.publish_text("to-run-too")
    assert await wait_until(lambda: len(seen) == 2)
    assert seen == ["to-run", "to-run-too"]
    assert not waiting.done()
    loop_task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await loop_task
    assert await asyncio.wait_for(waiting, 5) is None



@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize("stop", ["raise", "cancel"])
async def test_a_run_stopped_mid_stream_leaves_the_rest_to_the_next_reader(stop, kind):
    # Messages the run had taken ahead of its callback go back, in order; an
    # async callback is cancelled at its await.
    a, sub, pub = await subscribed(f"stop-{stop}-{kind}")
    n = 1000
    for i in range(n):
        await pub.publish_text(str(i))
    loop = asyncio.get_running_loop()
    seen = []

    def take(text):
        seen.append(int(text))
        if len(seen) == 300:
            if stop == "raise":
                raise ValueError("stop")
            loop.call_soon_threadsafe(task.cancel)
        return len(seen) >= 300

    def callback(text):
        if take(text):
            time.sleep(0.001)  # a slow reader: the cancellation comes mid-batch

    async def async_callback(text):
        if take(text):
            await asyncio.sleep(0.001)

    task = asyncio.ensure_future(sub.run(callback if kind == "sync" else async_callback))
    with pytest.raises(ValueError if stop == "raise" else asyncio.CancelledError):
        await asyncio.wait_for(asyncio.shield(task), 30)
    rest = []
    while len(seen) + len(rest) < n:
        text = await sub.recv_with_timeout_ms(5000)
        if text is None:
            break
        rest.append(int(text))
    assert seen + rest == list(range(n))


@pytest.fixture(scope="module")
def neighbour():
    """Hundreds of threads of another process that spin and sleep, beside the
    tests of a cancel racing a message."""
    with busy_neighbour():
        yield


async def next_of(sub, seen, message, timeout=30.0):
    """Where `message` went: "next" when the next receive got it, "run" when
    the loop's callback did (`seen`); None when neither within `timeout`.
    A receive takes the lock only once the loop has ended."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = await sub.recv_json_with_timeout_ms(50)
        if got is not None:
            assert got == message
            return "next"
        if message in seen:
            return "run"
    return None


@pytest.mark.parametrize("method", ["run", "run_json"])
async def test_a_cancelled_run_loses_no_message(neighbour, method):
    # The loop has handed its first message and waits for more; it is
    # cancelled, and a message published after its awaitable ended goes to
    # the loop (the cancel had not reached it yet) or to the next reader,
    # exactly once, whichever await of the loop the cancel meets.
    a, sub, pub = await subscribed(f"cancel-{method}")
    outcomes = {"next": 0, "run": 0, None: 0}
    for i in range(60):
        seen = []
        await pub.publish_json({"first": i})
        decode = json.loads if method == "run" else (lambda v: v)
        task = asyncio.ensure_future(getattr(sub, method)(lambda v: seen.append(decode(v))))
        if not await wait_until(lambda: seen):
            state = task.done() and (task.cancelled() or task.exception() or task.result())
            task.cancel()
            left = await sub.recv_json_with_timeout_ms(1000)
            raise AssertionError(f"round {i}: the first message never came ({outcomes}); run {state!r}; queued {left!r}")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await pub.publish_json({"after": i})
        went = await next_of(sub, seen, {"after": i})
        outcomes[went] += 1
        assert went is not None, f"round {i}: the message was lost ({outcomes})"
        assert seen.count({"after": i}) == (went == "run")


@pytest.mark.parametrize("method", ["recv", "recv_with_timeout_ms", "recv_json_with_timeout_ms"])
async def test_a_receive_cancelled_as_its_message_comes_loses_nothing(neighbour, method):
    # The cancel lands before the message, while it is delivered, or after:
    # the message is the cancelled receive's result or the next one's, once.
    a, sub, pub = await subscribed(f"cancel-{method}")
    args = () if method == "recv" else (10000,)
    for i in range(300):
        pending = getattr(sub, method)(*args)
        await pub.publish_text(json.dumps({"n": i}))
        await asyncio.sleep(random.random() / 1000)
        if pending.cancel():
            got = await sub.recv_with_timeout_ms(5000)
        else:
            got = pending.result()
        if method == "recv_json_with_timeout_ms" and not pending.cancelled():
            got = json.dumps(got)
        assert got == json.dumps({"n": i}), f"round {i}"
    assert await sub.recv_with_timeout_ms(100) is None


def test_publishing_keeps_no_finished_loop_alive():
    async def main():
        bus = await loopback_bus()
        pub = await Publisher.create(bus, unique_key("loop"))
        assert await asyncio.gather(*(pub.publish_text("x") for _ in range(3))) == [None] * 3
        return weakref.ref(asyncio.get_running_loop())

    finished = asyncio.run(main())
    gc.collect()
    assert finished() is None


async def test_one_bus_serves_loops_in_two_threads():
    # Each thread's loop subscribes through the same receiving session and
    # publishes through the same sending session, at the same time.
    b, a, _ = await bus_pair()  # `a` connects: see sync_subscriber
    keys = [unique_key(f"thread-{i}") for i in range(2)]
    barrier = threading.Barrier(2, timeout=30)

    def work(key):
        async def main():
            sub = await Subscriber.create(b, key)
            await sync_subscriber(a, sub, key)
            await asyncio.to_thread(barrier.wait)
            pub = await Publisher.create(a, key)
            for i in range(30):
                await (pub.publish_text(str(i)) if i % 2 else a.publish_text(key, str(i)))
            return [await sub.recv_with_timeout_ms(10_000) for _ in range(30)]

        # Bounded on the thread's own loop: completions handed to another
        # thread's loop would leave this one waiting for ever.
        return asyncio.run(asyncio.wait_for(main(), 60))

    got = await asyncio.wait_for(asyncio.gather(*(asyncio.to_thread(work, k) for k in keys)), 120)
    assert got == [[str(i) for i in range(30)]] * 2


@pytest.mark.parametrize("n, window, reader_delay", [(300, 1, 0.0), (300, 64, 0.0), (900, 64, 1.0)])
async def test_large_messages_all_arrive_in_order(n, window, reader_delay):
    # None lost, also far past the 256 a subscriber queues while its reader is
    # late (within the 64 MiB it keeps for a late reader).
    a, sub, pub = await subscribed("large")
    got = []

    async def read():
        await asyncio.sleep(reader_delay)
        while len(got) < n:
            text = await sub.recv_with_timeout_ms(5000)
            if text is None:
                return
            got.append(int(text[:6]))
            assert len(text) == 65536

    reader = asyncio.ensure_future(read())
    for start in range(0, n, window):
        await asyncio.wait_for(asyncio.gather(
            *(pub.publish_text(f"{i:06d}" + "y" * 65530) for i in range(start, min(n, start + window)))), 30)
    await asyncio.wait_for(reader, 60)
    # Publishes in flight together have no order among themselves.
    assert (got if window == 1 else sorted(got)) == list(range(n))


# Lengths on both sides of where a payload stops being copied on the calling
# thread, and some that alone fill much of what may wait for the layer.
MIXED_LENGTHS = [1, 120, 4000, 4086, 4090, 4100, 70000, 3, 900_000, 16, 4095, 65536]


async def test_publishes_of_mixed_sizes_arrive_in_call_order_as_sent():
    # Made one after another without awaiting, through a Publisher and the Bus
    # of one session, small and large (some not ASCII): each arrives whole, in
    # the order of the calls.
    b, a, _ = await bus_pair()  # `a` connects: see sync_subscriber
    key = unique_key("mixed")
    sub = await Subscriber.create(b, key)
    await sync_subscriber(a, sub, key)
    pub = await Publisher.create(a, key)
    texts = []
    for i in range(60):
        length = MIXED_LENGTHS[i % len(MIXED_LENGTHS)]
        fill = "é" if i % 5 == 2 else chr(ord("a") + i % 26)
        texts.append((f"{i:04d}" + fill * length)[: max(length, 4)])
    sent = []
    for i, text in enumerate(texts):
        if i % 3 == 1:
            sent.append(a.publish_text(key, text))
        else:
            sent.append(pub.publish_text(text))
    await asyncio.wait_for(asyncio.gather(*sent), 60)
    got = []
    while len(got) < len(texts):
        text = await sub.recv_with_timeout_ms(10_000)
        if text is None:
            break
        got.append(text)
    assert [t[:4] for t in got] == [t[:4] for t in texts]
    assert got == texts


def _keep_all(text, kept):
    kept.append(text)


def _hash_and_drop(text, kept):
    # The hash cached on the str must be the hash of its text.
    kept.append(hash(text) == hash((text + "!")[:-1]))


def _intern_and_drop(text, kept):
    sys.intern(text)
    _hash_and_drop(text, kept)


def _drop(text, kept):
    kept.append(True)


@pytest.mark.parametrize("use", [_keep_all, _hash_and_drop, _intern_and_drop, _drop])
async def test_run_hands_each_large_text_as_sent(use):
    # Large texts of one length in bytes, each unlike the last (some not
    # ASCII), queued before the run and sent while it runs: every str the
    # callback got reads as sent, also after the callback kept, hashed or
    # interned the ones before it.
    a, sub, pub = await subscribed("large-run")
    n = 120
    texts = [f"{i:06d}" + ("é" * 32765 if i % 7 == 3 else chr(ord("a") + i % 26) * 65530) for i in range(n)]
    for text in texts[: n // 2]:
        await pub.publish_text(text)
    order, kept = [], []

    def callback(text):
        order.append(int(text[:6]) if text == texts[int(text[:6])] else -1)
        use(text, kept)
        if len(order) == n:
            raise StopAsyncIteration

    run = asyncio.ensure_future(sub.run(callback))
    for text in texts[n // 2:]:
        await pub.publish_text(text)
    with pytest.raises(StopAsyncIteration):
        await asyncio.wait_for(run, 30)
    assert order == list(range(n))
    if use is _keep_all:
        assert kept == texts
    else:
        assert kept == [True] * n


async def test_create_reads_the_bus_keys_from_configuration(home, tmp_path):
    port = free_port()
    conf = home / ".vko" / "conf"
    conf.mkdir(parents=True)
    # A single string for connect is ignored; the listen list is used.
    (conf / "bus.json").write_text(
        json.dumps({"bus": {"mode": 7, "listen": [endpoint(port)], "connect": endpoint(1), "peer": None}})
    )
    a = await Bus.create()
    assert listening(port)
    b = await Bus.create(BusConfig(listen=[], connect=[endpoint(port)]))
    key = unique_key("conf")
    sub = await Subscriber.create(a, key)
    await sync_subscriber(b, sub, key)


async def test_changing_a_config_after_create_leaves_the_session():
    port = free_port()
    config = BusConfig(listen=[endpoint(port)], connect=[])
    assert not listening(port)
    a = await Bus.create(config)
    assert listening(port)
    config.listen = None
    config.mode = "Router"
    b = await Bus.create(BusConfig(listen=[], connect=[endpoint(port)]))
    key = unique_key("copy")
    sub = await Subscriber.create(a, key)
    await sync_subscriber(b, sub, key)


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


@pytest.mark.parametrize("endpoint_text, why", [
    ("tcp/127.0.0.1:notaport", "invalid port value"),
    ("tcp/127.0.0.1:99999", "invalid port value"),
    ("tcp/no-such-host.invalid:7447", "failed to lookup address information"),
])
async def test_a_refused_listen_endpoint_raises_panic_exception(endpoint_text, why):
    # Not an Exception: only `except BaseException` catches it, told by its name.
    with pytest.raises(BaseException) as e:
        await Bus.create(BusConfig(listen=[endpoint_text], connect=[]))
    assert type(e.value).__name__ == "PanicException" and not isinstance(e.value, Exception)
    assert type(e.value).__mro__[1:] == (BaseException, object)
    assert str(e.value).startswith("failed to open the bus session: ") and why in str(e.value)
    assert not hasattr(tvko_native, "PanicException")


async def test_endpoint_texts_cannot_rewrite_the_session_settings():
    # An endpoint carrying quotes stays one endpoint (which the layer
    # refuses): the text cannot add a listen list of its own.
    port = free_port()
    injected = f'x"], "listen": {{"endpoints": ["{endpoint(port)}"]}}, "connect": {{"endpoints": ["y'
    with pytest.raises(BaseException) as e:
        await Bus.create(BusConfig(connect=[injected]))
    assert type(e.value).__name__ == "PanicException"
    assert 'not supported for x"], "listen": ' in str(e.value)  # one endpoint, refused whole
    assert not listening(port)
    b = await Bus.create(BusConfig(listen=[endpoint(port)]))
    assert listening(port)


async def test_a_key_of_the_limit_works_and_one_byte_more_is_refused():
    from bus_support import until_answered

    b, a, _ = await bus_pair()  # `a` connects: see sync_subscriber
    limit = 16 * 1024
    base = unique_key("edge") + "/"
    key = base + "k" * (limit - len(base))
    assert len(key.encode()) == limit
    sub = await Subscriber.create(b, key)
    await sync_subscriber(a, sub, key)
    await (await Publisher.create(a, key)).publish_text("at the limit")
    assert await sub.recv_with_timeout_ms(10000) == "at the limit"
    served = await Queryable.create(a, key, str.upper)
    await served.start()
    assert await until_answered(await Query.create(b, key), "edge") == "EDGE"

    over = key + "k"
    publisher, query = await Publisher.create(b, over), await Query.create(b, over)
    for call in (lambda: Subscriber.create(b, over), lambda: Queryable.create(b, over),
                 lambda: b.publish_text(over, "x"), lambda: publisher.publish_text("x"),
                 lambda: query.query_text("x")):
        with pytest.raises(RuntimeError, match=f"of {limit + 1} bytes is longer than the limit of {limit} bytes"):
            await asyncio.wait_for(call(), 10)


BUS_FROM_FILES = """
import asyncio, tvko_native
tvko_native.init_tracing()
async def main():
    await tvko_native.Bus.create()
    print("created")
asyncio.run(main())
"""


@pytest.mark.parametrize("text, refused", [
    ("[bus]\nmode = 'router'\nconnect = ['x', 1]\n", False),  # not a list of texts: the default, no endpoint
    ("[bus]\nconnect = ['x']\n", True),  # an endpoint the layer refuses: its default configuration
])
def test_bus_settings_that_cannot_be_used_fall_back_to_defaults(tmp_path, text, refused):
    home, work = tmp_path / "home", tmp_path / "work"
    (home / ".vko" / "conf").mkdir(parents=True)
    (work / "vko" / "conf").mkdir(parents=True)
    (work / "vko" / "conf" / "x.toml").write_text(text)
    proc = run_child(BUS_FROM_FILES, home=home, cwd=work, env={"VKO_LOG": "warn"})
    assert proc.stdout.splitlines()[-1] == "created"
    lines = log_lines(home, "refused the session configuration")
    if refused:
        assert len(lines) == 1 and " WARN " in lines[0] and '"endpoints": ["x"]' in lines[0], lines
        assert lines[0].endswith("using its default configuration instead")
    else:
        assert lines == []


def test_a_broken_bus_file_is_reported_and_the_defaults_used(tmp_path):
    home = tmp_path / "home"
    (home / ".vko" / "conf").mkdir(parents=True)
    (home / ".vko" / "conf" / "bus.json").write_text("{broken")
    proc = run_child(BUS_FROM_FILES, home=home, env={"VKO_LOG": "warn"})
    assert proc.stdout.splitlines()[-1] == "created"
    bus_json = home / ".vko" / "conf" / "bus.json"
    assert f"Failed to parse config file '{bus_json}'" in proc.stderr + "\n".join(log_lines(home)), proc.stderr
    assert log_lines(home, "refused the session configuration") == []
