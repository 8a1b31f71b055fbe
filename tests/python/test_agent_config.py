import math

import pytest

from tvko_native import AgentConfig

OPTIONAL_GROUPS = [
    "circuit_breaker_max_failures",
    "circuit_breaker_cooldown_secs",
    "rate_limit_capacity",
    "rate_limit_window_secs",
    "rate_limit_max_retries",
    "rate_limit_retry_backoff_secs",
    "rate_limit_auto_wait",
]


def test_defaults():
    c = AgentConfig()
    assert (c.name, c.model, c.api_key, c.system_prompt) == ("agent", "gpt-4", "", "You are a helpful assistant.")
    assert c.base_url == "https://api.openai.com/v1"
    assert c.temperature == 0.699999988079071
    assert c.max_tokens is None
    assert (c.timeout_secs, c.max_steps) == (60, 10)
    for name in OPTIONAL_GROUPS:
        assert getattr(c, name) is None, name


def test_constructor_positional_keyword_and_none():
    c = AgentConfig("a", "openrouter/x")
    assert (c.name, c.model, c.timeout_secs) == ("a", "openrouter/x", 60)
    c = AgentConfig(None, None, "http://h/v1", "k", "p", 1, 5, None)
    assert (c.name, c.base_url, c.api_key, c.system_prompt) == ("agent", "http://h/v1", "k", "p")
    assert (c.temperature, c.max_tokens, c.timeout_secs) == (1.0, 5, 60)
    assert type(c.temperature) is float
    with pytest.raises(TypeError):
        AgentConfig(top_p=1.0)
    with pytest.raises(TypeError):
        AgentConfig(*([None] * 9))
    with pytest.raises(TypeError):
        AgentConfig(name="a", model=3)
    assert AgentConfig.__text_signature__ == (
        "(name=None, model=None, base_url=None, api_key=None, system_prompt=None, temperature=None, "
        "max_tokens=None, timeout_secs=None)"
    )


U32 = 2**32 - 1
U64 = 2**64 - 1

# (property, accepted values, values raising TypeError, values raising OverflowError, None allowed)
WIDTHS = [
    ("timeout_secs", [0, U64], ["1", 1.5], [-1, U64 + 1], False),
    ("max_steps", [0, U64], ["1"], [-1, U64 + 1], False),
    ("max_tokens", [0, U32], ["1", 2.0], [-1, U32 + 1], True),
    ("rate_limit_capacity", [0, U32], ["1"], [-1, U32 + 1], True),
    ("rate_limit_max_retries", [0, U32], ["1"], [-1, U32 + 1], True),
    ("circuit_breaker_max_failures", [0, U64], ["1"], [-1, U64 + 1], True),
    ("circuit_breaker_cooldown_secs", [0, U64], ["1"], [-1, U64 + 1], True),
    ("rate_limit_window_secs", [0, U64], ["1"], [-1, U64 + 1], True),
    ("rate_limit_retry_backoff_secs", [0, U64], ["1"], [-1, U64 + 1], True),
]


@pytest.mark.parametrize("prop,ok,bad_type,overflow,none_ok", WIDTHS, ids=[w[0] for w in WIDTHS])
def test_integer_properties(prop, ok, bad_type, overflow, none_ok):
    c = AgentConfig()
    for v in ok:
        setattr(c, prop, v)
        assert getattr(c, prop) == v
    for v in bad_type:
        with pytest.raises(TypeError, match=prop):
            setattr(c, prop, v)
    for v in overflow:
        with pytest.raises(OverflowError):
            setattr(c, prop, v)
    assert getattr(c, prop) == ok[-1]  # failed writes keep the value
    if none_ok:
        c.__setattr__(prop, None)
        assert getattr(c, prop) is None
    else:
        with pytest.raises(TypeError):
            setattr(c, prop, None)


def test_text_and_bool_properties():
    c = AgentConfig(timeout_secs=None)
    assert c.timeout_secs == 60
    for prop in ["name", "model", "base_url", "api_key", "system_prompt"]:
        with pytest.raises(TypeError, match=prop):
            setattr(c, prop, None)
        with pytest.raises(TypeError):
            setattr(c, prop, b"x")

    class S(str):
        pass

    c.name = S("sub")
    assert c.name == "sub" and type(c.name) is str
    c.rate_limit_auto_wait = False
    assert c.rate_limit_auto_wait is False
    with pytest.raises(TypeError):
        c.rate_limit_auto_wait = 1
    c.rate_limit_auto_wait = None
    assert c.rate_limit_auto_wait is None


def test_temperature_conversion():
    c = AgentConfig(temperature=1)
    assert c.temperature == 1.0
    c.temperature = 1e39
    assert c.temperature == math.inf
    c.temperature = float("nan")
    assert math.isnan(c.temperature)

    class F:
        def __float__(self):
            return 0.5

    c.temperature = F()
    assert c.temperature == 0.5
    with pytest.raises(TypeError, match="temperature"):
        c.temperature = "0.5"
    assert c.temperature == 0.5
    with pytest.raises(TypeError):
        c.temperature = None


class HookRaises:
    """A number whose conversion hooks fail with `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc

    def __index__(self):
        raise self.exc


@pytest.mark.parametrize("field", ["temperature", "max_tokens", "timeout_secs"])
def test_failing_conversion_hook_gives_the_fields_type_error(field):
    c = AgentConfig()
    before = getattr(c, field)
    with pytest.raises(TypeError, match=f"^argument '{field}': boom$") as info:
        setattr(c, field, HookRaises(ValueError("boom")))
    assert isinstance(info.value.__cause__, ValueError)
    assert getattr(c, field) == before
    with pytest.raises(TypeError, match=f"^argument '{field}': boom$"):
        AgentConfig(**{field: HookRaises(ArithmeticError("boom"))})
    # an interrupt is not a conversion failure
    with pytest.raises(KeyboardInterrupt):
        setattr(c, field, HookRaises(KeyboardInterrupt()))


def test_no_deleter_final_no_extra_attributes():
    c = AgentConfig()
    with pytest.raises(AttributeError, match="property has no deleter"):
        del c.model
    assert c.model == "gpt-4"
    with pytest.raises(TypeError):
        type("Sub", (AgentConfig,), {})
    with pytest.raises(AttributeError):
        c.top_p = 1


async def test_timeout_secs_bounds_a_slow_reply(chat):
    import asyncio

    from chat_server import Reply, text_completion
    from support import make_agent

    # A reply that never comes fails the run after the agent's own time-out
    # (far below the default), and the client leaves the connection.
    chat.script(Reply.hang())
    with pytest.raises(RuntimeError) as e:
        await asyncio.wait_for(make_agent(chat, timeout_secs=1).react("hi"), 60)
    assert "timed out" in str(e.value).lower() or "timeout" in str(e.value).lower(), str(e.value)
    assert chat.wait_closed(30) and chat.closed_while_pending >= 1
    # The same setting leaves a reply that comes in time alone.
    chat.script(Reply.json(text_completion("in time")))
    assert await asyncio.wait_for(make_agent(chat, timeout_secs=30).react("hi"), 60) == "in time"
