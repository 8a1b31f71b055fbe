"""Requests of runs whose event loop has closed: how late one may still reach
the service is stated in RESOURCES.md (the http.driver row, loop close); this
holds the module to it. The service stamps each request with the kernel's
receive time, in a process of its own; the program closes its loops with the
runs just started."""
import json
import re
import subprocess
import sys
from pathlib import Path

from support import child_env, run_child

NOTE = Path(__file__).resolve().parents[2] / "RESOURCES.md"
BOUND = re.compile(r"held to at most (\d+) late requests, each arriving within (\d+) ms of the close")

# Answers every request at once and notes its kernel receive stamp (the
# first bytes of the request) with the cycle its prompt names; prints them
# all once its standard input closes.
STAMPED_SERVER = r"""
import json, re, socket, struct, sys, threading, time

ANSWER = json.dumps({"id": "c", "object": "chat.completion", "created": 1, "model": "m",
                     "choices": [{"index": 0, "message": {"role": "assistant", "content": "ok"},
                                  "finish_reason": "stop"}]}).encode()
REPLY = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(ANSWER)) + ANSWER
CYCLE = re.compile(rb"cycle (\d+) run")
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # Linux; struct timespec stamps
stamps = []
lock = threading.Lock()

def stamp_of(ancdata):
    for level, kind, data in ancdata:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            sec, nsec = struct.unpack("qq", data[:16])
            return sec * 1_000_000_000 + nsec
    return None

def serve(conn):
    conn.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf, first = b"", None
    try:
        while True:
            data, anc, _, _ = conn.recvmsg(1 << 20, socket.CMSG_SPACE(16))
            if not data:
                return
            if not buf:
                first = stamp_of(anc) or time.time_ns()
            buf += data
            while (end := buf.find(b"\r\n\r\n")) >= 0:
                head = buf[:end].decode("latin-1").lower()
                m = re.search(r"content-length:\s*(\d+)", head)
                total = end + 4 + (int(m.group(1)) if m else 0)
                if len(buf) < total:
                    break
                c = CYCLE.search(buf[:total])
                with lock:
                    stamps.append([int(c.group(1)) if c else -1, first])
                buf = buf[total:]
                first = stamp_of(anc) or time.time_ns()
                conn.sendall(REPLY)
    except OSError:
        pass
    finally:
        conn.close()

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(1024)

def accept():
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()

threading.Thread(target=accept, daemon=True).start()
print(listener.getsockname()[1], flush=True)
sys.stdin.read()
time.sleep(0.5)
with lock:
    print(json.dumps(stamps), flush=True)
"""

# Each cycle starts its runs and leaves asyncio.run at once; the time the
# loop had closed is noted as asyncio.run returns.
CYCLES = r"""
import asyncio, json, sys, time
from tvko_native import Agent, AgentConfig

port, cycles, runs = map(int, sys.argv[1:4])
config = AgentConfig(name="late", base_url=f"http://127.0.0.1:{port}/v1", api_key="k")
config.rate_limit_capacity = 1_000_000
agent = Agent.from_config(config)

async def warm():
    await asyncio.gather(*(agent.react("warm") for _ in range(runs)))
asyncio.run(warm())

closed = []
for i in range(cycles):
    async def cycle(i=i):
        for j in range(runs):
            agent.react(f"cycle {i} run {j}")
    asyncio.run(cycle())
    closed.append(time.time_ns())
    time.sleep(0.005)
time.sleep(1.0)
print(json.dumps(closed))
"""


def stated_bound():
    """(late requests, milliseconds) the list holds the module to."""
    rows = [[cell.strip() for cell in line.strip().strip("|").split("|")]
            for line in NOTE.read_text().splitlines() if line.startswith("|")]
    header = rows[0]
    driver = [cells for cells in rows if cells[0] == "http.driver"]
    assert len(driver) == 1, "no http.driver row in the list"
    loop_close = driver[0][header.index("loop close")]
    m = BOUND.search(loop_close)
    assert m, f"the http.driver row's loop close cell states no bound: {loop_close}"
    return int(m.group(1)), int(m.group(2))


def measure(cycles=300, runs=20):
    """Requests written after their loop had closed over `cycles` loops of
    `runs` runs each: how late each arrived, in milliseconds."""
    server = subprocess.Popen([sys.executable, "-c", STAMPED_SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              env=child_env(), text=True)
    try:
        port = int(server.stdout.readline())
        closed = json.loads(run_child(CYCLES, port, cycles, runs, timeout=300).stdout)
        out, _ = server.communicate("", timeout=60)
    finally:
        server.kill()
        server.wait()
    stamps = json.loads(out)
    assert sum(c == -1 for c, _ in stamps) >= runs, "the service did not stamp the warm-up runs"
    return [(ns - closed[c]) / 1e6 for c, ns in stamps if c >= 0 and ns > closed[c]]


def test_requests_after_a_loop_closed_keep_the_stated_bound():
    most, within_ms = stated_bound()
    late = measure()
    assert len(late) <= most and max(late, default=0) <= within_ms, (len(late), sorted(late)[-5:])
