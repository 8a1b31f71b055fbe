"""Conversions between Python values and JSON, and the calling of Python handlers."""
import asyncio
import math
import threading

import pytest

import _tvko_testing as t

U64_MAX = 18446744073709551615
I64_MAX = 9223372036854775807
I64_MIN = -9223372036854775808


class MyInt(int):
    pass


class MyStr(str):
    pass


class MyDict(dict):
    def __iter__(self):  # never used: entries are read from the dict's storage
        raise AssertionError("iteration method used")

    def items(self):
        raise AssertionError("items used")


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, True),
        (False, False),
        (1, 1),
        (I64_MAX, I64_MAX),
        (I64_MIN, I64_MIN),
        (MyInt(7), 7),
        (-0.0, -0.0),
        (1.5, 1.5),
        ("héllo ✓", "héllo ✓"),
        (MyStr("s"), "s"),
        ((1, [2, None]), [1, [2, None]]),
        ({"b": 1, "a": 2}, {"a": 2, "b": 1}),
        (MyDict(z=1, y=2), {"y": 2, "z": 1}),
        ([], []),
        ({}, {}),
    ],
)
def test_round_trip(value, expected):
    out = t.json_roundtrip(value)
    assert out == expected
    assert type(out) is type(expected)
    if isinstance(expected, dict):
        assert list(out) == sorted(out)


def test_bool_stays_bool_and_int_stays_int():
    assert t.json_dump([True, 1, 1.0]) == "[true,1,1.0]"


def test_negative_zero_keeps_its_sign():
    assert math.copysign(1.0, t.json_roundtrip(-0.0)) == -1.0


def test_unsigned_range_arrives_exactly():
    assert t.json_parse(str(U64_MAX)) == U64_MAX
    assert t.json_parse(str(I64_MIN)) == I64_MIN


@pytest.mark.parametrize(
    "value, exc, text",
    [
        (U64_MAX, OverflowError, None),
        (I64_MAX + 1, OverflowError, None),
        (float("nan"), ValueError, "Float must be a finite number for JSON conversion"),
        (float("inf"), ValueError, "Float must be a finite number for JSON conversion"),
        ({1: "x"}, TypeError, "'int' object is not an instance of 'str'"),
        ({1, 2}, ValueError, "Unsupported Python value for JSON conversion: 'set'"),
        (b"x", ValueError, "Unsupported Python value for JSON conversion: 'bytes'"),
        ("\ud800", UnicodeEncodeError, None),
        ([1, [object()]], ValueError, "Unsupported Python value for JSON conversion: 'object'"),
    ],
)
def test_conversion_errors(value, exc, text):
    with pytest.raises(exc) as info:
        t.json_roundtrip(value)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text


def test_cyclic_and_deep_values_raise_recursion_error():
    cyclic = []
    cyclic.append(cyclic)
    with pytest.raises(RecursionError):
        t.json_roundtrip(cyclic)
    deep = {}
    node = deep
    for _ in range(100_000):
        node["k"] = {}
        node = node["k"]
    with pytest.raises(RecursionError):
        t.json_roundtrip(deep)


def test_deep_json_from_a_peer_is_refused():
    with pytest.raises(RuntimeError, match="^recursion limit exceeded at line 1 column 128$"):
        t.json_parse("[" * 100_000)
    with pytest.raises(RuntimeError, match="^recursion limit exceeded at line 1 column 128$"):
        t.json_parse("[" * 128 + "]" * 128)
    assert t.json_parse("[" * 127 + "]" * 127) is not None


def test_error_display_uses_qualified_name():
    class Outer:
        class Inner(Exception):
            pass

    assert t.error_display(KeyError("k")) == "KeyError: 'k'"
    assert t.error_display(Outer.Inner("x")).endswith("Outer.Inner: x")

    class BadStr(Exception):
        def __str__(self):
            raise ValueError("no")

    assert t.error_display(BadStr()).endswith(".<locals>.BadStr: <exception str() failed>")


async def test_handler_coroutine_runs_in_its_own_loop_on_a_pool_thread():
    caller_loop = asyncio.get_running_loop()
    seen = {}

    async def handler_coro(arg):
        seen["loop"] = asyncio.get_running_loop()
        seen["thread"] = threading.current_thread()
        await asyncio.sleep(0)
        return arg * 2

    def handler(arg):
        return handler_coro(arg)

    assert await t.call_handler(handler, 21) == 42
    assert seen["loop"] is not caller_loop
    assert seen["thread"] is not threading.main_thread()


@pytest.mark.parametrize(
    "handler, message",
    [
        (lambda s: {}["k"], "Query error: KeyError: 'k'"),
        (lambda s: 5, "Query error: Query error: TypeError: 'int' object is not an instance of 'str'"),
        (lambda s: s.upper(), None),
    ],
)
async def test_string_handler(handler, message):
    if message is None:
        assert await t.invoke_string_handler(handler, "abc") == "ABC"
    else:
        with pytest.raises(RuntimeError) as info:
            await t.invoke_string_handler(handler, "abc")
        assert str(info.value) == message


async def test_string_handler_async_failure():
    async def failing(s):
        raise ValueError("bad " + s)

    with pytest.raises(RuntimeError, match=r"^Query error: ValueError: bad x$"):
        await t.invoke_string_handler(failing, "x")
