"""Receives that are left behind: a pending receive whose event loop ends, and
a receive whose awaitable is dropped without being awaited. Either gives its
place up and takes nothing; the message goes to the next receive."""
import asyncio

import pytest

from bus_support import subscribed
from support import delivery_pending

# Every wait below is bounded well above what a sound build needs.
BOUND = 30


def _leave_recv(sub, pub, kept):
    kept.append(sub.recv())


def _leave_dropped_recv(sub, pub, kept):
    sub.recv()


def _leave_timed_recv(sub, pub, kept):
    kept.append(sub.recv_with_timeout_ms(600_000))


def _leave_two_in_line(sub, pub, kept):
    kept.append(sub.recv())
    kept.append(sub.recv_json_with_timeout_ms(600_000))


def _leave_task(sub, pub, kept):
    async def reader():
        return await sub.recv()

    kept.append(asyncio.ensure_future(reader()))


def _leave_run(sub, pub, kept):
    kept.append(sub.run(kept.append))


def _leave_message_in_flight(sub, pub, kept):
    # A dropped receive has taken the message; the loop ends before or
    # after its delivery.
    sub.recv()
    pub.publish_text("in-flight")
    assert delivery_pending()


# (name, what the first loop leaves behind, what its second loop receives first)
LEFT_AT_LOOP_END = [
    ("recv", _leave_recv, "next"),
    ("dropped recv", _leave_dropped_recv, "next"),
    ("recv with a time-out", _leave_timed_recv, "next"),
    ("two receives in line", _leave_two_in_line, "next"),
    ("recv inside a task", _leave_task, "next"),
    ("run", _leave_run, "next"),
    ("message in flight", _leave_message_in_flight, "in-flight"),
]


@pytest.mark.parametrize("leave,first", [c[1:] for c in LEFT_AT_LOOP_END], ids=[c[0] for c in LEFT_AT_LOOP_END])
def test_a_receive_pending_when_its_loop_ends_gives_its_place_up(leave, first):
    kept = []

    async def first_loop():
        a, sub, pub = await subscribed("loop-end")
        leave(sub, pub, kept)
        if leave is not _leave_message_in_flight:
            await asyncio.sleep(0.05)  # a task left behind starts its receive
        return a, sub, pub

    a, sub, pub = asyncio.run(first_loop())

    async def second_loop():
        await pub.publish_text("next")
        got = [await asyncio.wait_for(sub.recv_with_timeout_ms(2000), BOUND)]
        if first != "next":
            got.append(await asyncio.wait_for(sub.recv_with_timeout_ms(2000), BOUND))
        # Nothing is left over for a third receive.
        got.append(await asyncio.wait_for(sub.recv_with_timeout_ms(100), BOUND))
        return got

    expected = ["next", None] if first == "next" else [first, "next", None]
    assert asyncio.run(second_loop()) == expected


async def _drop_recv(sub):
    sub.recv()


async def _drop_timed_recv(sub):
    sub.recv_with_timeout_ms(600_000)


async def _drop_json_recv(sub):
    sub.recv_json_with_timeout_ms(600_000)


async def _drop_several(sub):
    for _ in range(3):
        sub.recv()
    sub.recv_with_timeout_ms(600_000)


async def _drop_cancelled_task_reader(sub):
    # A dropped receive behind one that is cancelled.
    task = asyncio.ensure_future(sub.recv())
    await asyncio.sleep(0)
    sub.recv()
    task.cancel()


DROPPED = [
    ("recv", _drop_recv),
    ("recv with a time-out", _drop_timed_recv),
    ("json recv", _drop_json_recv),
    ("several", _drop_several),
    ("behind a cancelled one", _drop_cancelled_task_reader),
]


@pytest.mark.parametrize("drop", [c[1] for c in DROPPED], ids=[c[0] for c in DROPPED])
async def test_a_dropped_receive_takes_no_message(drop):
    a, sub, pub = await subscribed("dropped")
    await drop(sub)
    # With nothing published, the next receive's own time-out applies.
    assert await asyncio.wait_for(sub.recv_with_timeout_ms(100), BOUND) is None
    await drop(sub)
    await pub.publish_text("m1")
    await pub.publish_text("m2")
    got = [await asyncio.wait_for(sub.recv_with_timeout_ms(2000), BOUND) for _ in range(2)]
    assert got == ["m1", "m2"]


async def test_a_receive_dropped_while_its_message_is_delivered_hands_it_on():
    # The dropped receive had taken the message (its delivery held up by a
    # blocked loop) when it was dropped.
    a, sub, pub = await subscribed("dropped-taken")
    sub.recv()  # noqa: the awaitable is dropped at once
    pending = sub.recv()
    pub.publish_text("taken")
    assert delivery_pending()
    del pending
    assert await asyncio.wait_for(sub.recv_with_timeout_ms(2000), BOUND) == "taken"
