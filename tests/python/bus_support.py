"""Shared helpers of the bus tests: loopback sessions, the byte layout of bus
texts, and the eclipse-zenoh peer in a second process."""
import asyncio
import itertools
import json
import os
import queue
import subprocess
import sys
import threading
from pathlib import Path

from support import free_port  # noqa: F401 (the bus tests take it from here)
from tvko_native import Bus, BusConfig, Publisher, Subscriber

# What a query that no queryable answered fails with.
NO_REPLIES = "No replies received \u2014 query may have timed out or no callable is listening"
PEER = str(Path(__file__).resolve().parent.parent / "fixtures" / "zenoh_peer.py")
_keys = itertools.count()


def endpoint(port):
    return f"tcp/127.0.0.1:{port}"


def unique_key(name):
    return f"tvko/pytest/{os.getpid()}/{next(_keys)}/{name}"


def encoded(text):
    """The bus layout of `text`: the UTF-8 bytes and an 8-byte root record."""
    data = text.encode()
    n = len(data)
    if n <= 8:
        return data + b"\xff" * (8 - n)
    root = (((n >> 6) << 8) | 0x80 | (n & 0x3F)).to_bytes(4, "little")
    return data + root + ((-n) & 0xFFFFFFFF).to_bytes(4, "little")


async def loopback_bus():
    """One session listening on a free loopback port."""
    return await Bus.create(BusConfig(listen=[endpoint(free_port())], connect=[]))


async def bus_pair():
    """Two sessions, the second connected to the first over loopback TCP."""
    port = free_port()
    a = await Bus.create(BusConfig(listen=[endpoint(port)], connect=[]))
    b = await Bus.create(BusConfig(listen=[], connect=[endpoint(port)]))
    return a, b, port


async def sync_subscriber(bus, sub, key):
    """Publishes probes from `bus` until `sub` hears one, then drains up to a marker.

    Sound for a subscriber declared before its session met `bus`'s (see
    `subscribing_pair`), or once `bus` has read what that session held when
    they met (a session that connects has when its `Bus.create` returns, within
    half a second): until then a session sends everything to the peer, so a
    probe may reach a subscriber `bus` does not know yet, and what follows is
    dropped until it does."""
    pub = await Publisher.create(bus, key)
    for _ in range(200):
        await pub.publish_text("probe")
        if await sub.recv_with_timeout_ms(50) == "probe":
            break
    else:
        raise AssertionError("the subscription never reached the publishing session")
    await pub.publish_text("sync-end")
    for _ in range(400):
        if await sub.recv_with_timeout_ms(50) == "sync-end":
            return
    raise AssertionError("the marker never arrived")


async def subscribing_pair(*keys):
    """A listening session with a subscriber per key, then a publishing session
    connected to it, each subscriber heard by it: (publishing bus, subscribing
    bus, subscribers)."""
    port = free_port()
    b = await Bus.create(BusConfig(listen=[endpoint(port)], connect=[]))
    subs = [await Subscriber.create(b, key) for key in keys]
    a = await Bus.create(BusConfig(listen=[], connect=[endpoint(port)]))
    for sub, key in zip(subs, keys):
        await sync_subscriber(a, sub, key)
    return a, b, subs


async def subscribed(name):
    """A subscriber on a fresh key of one session, heard by a publisher of another:
    (publishing bus, subscriber, publisher)."""
    key = unique_key(name)
    a, _, (sub,) = await subscribing_pair(key)
    return a, sub, await Publisher.create(a, key)


async def until_answered(query, payload="ping", tries=100):
    """Queries until a reply comes (the queryable's declaration has spread)."""
    for _ in range(tries):
        try:
            return await query.query_text_timeout_ms(payload, 200)
        except RuntimeError as e:
            if NO_REPLIES not in str(e):
                raise
            await asyncio.sleep(0.05)
    raise AssertionError("no queryable answered")


async def until_error_reply(query, payload="ping", tries=100):
    """Streams queries until one brings an error reply (the queryable's
    declaration has spread); the error's text."""
    for _ in range(tries):
        it = await query.stream_text(payload)
        try:
            await asyncio.wait_for(it.__anext__(), 10)
        except StopAsyncIteration:
            await asyncio.sleep(0.05)
            continue
        except RuntimeError as e:
            return str(e)
        raise AssertionError("a reply instead of an error reply")
    raise AssertionError("no queryable answered with an error")


class Peer:
    """fixtures/zenoh_peer.py connected to our session on `port` (with
    `listen`, listening there for our sessions instead)."""

    def __init__(self, port, shared_memory=True, listen=False):
        ours = {"endpoints": [endpoint(port)]}
        config = {
            "mode": "peer",
            "scouting": {"multicast": {"enabled": False}},
            "listen": ours if listen else {"endpoints": []},
            "connect": {"endpoints": []} if listen else ours,
        }
        if not shared_memory:
            # Large payloads then travel in fragments.
            config["transport"] = {"shared_memory": {"enabled": False}}
        self.proc = subprocess.Popen(
            [sys.executable, PEER, json.dumps(config)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            start_new_session=True,
        )
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        assert self.next(30)["ev"] == "ready"

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))

    def send(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def next(self, timeout=10.0):
        return self.events.get(timeout=timeout)

    def call(self, **cmd):
        """Sends a command and returns its answer, skipping earlier events."""
        self.send(**cmd)
        while True:
            ev = self.next(30)
            if ev["ev"] in ("ok", "error"):
                return ev

    async def acall(self, **cmd):
        """`call` without blocking the event loop."""
        return await asyncio.to_thread(self.call, **cmd)

    async def anext(self, timeout=10.0):
        return await asyncio.to_thread(self.next, timeout)

    async def get(self, key, hex_payload, timeout=5.0):
        """A query from the peer; the list of reply events."""
        self.send(op="get", key=key, hex=hex_payload, timeout=timeout)
        replies = []
        while True:
            ev = await self.anext(30)
            if ev["ev"] == "end":
                return replies
            if ev["ev"] == "error":
                raise AssertionError(ev["text"])
            if ev["ev"] == "reply":
                replies.append(ev)

    def close(self):
        try:
            self.send(op="exit")
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()
            self.proc.wait(timeout=10)


async def until_listed(client, tries=200):
    """Waits until an agent RPC client's server answers `list` (its
    declaration has spread), at most `tries` times 50 ms."""
    for _ in range(tries):
        try:
            await client.list()
            return
        except RuntimeError:
            await asyncio.sleep(0.05)
