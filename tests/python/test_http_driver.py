"""The HTTP layer's connections, seen from the services it talks to: sockets
that no other process keeps, a request that goes on the wire at most twice,
and calls waiting for room that let go of everything when given up."""
import asyncio
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import types

import pytest

from chat_server import ChatServer, Reply, text_completion, tool_call_completion
from support import child_env, end_child, make_agent, run_child, wait_for, wait_until


class LoopbackService:
    """A server on 127.0.0.1 that serves each connection on a thread of its
    own (`_serve`) until it is left."""

    def __init__(self, backlog=None):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=backlog)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/v1"

    def start(self):
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        raise NotImplementedError

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.listener.close()


class SilentService(LoopbackService):
    """Takes each request and never answers; notes when the client's end of
    each connection closes (monotonic time)."""

    def __init__(self):
        super().__init__()
        self.requested = threading.Event()
        self.closed_at = []
        self.start()

    def _serve(self, conn):
        conn.settimeout(60)
        with conn:
            try:
                if conn.recv(65536):
                    self.requested.set()
                while conn.recv(65536):
                    pass
            except OSError:
                pass
            self.closed_at.append(time.monotonic())


# ---- sockets no other process keeps ---------------------------------------------------

INHERITABLE = r"""
import asyncio, fcntl, json, os, sys, threading
from chat_server import ChatServer, Reply, text_completion
from tvko_native import Agent, AgentConfig, McpClient

INIT = {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}}, "serverInfo": {"name": "f", "version": "1"}}

def inheritable():
    # Every descriptor beyond the standard streams that an exec would pass on.
    out = []
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        try:
            if fd > 2 and not fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC:
                out.append(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            pass
    return out

async def main(kind):
    got, release = threading.Event(), threading.Event()

    def respond(body):
        got.set()
        release.wait(30)
        if kind == "model":
            return Reply.json(text_completion("answered"))
        if "id" not in body:
            return Reply.json({}, status=202)
        return Reply.json({"jsonrpc": "2.0", "id": body["id"], "result": INIT})

    with ChatServer(responder=respond) as server:
        if kind == "model":
            config = AgentConfig(base_url=server.base_url, api_key="sk-test-key")
            call = Agent.from_config(config).react("x")
        else:
            call = McpClient.connect_http(f"http://127.0.0.1:{server.port}/mcp").initialize()
        task = asyncio.ensure_future(call)
        assert await asyncio.to_thread(got.wait, 30)
        seen = inheritable()
        release.set()
        outcome = await asyncio.wait_for(task, 30)
    print(json.dumps({"inheritable": seen, "outcome": str(outcome)}))

asyncio.run(main(sys.argv[1]))
"""


@pytest.mark.parametrize("kind", ["model", "mcp"])
def test_no_descriptor_is_inheritable_during_a_call(kind):
    # While the service holds the request, every descriptor of the process
    # but the standard streams is close-on-exec: the connection's socket and
    # libcurl's own.
    got = json.loads(run_child(INHERITABLE, kind, timeout=60).stdout)
    assert got["inheritable"] == []
    assert "answered" in got["outcome"] if kind == "model" else "tools" in got["outcome"]


async def test_a_timed_out_call_ends_at_the_service_while_a_shell_command_runs(tmp_path):
    # A's call times out while B's shell tool runs a command started during
    # it: the service sees A's connection close at once, not when the command
    # ends.
    marker = tmp_path / "started"
    script = [Reply.json(tool_call_completion("sh", {"command": f"touch {marker}; sleep 6"})),
              Reply.json(text_completion("slept"))]
    with SilentService() as silent, ChatServer(script) as chat:
        a = make_agent(types.SimpleNamespace(base_url=silent.url), timeout_secs=2, rate_limit_max_retries=1)
        b = make_agent(chat)
        await b.add_bash_tool("sh", None)
        run_a = asyncio.ensure_future(a.react("wait"))
        assert await wait_until(silent.requested.is_set)
        run_b = asyncio.ensure_future(b.react("sleep"))
        with pytest.raises(RuntimeError):
            await asyncio.wait_for(run_a, 30)
        failed = time.monotonic()
        assert marker.exists()  # the command started during A's call
        assert await wait_until(lambda: silent.closed_at, 10)
        assert silent.closed_at[0] - failed < 0.5
        assert not run_b.done()  # the command still runs
        assert await asyncio.wait_for(run_b, 30) == "slept"


