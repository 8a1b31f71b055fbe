"""Runs left alone among many cancelled ones: a crowd of runs in flight
against a model that answers at once, most of them cancelled a few
milliseconds after they start (often just as their request ended and the
handle that carried it went to a newer run's request). Every run that was
not cancelled gets its answer, and every stream ends."""
import asyncio
import random
import subprocess
import sys
import time
import types

import pytest

from support import child_env, end_child, make_agent

# Answers every request at once, each reply in one write (a streamed one
# too: its head and its end arrive together), on connections kept open; in a
# process of its own so that its threads never wait for this interpreter's lock.
SERVER = r"""
import json, socket, sys, threading
from chat_server import event_stream, text_chunks, text_completion

def reply(body):
    if body.get("stream"):
        data = event_stream(text_chunks("fine, ", "thanks"))
        return (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                + b"%x\r\n" % len(data) + data + b"\r\n0\r\n\r\n")
    data = json.dumps(text_completion("fine, thanks")).encode()
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(data) + data

def serve(conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        with conn, conn.makefile("rb") as reader:
            while reader.readline():
                length = 0
                while (line := reader.readline()) not in (b"\r\n", b""):
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                conn.sendall(reply(json.loads(reader.read(length))))
    except (OSError, ValueError):
        pass  # the client went away

def accept():
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()

listener = socket.create_server(("127.0.0.1", 0), backlog=4096)
print(f"http://127.0.0.1:{listener.getsockname()[1]}/v1", flush=True)
threading.Thread(target=accept, daemon=True).start()
sys.stdin.read()  # serves until its input closes
"""

RUNS = 20000
IN_FLIGHT = 200
CANCELLED_SHARE = 0.6
TIMEOUT_SECS = 2
# A run left alone that has not ended by then never will (streams have no
# time-out of their own).
BOUND = 10


@pytest.fixture(scope="module")
def instant():
    proc = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, env=child_env())
    try:
        yield types.SimpleNamespace(base_url=proc.stdout.readline().strip())
    finally:
        end_child(proc)


async def react(agent, task):
    return await agent.react(task)


async def stream(agent, task):
    it = await agent.stream(task)
    return "".join([item async for item in it if not item.startswith("{")])


@pytest.mark.parametrize("run", [react, stream], ids=["react", "stream"])
async def test_runs_left_alone_among_cancelled_ones_end_with_their_answer(instant, run):
    agent = make_agent(instant, timeout_secs=TIMEOUT_SECS, rate_limit_capacity=1_000_000,
                       circuit_breaker_max_failures=1_000_000)
    rng = random.Random(20240611)
    slots = asyncio.Semaphore(IN_FLIGHT)
    left_alone, lost = 0, []

    async def one(i):
        nonlocal left_alone
        async with slots:
            task = asyncio.ensure_future(run(agent, f"question {i}"))
            if rng.random() < CANCELLED_SHARE:
                await asyncio.sleep(rng.uniform(0, 0.01))
                task.cancel()
                try:
                    await task
                except (asyncio.CancelledError, Exception):
                    pass  # it may have ended, or failed, before the cancel
                return
            left_alone += 1
            try:
                answer = await asyncio.wait_for(task, BOUND)
            except asyncio.TimeoutError:
                lost.append(f"no end within {BOUND} s")
            except Exception as e:
                lost.append(f"{type(e).__name__}: {e}")
            else:
                if answer != "fine, thanks":
                    lost.append(f"answered {answer!r}")

    started = time.monotonic()
    await asyncio.gather(*(one(i) for i in range(RUNS)))
    took = time.monotonic() - started
    assert left_alone > RUNS // 4
    assert lost == [], (f"{len(lost)} of the {left_alone} runs left alone (of {RUNS}, in {took:.1f} s) "
                        f"did not end with their answer: {sorted(set(lost))}")
