"""Our Python bus classes against the eclipse-zenoh package in a second
process: payload bytes checked byte for byte, both directions."""
import asyncio
import queue

import pytest

from bus_support import Peer, encoded, endpoint, free_port, unique_key, until_answered
from tvko_native import Bus, BusConfig, Publisher, Query, Queryable, Subscriber

TEXTS = ["", "abc", "abcdefgh", "abcdefghi", "x" * 64, "y" * 100, "héllo wörld"]


def hexs(text):
    return encoded(text).hex()


@pytest.fixture
async def ours():
    # Our session connects: once open it has read what the peer held, so it
    # sends the peer only what the peer's subscriptions and queryables ask for,
    # and one probe heard means the rest is too. (The peer waits until it
    # matches before it publishes or queries.)
    port = free_port()
    peer = await asyncio.to_thread(Peer, port, listen=True)
    bus = await Bus.create(BusConfig(listen=[], connect=[endpoint(port)]))
    yield bus, peer
    await asyncio.to_thread(peer.close)


def test_layout_helper_matches_the_fixed_examples():
    assert hexs("abcdefghi") == "616263646566676869" "89000000f7ffffff"
    assert hexs("y" * 100).endswith("a40100009cffffff")


async def until_heard(bus, peer, key):
    """Publishes probes on `key` until the peer's subscription hears one."""
    probe = await Publisher.create(bus, key)
    for _ in range(200):
        await probe.publish_text("probe")
        try:
            if (await peer.anext(0.05))["ev"] == "sample":
                return
        except queue.Empty:
            pass
    raise AssertionError("the peer's subscription never heard us")


async def test_peer_reads_our_payloads(ours):
    bus, peer = ours
    base = unique_key("to-python")
    assert (await peer.acall(op="sub", key=base + "/**"))["ev"] == "ok"
    pub = await Publisher.create(bus, base + "/data")
    await until_heard(bus, peer, base + "/probe")
    for text in TEXTS:
        await pub.publish_text(text)
    await bus.publish_json(base + "/data", {"b": 1, "a": "é"})
    want = [hexs(t) for t in TEXTS] + [hexs('{"a":"é","b":1}')]
    got = []
    while len(got) < len(want):
        ev = await peer.anext(10)
        if ev.get("key") == base + "/data":
            got.append(ev["hex"])
    assert got == want


async def run_until_last(sub):
    """What `sub.run` hands over up to the text "last", which ends the run."""
    seen = []

    def callback(text):
        seen.append(text)
        if text == "last":
            raise KeyError("stop")

    with pytest.raises(KeyError):
        await asyncio.wait_for(sub.run(callback), 10)
    return seen


async def test_undecodable_payloads_are_skipped(ours):
    bus, peer = ours
    key = unique_key("from-python")
    sub = await Subscriber.create(bus, key)
    # Too short; not UTF-8 (short and long form); a text reaching outside the payload.
    long_bad = (b"abcdefgh\xc3\x28xyz" + encoded("abcdefgh\u00e9xyz")[-8:]).hex()
    broken = ["616263", "c328ffffffffffff", long_bad, (b"\xff" * 9 + encoded("abcdefgh\u00e9xyz")[-8:]).hex()]
    texts = ["first", "after", '{"n":1}', "n\u00e9ither ASCII nor short", "last"]
    payloads = [p for t in texts for p in [hexs(t)] + broken][:-len(broken)]
    assert (await peer.acall(op="pub", key=key, hex=payloads))["ev"] == "ok"
    assert await sub.recv_with_timeout_ms(10000) == "first"
    assert await sub.recv() == "after"
    assert await sub.recv_json_with_timeout_ms(10000) == {"n": 1}
    assert await run_until_last(sub) == texts[3:]
    assert await sub.recv_with_timeout_ms(200) is None


async def test_large_payloads_in_fragments_arrive_whole_or_are_skipped():
    port = free_port()
    bus = await Bus.create(BusConfig(listen=[endpoint(port)], connect=[]))
    peer = await asyncio.to_thread(Peer, port, False)
    try:
        key = unique_key("fragments")
        sub = await Subscriber.create(bus, key)
        # Two-byte characters one byte off the fragment edges, so some straddle them.
        accented = "y" + "\u00e9" * (1 << 19)
        bad = bytearray(encoded("b" * (1 << 20)))
        bad[1 << 19] = 0xFF
        texts = ["a" * (1 << 20), accented, "c" * 65536, "d" * (3 << 20), "last"]
        payloads = [hexs(texts[0]), bad.hex(), hexs(texts[1]), hexs(texts[2]), bad.hex(), hexs(texts[3]),
                    hexs(texts[4])]
        for step in ("recv", "run"):
            assert (await peer.acall(op="pub", key=key, hex=payloads, block=True))["ev"] == "ok"
            if step == "recv":
                seen = [await sub.recv_with_timeout_ms(10000) for _ in texts]
            else:
                seen = await run_until_last(sub)
            assert [len(t or "") for t in seen] == [len(t) for t in texts], step
            assert seen == texts, step
        assert await sub.recv_with_timeout_ms(200) is None
    finally:
        await asyncio.to_thread(peer.close)


