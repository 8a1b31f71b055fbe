"""The hook classes on their own: HookEvent, HookContext, HookDecision, HookRegistry."""
import gc
import struct
import weakref

import pytest

from tvko_native import HookContext, HookDecision, HookEvent, HookRegistry
from support import check_final, check_surface

MASK = (1 << 64) - 1


def siphash(data, k0=0, k1=0, c=1, d=3):
    """Reference SipHash-c-d over bytes."""
    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & MASK

    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]

    def sipround():
        v[0] = (v[0] + v[1]) & MASK; v[1] = rotl(v[1], 13) ^ v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & MASK; v[3] = rotl(v[3], 16) ^ v[2]
        v[0] = (v[0] + v[3]) & MASK; v[3] = rotl(v[3], 21) ^ v[0]
        v[2] = (v[2] + v[1]) & MASK; v[1] = rotl(v[1], 17) ^ v[2]; v[2] = rotl(v[2], 32)

    tail = len(data) % 8
    padded = data[: len(data) - tail] + data[len(data) - tail:] + bytes(7 - tail) + bytes([len(data) & 0xFF])
    for i in range(0, len(padded), 8):
        m = struct.unpack("<Q", padded[i:i + 8])[0]
        v[3] ^= m
        for _ in range(c):
            sipround()
        v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(d):
        sipround()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def test_reference_siphash_matches_the_published_vector():
    # SipHash-2-4, key 00..0f, empty message
    k = bytes(range(16))
    k0, k1 = struct.unpack("<QQ", k)
    assert siphash(b"", k0, k1, 2, 4) == 0x726FDB47DD0E0E31


@pytest.mark.parametrize("text", ["BeforeToolCall", "AfterToolCall", "BeforeLlmCall", "AfterLlmCall", "OnMessage",
                                  "OnComplete", "OnError"])
def test_hook_event_hash(text):
    h = siphash(text.encode() + b"\xff")
    if h >= 1 << 63:
        h -= 1 << 64
    assert hash(HookEvent(text)) == (-2 if h == -1 else h)


def test_hook_event_equality_and_keys():
    a, b, c = HookEvent("OnError"), HookEvent("OnError"), HookEvent("OnMessage")
    assert a == b and not (a != b) and a != c
    assert hash(a) == hash(b)
    assert len({a, b, c}) == 2
    assert {a: 1}[b] == 1
    assert a != "OnError" and not (a == "OnError")
    with pytest.raises(TypeError):
        a < b  # noqa: B015
    assert a.value == "OnError" and str(a) == "OnError"
    assert HookEvent(value="OnComplete").value == "OnComplete"
    with pytest.raises(AttributeError):
        a.value = "x"
    with pytest.raises(TypeError, match="argument 'value'"):
        HookEvent(4)


def test_hook_context():
    ctx = HookContext("agent")
    assert ctx.agent_id == "agent" and ctx.data == {} and ctx.get("k") is None
    ctx.set("k", "v")
    assert ctx.get("k") == "v"
    ctx.set(key="k", value="w")
    assert ctx.data == {"k": "w"}
    ctx.data["k"] = "changed"  # a copy
    assert ctx.get("k") == "w"
    ctx.data = {"a": "1", "b": "2"}
    assert ctx.data == {"a": "1", "b": "2"}
    with pytest.raises(TypeError, match="argument 'data'"):
        ctx.data = {"a": 1}
    with pytest.raises(TypeError, match="argument 'data'"):
        ctx.data = [("a", "1")]
    assert ctx.data == {"a": "1", "b": "2"}
    ctx.agent_id = "other"
    assert ctx.agent_id == "other"
    with pytest.raises(TypeError, match="argument 'agent_id'"):
        ctx.agent_id = None
    for name in ("agent_id", "data"):
        with pytest.raises(AttributeError, match="property has no deleter"):
            delattr(ctx, name)
    with pytest.raises(TypeError, match="argument 'key'"):
        ctx.get(1)
    with pytest.raises(TypeError, match="argument 'value'"):
        ctx.set("k", 1)


@pytest.mark.parametrize(
    "value, msg, text",
    [("Abort", None, "Abort"), ("Error", "boom", "Error(boom)"), ("Continue", None, "Continue"), ("Error", "", "Error()")],
)
def test_hook_decision_text(value, msg, text):
    assert str(HookDecision(value, msg)) == text


def test_hook_decision_surface():
    with pytest.raises(TypeError):
        HookDecision("Abort")
    with pytest.raises(TypeError, match="argument 'msg'"):
        HookDecision("Error", 3)
    d = HookDecision(value="Error", msg="m")
    for attr in ("value", "msg"):
        assert not hasattr(d, attr)


def test_hook_registry():
    reg = HookRegistry()
    assert reg.register(HookEvent("OnError"), print) is None
    assert reg.register(HookEvent("OnMessage"), "not callable") is None
    with pytest.raises(TypeError, match="argument 'event'"):
        reg.register("OnError", print)

    class Mine(HookRegistry):
        pass

    Mine().register(event=HookEvent("OnMessage"), callback=print)


def test_hook_registry_holds_its_callbacks_while_it_lives():
    # Nothing reads a registry back; what it holds shows in the lifetimes of
    # the callbacks given to it.
    class Hook:
        def __call__(self, event, context):
            return "Continue"

    reg = HookRegistry()
    hooks = [Hook(), Hook()]
    refs = [weakref.ref(h) for h in hooks]
    reg.register(HookEvent("OnError"), hooks[0])
    reg.register(HookEvent("OnError"), hooks[1])  # a second one for the same event
    del hooks
    gc.collect()
    assert [r() is not None for r in refs] == [True, True]
    del reg
    gc.collect()
    assert [r() for r in refs] == [None, None]


def test_class_surface():
    classes = [(HookEvent, "(value)"), (HookContext, "(agent_id)"), (HookDecision, "(value, msg)"), (HookRegistry, "()")]
    check_surface([(cls, sig, "") for cls, sig in classes] + [
        (HookContext.get, "($self, key)", None), (HookContext.set, "($self, key, value)", None),
        (HookRegistry.register, "($self, event, callback)", None)])
    assert all(cls.__doc__ == "" for cls, _ in classes)
    check_final(HookEvent, HookContext, HookDecision, constructible=True)
