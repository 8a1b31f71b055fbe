"""Helpers shared by the Python tests: agents on the scripted chat server,
free loopback ports, and bounded waits on observable state."""
import asyncio
import select
import socket
import time

from tvko_native import Agent, AgentConfig

# An address nothing answers on, for agents that never reach a model.
NOWHERE = "http://127.0.0.1:9/v1"


def make_agent(server=None, name="agent", **fields):
    """An agent talking to the chat server `server` (or to `base_url`); any
    other configuration field may be given by keyword."""
    config = AgentConfig(name=name, base_url=server.base_url if server else NOWHERE, api_key="sk-test-key")
    for key, value in fields.items():
        setattr(config, key, value)
    return Agent.from_config(config)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=10.0):
    """Polls `predicate` from a plain thread until it holds or `timeout` passes."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


async def wait_until(predicate, timeout=10.0):
    """Polls `predicate` on the running loop until it holds or `timeout` passes."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.01)
    return True


async def poll_until(call, timeout=10.0):
    """Awaits `call()` until it gives something other than None or `timeout`
    passes; every value it gave, in order."""
    deadline = time.monotonic() + timeout
    values = []
    while True:
        values.append(await call())
        if values[-1] is not None or time.monotonic() > deadline:
            return values
        await asyncio.sleep(0.01)


def delivery_pending(timeout=10.0):
    """Blocks the running loop until a native completion is queued for it (the
    bridge's wake-up descriptor is readable); false if none came in `timeout`."""
    loop = asyncio.get_running_loop()
    own = loop._ssock.fileno()
    readers = [fd for fd, key in loop._selector.get_map().items() if key.data[0] is not None and fd != own]
    if not readers:
        return False
    ready, _, _ = select.select(readers, [], [], timeout)
    return bool(ready)