FORKED = r"""
import asyncio, os, sys
from support import cancel_beside_a_forked_child
from tvko_native import Agent, AgentConfig

async def main():
    config = AgentConfig(base_url=sys.argv[1], api_key="sk-test-key")
    config.rate_limit_max_retries = 1
    run = asyncio.ensure_future(Agent.from_config(config).react("wait"))
    await asyncio.to_thread(sys.stdin.readline)
    pid = await cancel_beside_a_forked_child(run)
    print(pid, flush=True)
    await asyncio.to_thread(os.waitpid, pid, 0)

asyncio.run(main())
"""


def test_a_cancelled_call_ends_at_the_service_while_a_forked_child_lives():
    # The forked child has a copy of the connection's socket; the parent's
    # cancel ends the connection at the service all the same.
    with SilentService() as silent:
        child = subprocess.Popen([sys.executable, "-c", FORKED, silent.url], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True, env=child_env())
        forked = None
        try:
            assert wait_for(silent.requested.is_set)
            child.stdin.write("fork\n")
            child.stdin.flush()
            forked = int(child.stdout.readline())
            cancelled = time.monotonic()
            assert wait_for(lambda: silent.closed_at, 20)
            assert silent.closed_at[0] - cancelled < 0.5
            os.kill(forked, 0)  # the forked child still lives
        finally:
            if forked:
                try:
                    os.kill(forked, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            end_child(child)


# ---- a request on the wire at most twice -----------------------------------------------


class DroppingService(LoopbackService):
    """A chat service that answers every request until `drop()`; from then on
    it counts the requests it reads, and leaves unanswered one that arrives
    on a kept connection (one it answered before), or on any connection when
    `everywhere`: after `hold` seconds that connection is reset or closed.
    The first `warm` requests are answered once all of them arrived, so that
    as many connections are kept."""

    def __init__(self, warm, how, everywhere, hold):
        super().__init__(backlog=64)
        self.how, self.everywhere, self.hold = how, everywhere, hold
        self.gathered = threading.Barrier(warm, timeout=30)
        self.dropping = False
        self.seen = 0
        self.lock = threading.Lock()
        self.start()

    def drop(self):
        self.dropping = True

    def _serve(self, conn):
        conn.settimeout(30)
        reader = conn.makefile("rb")
        answered = 0
        try:
            while True:
                head = reader.readline()
                if not head:
                    return
                length = 0
                while (line := reader.readline()) not in (b"\r\n", b""):
                    name, _, value = line.decode("latin-1").partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value)
                reader.read(length)
                if not self.dropping:
                    self.gathered.wait()
                else:
                    with self.lock:
                        self.seen += 1
                    if self.everywhere or answered:
                        time.sleep(self.hold)
                        if self.how == "reset":
                            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        return
                body = json.dumps(text_completion("ok")).encode()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
                answered += 1
        except (OSError, threading.BrokenBarrierError):
            return
        finally:
            reader.close()
            conn.close()


# (how the service drops a request, on every connection or kept ones only,
# seconds it holds the request first, the answer or None for a failed run)
DROPS = [
    ("reset", True, 0.3, None),
    ("closed", True, 0.3, None),
    # A kept connection the service closes as the request arrives (its
    # keep-alive time ran out just then): sent once more, on a new one.
    ("reset", False, 0.0, "ok"),
]


@pytest.mark.parametrize("how,everywhere,hold,answer", DROPS, ids=["reset", "closed", "kept-closed"])
async def test_a_request_goes_on_the_wire_at_most_twice_beside_kept_connections(how, everywhere, hold, answer):
    kept = 10
    with DroppingService(kept, how, everywhere, hold) as service:
        agent = make_agent(types.SimpleNamespace(base_url=service.url), rate_limit_capacity=1_000_000,
                           rate_limit_max_retries=1)
        assert await asyncio.wait_for(asyncio.gather(*(agent.react("warm") for _ in range(kept))), 60) == ["ok"] * kept
        service.drop()
        if answer is None:
            with pytest.raises(RuntimeError, match="error sending request"):
                await asyncio.wait_for(agent.react("q"), 60)
        else:
            assert await asyncio.wait_for(agent.react("q"), 60) == answer
        assert service.seen <= 2


# ---- calls given up while they wait for room ------------------------------------------