def shared_segments():
    """The layer's shared-memory segments this process has mapped."""
    with open("/proc/self/maps") as maps:
        return {line.split()[-1] for line in maps if line.rstrip().endswith(".zenoh")}


async def test_large_payloads_never_go_through_shared_memory(ours):
    # The peer offers shared memory (its default); our sessions keep it off,
    # so 64 KiB each way travels over the link and this process maps none.
    bus, peer = ours
    base = unique_key("no-shm")
    big = ["s" * 65536 + str(i) for i in range(5)]
    assert (await peer.acall(op="sub", key=base + "/to-peer/**", head=8))["ev"] == "ok"
    pub = await Publisher.create(bus, base + "/to-peer/data")
    await until_heard(bus, peer, base + "/to-peer/probe")
    for text in big:
        await pub.publish_text(text)
    heard = 0
    while heard < len(big):
        if (await peer.anext(10)).get("key") == base + "/to-peer/data":
            heard += 1
    sub = await Subscriber.create(bus, base + "/to-us")
    assert (await peer.acall(op="pub", key=base + "/to-us", hex=[hexs(t) for t in big], block=True))["ev"] == "ok"
    assert [await sub.recv_with_timeout_ms(10000) for _ in big] == big
    assert shared_segments() == set()


async def test_peer_queries_our_handlers(ours):
    bus, peer = ours

    def raises(text):
        raise ValueError("bad " + text)

    def stream(request, sender):
        for i in range(3):
            sender.send(f"{request}{i}")
        if request == "fail":
            raise KeyError("k")

    cases = [
        ("echo", None, "run_default", "abc", [("ok", "abc")]),
        ("text", lambda t: t[::-1], "run", "abcdefghij", [("ok", "jihgfedcba")]),
        ("text raises", raises, "run", "x", [("err", "Handler error: Query error: ValueError: bad x")]),
        ("text int", lambda t: 42, "run",  "x",
         [("err", "Handler error: Query error: Query error: TypeError: 'int' object is not an instance of 'str'")]),
        ("json", lambda v: {"v": v, "a": None}, "run_json", "[1, 2.5]", [("ok", '{"a":null,"v":[1,2.5]}')]),
        ("json bad request", lambda v: v, "run_json", "nope",
         [("err", "Handler error: Query error: RuntimeError: expected ident at line 1 column 2")]),
        ("json set", lambda v: {1}, "run_json", "1",
         [("err", "Handler error: Query error: ValueError: Unsupported Python value for JSON conversion: 'set'")]),
        ("stream", stream, "run_stream", "s", [("ok", "s0"), ("ok", "s1"), ("ok", "s2")]),
        ("stream raises", stream, "run_stream", "fail",
         [("ok", "fail0"), ("ok", "fail1"), ("ok", "fail2"), ("err", "Stream handler error: Query error: KeyError: 'k'")]),
    ]
    for name, handler, method, request, want in cases:
        key = unique_key(name.replace(" ", "-"))
        if method == "run_default":
            q = await Queryable.create(bus, key)
            await q.start()
        else:
            q = await Queryable.create(bus, key, lambda t: "create handler")
            await getattr(q, method)(handler)
        replies = await peer.get(key, hexs(request))
        got = []
        for r in replies:
            if r["ok"]:
                assert r["key"] == key
                got.append(("ok", r["hex"]))
            else:
                got.append(("err", bytes.fromhex(r["hex"]).decode()))
        expected = [(kind, hexs(text) if kind == "ok" else text) for kind, text in want]
        assert got == expected, name
        # A request without payload, or one not in the layout, gets no reply.
        assert await peer.get(key, None, timeout=1.0) == []
        assert await peer.get(key, "616263", timeout=1.0) == []


async def test_we_query_the_peer(ours):
    bus, peer = ours
    key = unique_key("py-queryable")
    script = [["ok", hexs("one")], ["err", "6572726f72"], ["ok", hexs("two")]]
    assert (await peer.acall(op="queryable", key=key, mode="script", data=script))["ev"] == "ok"
    query = await Query.create(bus, key)
    assert await until_answered(query, "q") == "one"
    ev = await peer.anext(10)
    while ev["ev"] != "query":
        ev = await peer.anext(10)
    assert ev["hex"] == hexs("q")
    it = await query.stream_text("abcdefghijk")
    assert await it.__anext__() == "one"
    with pytest.raises(RuntimeError) as e:
        await it.__anext__()
    assert str(e.value).startswith("Query error: query returned an error with a 5-byte payload and encoding ")
    with pytest.raises(StopAsyncIteration, match="Stream complete"):
        await asyncio.wait_for(it.__anext__(), 10)

    broken = unique_key("py-broken")
    assert (await peer.acall(op="queryable", key=broken, mode="fixed", data="616263"))["ev"] == "ok"
    query = await Query.create(bus, broken)
    for _ in range(100):  # until the peer's queryable is known
        with pytest.raises(RuntimeError) as e:
            await query.query_text_timeout_ms("x", 5000)
        if not str(e.value).startswith("Query error: No replies"):
            break
        await asyncio.sleep(0.05)
    assert str(e.value).startswith("Serialization error: "), str(e.value)
    it = await query.stream_text("x")
    with pytest.raises(RuntimeError, match="too short"):
        await it.__anext__()