WAITING = r"""
import asyncio, ctypes, gc, json, os, resource, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
from tvko_native import Agent, AgentConfig

libc = ctypes.CDLL("libc.so.6")
PAGE = os.sysconf("SC_PAGE_SIZE")

def resident():
    gc.collect()
    libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE

async def steady(falling):
    # Memory in use once it stopped rising (the runs made reached the driver
    # and wait there) or falling (the cancelled runs ended natively too: under
    # load that takes a few seconds) for 1.6 s.
    mark, still = resident(), 0
    for _ in range(150):
        await asyncio.sleep(0.2)
        now = resident()
        moved = now < mark - (1 << 20) if falling else now > mark + (1 << 20)
        still = 0 if moved else still + 1
        mark = min(mark, now) if falling else max(mark, now)
        if still >= 8:
            break
    return mark

async def main(runs, rounds):
    config = AgentConfig(base_url=sys.argv[1], api_key="sk-test-key", timeout_secs=600)
    config.rate_limit_capacity = 1_000_000
    agent = Agent.from_config(config)
    held = [asyncio.ensure_future(agent.react("hold")) for _ in range(32)]
    print("holding", flush=True)
    await asyncio.to_thread(sys.stdin.readline)  # the service has the 32
    before = resident()
    growth = []
    for _ in range(rounds):
        waiting = [asyncio.ensure_future(agent.react("wait")) for _ in range(runs)]
        await steady(falling=False)
        for w in waiting:
            w.cancel()
        got = await asyncio.gather(*waiting, return_exceptions=True)
        assert all(isinstance(g, asyncio.CancelledError) for g in got)
        del waiting, got
        growth.append(await steady(falling=True) - before)
    print(json.dumps(growth), flush=True)
    for h in held:
        h.cancel()
    await asyncio.gather(*held, return_exceptions=True)

asyncio.run(main(int(sys.argv[2]), int(sys.argv[3])))
"""


def test_calls_given_up_while_waiting_for_room_leave_nothing_behind():
    # 32 calls hold every connection the driver may open (64 descriptors);
    # rounds of 10,000 runs wait behind them and are cancelled. What the
    # first round leaves is the allocator's and the interpreter's (about
    # 30 MB; a driver that kept each given-up transfer until its turn came
    # kept 120 MB), and the second adds nothing (it added 65 MB).
    release = threading.Event()

    def held(body):
        release.wait(120)
        return Reply.json(text_completion("late"))

    with ChatServer(responder=held) as server:
        child = subprocess.Popen([sys.executable, "-c", WAITING, server.base_url, "10000", "2"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=child_env())
        try:
            assert child.stdout.readline() == "holding\n"
            assert wait_for(lambda: len(server.requests) >= 32)
            child.stdin.write("go\n")
            child.stdin.flush()
            growth = json.loads(child.stdout.readline())
        finally:
            release.set()
            end_child(child)
    mb = [round(g / 2**20, 1) for g in growth]
    print("resident memory grown after each round, MB:", mb)
    assert mb[0] < 64 and mb[1] - mb[0] < 16, mb


# ---- a proxy from the environment -------------------------------------------------------

PROXIED = r"""
import asyncio, sys
from tvko_native import Agent, AgentConfig

async def main():
    config = AgentConfig(base_url=sys.argv[1], api_key="sk-test-key")
    config.rate_limit_max_retries = 1
    try:
        print(await Agent.from_config(config).react("x"))
    except Exception as e:
        print("failed:", e)

asyncio.run(main())
"""


class RecordingProxy(LoopbackService):
    """Takes each request, notes its request line and answers 502."""

    def __init__(self):
        super().__init__()
        self.lines = []
        self.start()

    def _serve(self, conn):
        conn.settimeout(30)
        with conn:
            try:
                got = conn.recv(65536)
                self.lines.append(got.split(b"\r\n", 1)[0].decode(errors="replace"))
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            except OSError:
                pass


@pytest.mark.parametrize("name, proxied", [("HTTP_PROXY", False), ("http_proxy", True), ("ALL_PROXY", True)])
def test_a_proxy_is_taken_from_the_environment_except_http_proxy_in_upper_case(name, proxied):
    # As libcurl reads the environment: "HTTP_PROXY" in upper case is ignored.
    with ChatServer(responder=lambda body: Reply.json(text_completion("direct"))) as server, \
            RecordingProxy() as proxy:
        env = {k: v for k, v in child_env().items() if "proxy" not in k.lower()}
        env[name] = proxy.url.rsplit("/", 1)[0]
        out = subprocess.run([sys.executable, "-c", PROXIED, server.base_url], env=env, capture_output=True,
                             text=True, timeout=60)
        assert out.returncode == 0, out.stderr[-3000:]
    if proxied:
        assert len(proxy.lines) == 1 and proxy.lines[0].startswith("POST http://127.0.0.1:"), proxy.lines
        assert out.stdout.startswith("failed:"), out.stdout
    else:
        assert proxy.lines == [] and out.stdout.strip() == "direct", (proxy.lines, out.stdout)
