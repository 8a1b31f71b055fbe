"""The list of the module's threads, locks, descriptors and queues
(RESOURCES.md), walked: every row has a check for each of fork, cancel, loop
close and exit, and every check has its row.

The checks read what a few programs of their own saw (each scenario is one
child process, run once for the whole file): one that forks after using an
agent, tools, MCP servers and logging; one with buses that forks last (its
parent may die of what the child does); one that cancels; one whose loops close
under pending runs; and a few that exit with work in flight. A cell marked
`[open: ...]` in the list expects its open checks to fail until that mend lands
(an open check that passes fails), and only such a cell has open checks.

The list is also held to the native sources: every lock, thread, descriptor,
queue and process they declare is named there (see the last test)."""
import bisect
import concurrent.futures
import contextlib
import inspect
import json
import re
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from chat_server import ChatServer, Reply, text_completion, tool_call_completion
from support import alive, child_env, run_child, wait_for

NOTE = Path(__file__).resolve().parents[2] / "RESOURCES.md"
EVENTS = ("fork", "cancel", "loop close", "exit")
OPEN = re.compile(r"\[open: ([^\]]+)\]")


def read_table():
    """{id: {column: cell}} of the list's table, in its order."""
    lines = [line.strip() for line in NOTE.read_text().splitlines() if line.strip().startswith("|")]
    split = [[cell.strip() for cell in line.strip("|").split("|")] for line in lines]
    header, rows = split[0], split[2:]
    assert header[0] == "id" and all(e in header for e in EVENTS), header
    table = {}
    for cells in rows:
        assert len(cells) == len(header), cells
        assert cells[0] not in table, f"row {cells[0]} twice"
        table[cells[0]] = dict(zip(header, cells))
    return table


def stated_ceiling():
    """The thread ceiling the list states, or None."""
    m = re.search(r"^Thread ceiling: (\S+)", NOTE.read_text(), re.M)
    return int(m.group(1)) if m and m.group(1).isdigit() else None


# ---- the programs ------------------------------------------------------------------


def respond(body):
    """The model of every program: "call NAME ARGS" calls that tool once, then
    answers with what it said; "hang" never answers; anything else is
    answered at once."""
    msgs = body.get("messages", [])
    last = msgs[-1] if msgs else {}
    if last.get("role") == "tool":
        return Reply.json(text_completion("done: " + str(last.get("content"))[:300]))
    user = last.get("content") or ""
    if isinstance(user, str) and user.startswith("call "):
        name, _, args = user[5:].partition(" ")
        return Reply.json(tool_call_completion(name, json.loads(args.split(" #")[0] or "{}")))
    if user == "hang":
        return Reply.hang()
    return Reply.json(text_completion("answer"))


# Shared by every program: observations go to the file named by argv[1], one
# JSON object a line (a forked child appends to the same file).
PRELUDE = """
import asyncio, json, os, signal, sys, threading, time, weakref
from chat_server import ChatServer, Reply, text_completion, tool_call_completion
from mcp_support import SERVER, Peer
from support import alive, live_children, wait_for as settle, wait_until as until
import _tvko_testing as t
import tvko_native
from tvko_native import Agent, AgentConfig, McpClient, PythonTool

OBS = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
{respond}

def note(key, value):
    os.write(OBS, (json.dumps({key: value}) + "\\n").encode())

def agent(base_url, **fields):
    config = AgentConfig(name="r", base_url=base_url, api_key="k")
    config.timeout_secs = 60
    config.max_steps = 4
    config.rate_limit_capacity = 1_000_000
    for k, v in fields.items():
        setattr(config, k, v)
    return Agent.from_config(config)

def tool(name, fn):
    return PythonTool(name, name, "", "{}", fn)

def run(work, timeout=60):
    # Runs a coroutine, or a callable that makes an awaitable on the loop;
    # its value, or the text of what it raised.
    async def go():
        return await asyncio.wait_for(work() if callable(work) else work, timeout)
    try:
        return asyncio.run(go())
    except BaseException as e:
        return f"ERR {type(e).__name__}: {e}"

async def outcome(awaitable, timeout=10):
    # A callable is called here: a call may also refuse at once.
    try:
        if callable(awaitable):
            awaitable = awaitable()
        return await asyncio.wait_for(awaitable, timeout)
    except BaseException as e:
        return f"ERR {type(e).__name__}: {e}"

def kids(word):
    # Running children of this process whose command line holds `word`.
    return live_children(os.getpid(), word)

def links():
    out = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            out[int(fd)] = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            pass
    return out

def eventfds():
    return sum(link == "anon_inode:[eventfd]" for link in links().values())

def reap(pid, timeout=60):
    # The child's exit code, or "killed" when it did not end in time.
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "killed"

async def cancelled_within(n, timeout=20):
    # Starts `n` native sleeps and cancels them; whether every task saw it.
    started = sleeps(n)
    for _, f in started:
        f.cancel()
    return await until(lambda: all(p.cancelled for p, _ in started), timeout)

def sleeps(n, ms=60_000):
    out = []
    for _ in range(n):
        p = t.Probe()
        out.append((p, t.sleep(p, ms, 0)))
    return out

def sleeping_shell():
    # A task whose "sh" call runs a shell that sleeps for a minute, and the
    # file that gets the shell's pid once it runs.
    mark = f"/tmp/tvko-res-{os.getpid()}-{time.monotonic_ns()}"
    command = "echo $$ > " + mark + ".t && mv " + mark + ".t " + mark + "; exec sleep 60"
    return "call sh " + json.dumps({"command": command}), mark

async def shell_cancelled(ag, timeout=20):
    # Cancels a run of the agent's "sh" tool mid-command; whether the shell ended.
    task, mark = sleeping_shell()
    run_ = asyncio.ensure_future(ag.react(task))
    if not await until(lambda: os.path.exists(mark), timeout):
        run_.cancel()
        return "the shell never started"
    pid = int(open(mark).read())
    os.unlink(mark)
    run_.cancel()
    await asyncio.gather(run_, return_exceptions=True)
    return await until(lambda: not alive(pid), timeout)

async def failing_streams(a, b, n=3):
    # `n` streamed queries from bus b whose handler on bus a raises: warnings
    # summed per interval. The queryable and the query, kept by the caller.
    from bus_support import unique_key, until_error_reply
    from tvko_native import Query, Queryable
    key = unique_key("failing")
    q = await Queryable.create(a, key)
    def fail(request, sender):
        raise ValueError("handler fails on purpose")
    await q.run_stream(fail)
    query = await Query.create(b, key)
    await until_error_reply(query)
    for _ in range(n - 1):
        it = await query.stream_text("x")
        await outcome(it.__anext__())
    return q, query

async def served_agent(a, b, base_url, tools):
    # An agent with `tools` ({name: function}) served on bus a, and a client
    # of it on bus b once it answers: (server, client).
    from bus_support import unique_key, until_listed
    served = agent(base_url)
    for name, fn in tools.items():
        await served.add_tool(tool(name, fn))
    endpoint = unique_key("agent")
    server_ = await served.as_callable_server(endpoint, a)
    client = await agent(base_url).rpc_client(endpoint, b)
    await until_listed(client)
    return server_, client

def mcp_stdio():
    return McpClient.spawn(sys.executable, ["-W", "ignore", SERVER, "stdio"])

async def echo(client, text):
    return json.dumps(await client.call_tool("echo", json.dumps({"text": text})))
"""
PRELUDE = PRELUDE.replace("{respond}", inspect.getsource(respond))


FORK = """
peer = Peer([sys.executable, "-W", "ignore", SERVER, "http"])
server = ChatServer(responder=respond)
tvko_native.init_tracing()
calls = []

def lookup(args):
    calls.append(os.getpid())
    return json.dumps(f"looked up in {os.getpid()}")

ag = agent(server.base_url)

async def setup():
    await ag.add_tool(tool("lookup", lookup))
    await ag.add_bash_tool("sh", None)
    stdio = await mcp_stdio()
    await stdio.initialize()
    http = McpClient.connect_http(f"http://127.0.0.1:{peer.port}/mcp")
    await http.initialize()
    return stdio, http

stdio, http = run(setup())
skills = sys.argv[1] + ".skills"
for i in range(4000):
    os.makedirs(f"{skills}/s{i}")
    with open(f"{skills}/s{i}/SKILL.md", "w") as f:
        f.write(f"---\\nname: skill-{i}\\ndescription: does {i}\\n---\\nDo {i}.\\n")
with open(sys.argv[1] + ".config.json", "w") as f:
    f.write('{"x": {"a": 1}}')
loader = tvko_native.ConfigLoader()
loader.add_file(sys.argv[1] + ".config.json")
note("parent agent", run(lambda: ag.react("call lookup {}")))
note("parent shell", run(lambda: ag.react('call sh {"command": "echo shell-ok"}')))
t.emit_log(2, "agent::agent", "long " + "z" * 5000)  # past what is written in place: the writer thread starts
stdout_link = os.readlink("/proc/self/fd/1")
stdio_pids = kids("mcp_server.py")

async def fresh_agent():
    a = agent(server.base_url)
    await a.add_tool(tool("lookup", lookup))
    return await a.react("call lookup {}")

async def new_mcp():
    c = await mcp_stdio()
    await c.initialize()
    return await echo(c, "child's own")

async def child_deadline():
    from bus_support import loopback_bus
    from tvko_native import Subscriber
    bus = await loopback_bus()
    sub = await Subscriber.create(bus, "tvko/resources/fork")
    start = time.monotonic()
    got = await sub.recv_with_timeout_ms(200)
    return [got, time.monotonic() - start]

def orphans_freed():
    # A loop closes while a call holds an object; the child frees it.
    class Held:
        pass
    box = [Held()]
    gone = weakref.ref(box[0])
    async def leave_pending():
        t.hold_past_cancel(box.pop(), 60_000)
    asyncio.run(leave_pending())
    return settle(lambda: gone() is None)

# One child used like a daemon: 0-2 on the null device, then the module's
# objects of the parent and new ones.
pid = os.fork()
if pid == 0:
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    os.close(null)
    note("child console fds", [fd for fd, link in links().items() if link == stdout_link])
    note("child new agent", run(fresh_agent()))
    note("child parent agent", run(lambda: ag.react("call lookup {}")))
    note("child shell", run(lambda: ag.react('call sh {"command": "echo shell-ok"}')))
    note("child shell cancel", run(shell_cancelled(ag)))
    note("child cancel", run(cancelled_within(3)))
    note("child old stdio mcp", run(echo(stdio, "x")))
    note("child old http mcp", run(echo(http, "x")))
    note("child new mcp", run(new_mcp()))
    note("child skills", run(lambda: agent(server.base_url).register_skills_from_dir(skills)))
    note("child config", loader.load_sync())
    note("child orphans freed", orphans_freed())
    note("child deadline", run(child_deadline()))
    async def child_sums():
        from bus_support import bus_pair
        a, b, _ = await bus_pair()
        kept.extend([a, b, *await failing_streams(a, b)])
        return True
    kept = []
    note("child sums", run(child_sums()))
    t.emit_log(2, "agent::agent", f"child line {os.getpid()}")
    note("child done", time.time())
    sys.exit(0)
note("child exit", reap(pid))
note("child exited at", time.time())
note("parent agent after", run(lambda: ag.react("call lookup {}")))
note("parent mcp after", run(echo(stdio, "parent's")))
note("parent http mcp after", run(echo(http, "parent's")))
note("parent mcp pids after", kids("mcp_server.py") == stdio_pids)
t.emit_log(2, "agent::agent", "parent line after the fork")

# A loop made before the fork and run again on both sides.
loop = asyncio.new_event_loop()
async def echo_native(text):
    return await outcome(t.echo_text(text))
loop.run_until_complete(echo_native("warm"))
pid = os.fork()
if pid == 0:
    note("child in loop", loop.run_until_complete(echo_native("child")))
    os._exit(0)
note("parent in loop", loop.run_until_complete(echo_native("parent")))
note("child in loop exit", reap(pid, 30))
note("parent in loop after", loop.run_until_complete(echo_native("again")))

# Forks while the workers write log lines (agent runs at info level).
stop = threading.Event()
def busy():
    a = agent(server.base_url)
    async def go():
        while not stop.is_set():
            await a.react("hello")
    asyncio.run(go())
threading.Thread(target=busy, daemon=True).start()
time.sleep(0.5)
children = []
for i in range(30):
    pid = os.fork()
    if pid == 0:
        answer = run(lambda: agent(server.base_url).react("hello"), 20)
        t.emit_log(2, "agent::agent", f"storm line {os.getpid()}")
        note(f"storm {os.getpid()}", answer)
        sys.exit(0)
    children.append(pid)
    time.sleep(0.03)
deadline = time.monotonic() + 25
codes = [reap(pid, max(0.1, deadline - time.monotonic())) for pid in children]
stop.set()
note("storm", {"children": children, "codes": codes})

# A fork while another thread's registration of many skills holds an agent's
# lock (and reads their files): the child's calls on that agent work.
# A fork that missed the registration (it ended first) is tried again with
# a fresh agent.
for attempt in range(8):
    held = agent(server.base_url)
    registering = {}
    def register():
        registering["started"] = time.monotonic()
        registering["outcome"] = run(lambda: held.register_skills_from_dir(skills))
        registering["ended"] = time.monotonic()
    registrar = threading.Thread(target=register)
    registrar.start()
    settle(lambda: "started" in registering)
    time.sleep(0.02 * (1 + attempt % 4))
    forked_at = time.monotonic()
    pid = os.fork()
    if pid == 0:
        note(f"held child state {attempt}", isinstance(held.session_state(), dict))
        note(f"held child run {attempt}", run(lambda: held.react("hello"), 20))
        note(f"held child done {attempt}", time.time())
        sys.exit(0)
    registrar.join(120)
    held_at_fork = registering["started"] + 0.01 < forked_at < registering.get("ended", 0)
    if held_at_fork or attempt == 7:
        break
    reap(pid, 20)
note("held at fork", held_at_fork)
note("held attempt", attempt)
note("held parent skills", registering.get("outcome", "unfinished"))
note("held child exit", reap(pid, 20))

# A fork while native threads wait for the interpreter lock: this thread holds
# it (a long switch interval) from before the runs' tool calls (their model is
# in another process) until after the fork.
waited = []
def waiting(args):
    waited.append(time.monotonic())
    return json.dumps("waited")

async def fork_with_waiters():
    ext = agent(sys.argv[2])
    await ext.add_tool(tool("lookup", waiting))
    switch = sys.getswitchinterval()
    sys.setswitchinterval(60)
    runs = [ext.react(f"task {i}") for i in range(8)]
    spin = time.monotonic() + 1.0
    while time.monotonic() < spin:
        pass
    forked_at = time.monotonic()
    pid = os.fork()
    sys.setswitchinterval(switch)
    if pid == 0:
        return pid, None
    answers = await asyncio.gather(*runs, return_exceptions=True)
    return pid, {"tools": len(waited), "first after the fork": min(waited, default=-1) - forked_at,
                 "answered": sum(a == "The answer is 42." for a in answers)}

pid, seen = asyncio.run(fork_with_waiters())
if pid == 0:
    note("waiters child done", time.time())
    sys.exit(0)
note("waiters child exit", reap(pid, 30))
note("waiters child exited at", time.time())
note("waiters", seen)
note("parent done", True)
"""

# Buses; the fork comes last: today the parent may die of the child's
# Bus.create.
BUS = """
from bus_support import bus_pair, sync_subscriber, unique_key, endpoint
from tvko_native import Bus, BusConfig, Publisher, Subscriber
import subprocess
server = ChatServer(responder=respond)
state = {"started": 0, "ended": 0}

def slow(args):
    state["started"] += 1
    time.sleep(1.5)
    state["ended"] += 1
    return json.dumps("slow done")

async def setup():
    a, b, port = await bus_pair()
    key = unique_key("res")
    # Published from the connecting session, which knows what the listening
    # one held when they linked (see sync_subscriber).
    sub = await Subscriber.create(a, key)
    await sync_subscriber(b, sub, key)
    pub = await Publisher.create(b, key)
    # Called by the end of their names: the served call runs the tool on a
    # thread of its own.
    srv, client = await served_agent(a, b, server.base_url,
                                     {"res_slow": slow, "res_quick": lambda args: json.dumps("quick done")})
    return a, b, port, sub, pub, srv, client

a, b, port, sub, pub, srv, client = run(setup())

async def cancels():
    f = sub.recv()
    await asyncio.sleep(0.1)
    f.cancel()
    await pub.publish_text("m1")
    note("recv after cancelled recv", await outcome(sub.recv_with_timeout_ms(10_000), 20))
    f = pub.publish_text("m2")
    f.cancel()
    note("recv after cancelled publish", await outcome(sub.recv_with_timeout_ms(10_000), 20))
    f = sub.recv_with_timeout_ms(60_000)
    await asyncio.sleep(0.1)
    f.cancel()
    start = time.monotonic()
    got = await outcome(sub.recv_with_timeout_ms(200), 20)
    note("timed recv after cancelled timed recv", [got, time.monotonic() - start])
    f = Bus.create(BusConfig(listen=[], connect=[endpoint(port)]))
    f.cancel()
    again = await outcome(Bus.create(BusConfig(listen=[], connect=[endpoint(port)])), 30)
    note("bus after cancelled create", type(again).__name__)
    ended = state["ended"]
    c = client.call("slow", "{}")
    await until(lambda: state["started"] > ended)
    c.cancel()
    note("served call cancelled", await until(lambda: c.done()))
    note("served tool ran to its end", await until(lambda: state["ended"] > ended))
    note("served call after cancel", str(await outcome(client.call("quick", "{}"), 30)))
run(cancels())

# Loops that close under pending calls.
async def leave_pending():
    sub.recv()
    sub.recv_with_timeout_ms(60_000)
    client.call("slow", "{}")
    pub.publish_text("m4")
run(leave_pending())
async def next_loop():
    note("recv after loop close", await outcome(sub.recv_with_timeout_ms(10_000), 20))
    await pub.publish_text("m5")
    note("recv in next loop", await outcome(sub.recv_with_timeout_ms(10_000), 20))
    start = time.monotonic()
    got = await outcome(sub.recv_with_timeout_ms(200), 20)
    note("timed recv in next loop", [got, time.monotonic() - start])
    note("served call in next loop", str(await outcome(client.call("quick", "{}"), 30)))
run(next_loop())

# A normal end of a publishing program, which also leaves a receive queue
# unread and a timed receive pending.
gkey = unique_key("tail")
gsub = run(lambda: Subscriber.create(a, gkey))
go_file = sys.argv[1] + ".go"
PUBLISHER = f'''
import asyncio, os, time
from tvko_native import Bus, BusConfig, Publisher, Subscriber
async def main():
    bus = await Bus.create(BusConfig(listen=[], connect=["tcp/127.0.0.1:{port}"]))
    pub = await Publisher.create(bus, "{gkey}")
    unread = await Subscriber.create(bus, "{gkey}")
    pending = unread.recv_with_timeout_ms(60_000)
    while not os.path.exists("{go_file}"):
        await pub.publish_text("probe")
        await asyncio.sleep(0.05)
    payload = "x" * 65536
    for i in range(300):
        await pub.publish_text(f"{{i}} " + payload)
    print(time.time(), flush=True)
asyncio.run(main())
'''
proc = subprocess.Popen([sys.executable, "-c", PUBLISHER], stdout=subprocess.PIPE, text=True)

async def take_tail():
    while await gsub.recv_with_timeout_ms(30_000) != "probe":
        pass
    open(go_file, "w").close()
    got = set()
    while (m := await gsub.recv_with_timeout_ms(8000)) is not None:
        if m != "probe":
            got.add(int(m.split(" ", 1)[0]))
    return len(got)

note("tail received", run(take_tail(), 120))
try:
    out, _ = proc.communicate(timeout=60)
    note("publisher exit", [proc.returncode, time.time() - float(out.split()[0])])
except Exception as e:
    proc.kill()
    proc.wait()
    note("publisher exit", [f"ERR {e!r}", None])

# The fork, outside any loop, while a served call runs on a thread's loop;
# a receive dropped unawaited just before.
async def drop_a_receive():
    sub.recv()
run(drop_a_receive())
ended = state["ended"]
served = []
caller = threading.Thread(target=lambda: served.append(run(lambda: client.call("slow", "{}"), 30)))
caller.start()
settle(lambda: state["started"] > ended)
pid = os.fork()
if pid == 0:
    async def child():
        note("child old publish", str(await outcome(lambda: pub.publish_text("from child"), 5)))
        note("child old receive", str(await outcome(lambda: sub.recv_with_timeout_ms(200), 5)))
        sh = agent(server.base_url)
        await sh.add_bash_tool("sh", None)
        note("child cancel after old receive", await outcome(shell_cancelled(sh, 10), 30))
        got = await outcome(lambda: Bus.create(BusConfig(listen=[], connect=[endpoint(port)])), 10)
        note("child bus create", got if isinstance(got, str) else type(got).__name__)
    asyncio.run(child())
    os._exit(0)
caller.join(60)
note("served call across fork", str(served[0]) if served else "no result")
note("fork child exit", reap(pid, 60))
async def after():
    await pub.publish_text("after fork")
    return await sub.recv_with_timeout_ms(10_000)
note("parent bus after fork", run(after(), 30))
note("parent done", True)
os._exit(0)
"""

CANCEL = """
tvko_native.init_tracing()
server = ChatServer(responder=respond)
peer = Peer([sys.executable, "-W", "ignore", SERVER, "http"])
state = {"slow started": 0, "slow ended": 0, "ticks": 0}

def slow(args):
    state["slow started"] += 1
    time.sleep(4)
    state["slow ended"] += 1
    return json.dumps("slow")

def tick(args):
    state["ticks"] += 1
    return json.dumps("tick")

with open(sys.argv[1] + ".config.json", "w") as f:
    f.write('{"x": {"a": 1}}')
loader = tvko_native.ConfigLoader()
loader.add_file(sys.argv[1] + ".config.json")

async def main():
    loop = asyncio.get_running_loop()
    errors = []
    loop.set_exception_handler(lambda l, ctx: errors.append(str(ctx.get("message"))))
    note("task cancelled", await cancelled_within(1))
    note("200 cancelled", await cancelled_within(200))
    class Held:
        pass
    held = Held()
    gone = weakref.ref(held)
    f = t.hold_past_cancel(held, 50)
    del held
    f.cancel()
    await asyncio.sleep(0.3)
    note("cancelled future left alone", [f.cancelled(), errors])
    del f
    note("cancelled completion freed", await until(lambda: gone() is None))
    note("native call after cancels", await outcome(t.echo_text("x")))

    ag = agent(server.base_url)
    await ag.add_tool(tool("slow", slow))
    await ag.add_tool(tool("tick", tick))
    await ag.add_bash_tool("sh", None)
    r = asyncio.ensure_future(ag.react("call slow {}"))
    await until(lambda: state["slow started"] == 1)
    r.cancel()
    await asyncio.gather(r, return_exceptions=True)
    note("run ended before its running tool", [r.cancelled(), state["slow ended"] == 0])
    note("running tool ran to its end", await until(lambda: state["slow ended"] == 1))

    mark = f"/tmp/tvko-res-{os.getpid()}"
    r = asyncio.ensure_future(ag.react('call sh {"command": "sleep 60 & echo $$ $! > ' + mark + '.t && mv ' + mark + '.t ' + mark + '; wait"}'))
    await until(lambda: os.path.exists(mark))
    pids = [int(p) for p in open(mark).read().split()]
    os.unlink(mark)
    r.cancel()
    await asyncio.gather(r, return_exceptions=True)
    note("shell killed", await until(lambda: not any(alive(p) for p in pids)))

    closed = server.closed_while_pending
    r = asyncio.ensure_future(ag.react("hang"))
    await until(lambda: any(q.body and q.body["messages"][-1].get("content") == "hang" for q in server.requests))
    r.cancel()
    await asyncio.gather(r, return_exceptions=True)
    note("transfer closed", await until(lambda: server.closed_while_pending > closed))
    note("run after cancels", await outcome(ag.react("hello"), 30))
    path = sys.argv[1] + ".session.json"
    try:
        ag.save_session(path)
        ag.restore_session(path)
        note("session file after cancels", True)
    except Exception as e:
        note("session file after cancels", f"ERR {e!r}")
    note("config after cancels", loader.load_sync())
    t.emit_log(2, "agent::agent", "line after the cancels")

    # Streams whose handler fails (warnings summed); a read cancelled.
    from bus_support import bus_pair
    a, b, _ = await bus_pair()
    kept = [a, b, *await failing_streams(a, b)]
    it = await kept[3].stream_text("x")
    nxt = asyncio.ensure_future(it.__anext__())
    await asyncio.sleep(0)
    nxt.cancel()
    await asyncio.gather(nxt, return_exceptions=True)
    it = await kept[3].stream_text("x")
    note("stream after cancelled read", await outcome(it.__anext__(), 20))

    # Tool jobs that wait for the interpreter lock while their runs are
    # cancelled: this thread holds the lock from before the runs' first
    # requests (the model is in another process) until after their cancel.
    # Then either the done-callbacks that ask for the native cancellations
    # run first, without a turn of the loop, or the lock goes to the waiting
    # tools before the loop has run them.
    ext = agent(sys.argv[2])
    await ext.add_tool(tool("lookup", tick))
    loop = asyncio.get_running_loop()
    late = 0
    for callbacks_first in (True, False):
        switch = sys.getswitchinterval()
        sys.setswitchinterval(60)
        runs = [ext.react(f"task {i}") for i in range(30)]
        spin = time.monotonic() + 1.5
        while time.monotonic() < spin:
            pass
        for r in runs:
            r.cancel()
        ticks = state["ticks"]
        if callbacks_first:
            for _ in range(len(loop._ready)):
                loop._ready.popleft()._run()
        else:
            time.sleep(0.5)
        sys.setswitchinterval(switch)
        await asyncio.gather(*runs, return_exceptions=True)
        await asyncio.sleep(1.0)
        late += state["ticks"] - ticks
    note("tools called after their cancel", late)

    for name, client in (("stdio", await mcp_stdio()), ("http", McpClient.connect_http(f"http://127.0.0.1:{peer.port}/mcp"))):
        await client.initialize()
        pids = kids("mcp_server.py")
        c = asyncio.ensure_future(client.call_tool("nap", json.dumps({"seconds": 5})))
        await asyncio.sleep(0.5)
        c.cancel()
        await asyncio.gather(c, return_exceptions=True)
        note(f"mcp {name} after cancel", await outcome(echo(client, "after"), 20))
        note(f"mcp {name} same server", kids("mcp_server.py") == pids)

run(main(), 120)
note("parent done", True)
"""

LOOPS = """
tvko_native.init_tracing()
arrivals = []

def recording(body):
    msgs = body.get("messages", [])
    user = [m for m in msgs if m.get("role") == "user"]
    arrivals.append(user[-1].get("content") if user else "")
    return respond(body)

server = ChatServer(responder=recording)
peer = Peer([sys.executable, "-W", "ignore", SERVER, "http"])
calls = []

def tick(args):
    calls.append(time.monotonic())
    return json.dumps("tick")

ag = agent(server.base_url)
clients = {}
async def setup():
    await ag.add_tool(tool("tick", tick))
    await ag.add_bash_tool("sh", None)
    clients["stdio"] = await mcp_stdio()
    clients["http"] = McpClient.connect_http(f"http://127.0.0.1:{peer.port}/mcp")
    for c in clients.values():
        await c.initialize()
run(setup())
mcp_pids = kids("mcp_server.py")

# Runs whose loop closes before their first request: every runtime worker is
# busy until well after the close, so none of them can start before it.
for i in range(4):
    async def at_once(i=i):
        t.stall_workers(1000)
        for _ in range(8):
            ag.react(f"at once #{i}")
    run(at_once())
time.sleep(2.0)
note("requests after their loop closed", sum("at once #" in text for text in arrivals))

# Runs with a tool mid-call, a shell, native sleeps and a held completion when
# the loop closes.
class Held:
    pass
box = [Held()]
gone = weakref.ref(box[0])
probes = []
shell_task, mark = sleeping_shell()
async def pending():
    probes.extend(p for p, _ in sleeps(3))
    t.hold_past_cancel(box.pop(), 60_000)
    ag.react(shell_task)
    seen = len(calls)
    for _ in range(2):
        ag.react("call tick {}")
    await until(lambda: os.path.exists(mark) and len(calls) >= seen + 2)
run(pending())
note("probes cancelled", settle(lambda: all(p.cancelled for p in probes)))
note("held completion freed", settle(lambda: gone() is None))
pid = int(open(mark).read()) if os.path.exists(mark) else None
if pid is not None:
    os.unlink(mark)
note("shell killed", pid is not None and settle(lambda: not alive(pid)))
time.sleep(1.0)
settled = len(calls)
time.sleep(1.0)
note("tool calls once settled", len(calls) - settled)

# More such loops: each is freed, with its descriptors.
fds_before = eventfds()
loops = []
async def light():
    loops.append(weakref.ref(asyncio.get_running_loop()))
    sleeps(2)
    seen = len(calls)
    ag.react("call tick {}")
    await until(lambda: len(calls) > seen)
for _ in range(10):
    run(light())
import gc
note("loops freed", settle(lambda: gc.collect() is not None and all(r() is None for r in loops)))
note("eventfds grown", eventfds() - fds_before)

async def next_loop():
    out = {"native": await outcome(t.echo_text("x")), "run": await outcome(ag.react("hello"), 30)}
    for name, c in clients.items():
        out[name] = await outcome(echo(c, "next loop"))
    return out
note("next loop", run(next_loop()))
note("mcp same servers", kids("mcp_server.py") == mcp_pids)

# A streamed query whose handler fails, a read of it pending when the loop
# closes; the query streams again from the next loop.
kept = []
async def stream_then_close():
    from bus_support import bus_pair
    a, b, _ = await bus_pair()
    kept.extend([a, b, *await failing_streams(a, b)])
    it = await kept[3].stream_text("x")
    kept.append(it)
    asyncio.ensure_future(it.__anext__())
    await asyncio.sleep(0)
run(stream_then_close())
async def stream_next_loop():
    it = await kept[3].stream_text("x")
    return await outcome(it.__anext__(), 20)
note("stream in next loop", run(stream_next_loop()))
with open(sys.argv[1] + ".config.json", "w") as f:
    f.write('{"x": {"a": 1}}')
loader = tvko_native.ConfigLoader()
loader.add_file(sys.argv[1] + ".config.json")
note("config after closed loops", loader.load_sync())
path = sys.argv[1] + ".session.json"
try:
    ag.save_session(path)
    ag.restore_session(path)
    note("session file after closed loops", True)
except Exception as e:
    note("session file after closed loops", f"ERR {e!r}")
t.emit_log(2, "agent::agent", "line after the closed loops")
note("parent done", True)
"""

# Exit with work in flight: the loop runs on a daemon thread while the main
# thread ends the program.
EXIT = """
from bus_support import bus_pair, unique_key
from tvko_native import Subscriber
tvko_native.init_tracing()
base_url, http_url = sys.argv[2], sys.argv[3]
ready = threading.Event()
state = {"forever": 0}

def forever(args):
    state["forever"] += 1
    time.sleep(60)
    return json.dumps("never")

async def main():
    ag = agent(base_url)
    await ag.add_tool(tool("forever", forever))
    await ag.add_bash_tool("sh", None)
    shell_task, mark = sleeping_shell()
    runs = [asyncio.ensure_future(ag.react("call forever {}")),
            asyncio.ensure_future(ag.react(shell_task)),
            asyncio.ensure_future(ag.react("hang"))]
    stdio = await mcp_stdio()
    await stdio.initialize()
    http = McpClient.connect_http(http_url)
    await http.initialize()
    naps = [asyncio.ensure_future(c.call_tool("nap", json.dumps({"seconds": 60}))) for c in (stdio, http)]
    a, b, _ = await bus_pair()
    unread = await Subscriber.create(b, unique_key("unread"))
    timed = asyncio.ensure_future(unread.recv_with_timeout_ms(3_600_000))
    srv, client = await served_agent(a, b, base_url, {"forever": forever})
    call = asyncio.ensure_future(client.call("forever", "{}"))
    await until(lambda: os.path.exists(mark) and state["forever"] >= 2)
    note("shell pid", int(open(mark).read()))
    os.unlink(mark)
    note("mcp pids", kids("mcp_server.py"))
    kept = await failing_streams(a, b)
    ready.set()
    await asyncio.sleep(3600)

threading.Thread(target=lambda: asyncio.run(main()), daemon=True).start()
ready.wait(60)
# A loop of this thread closes under calls holding objects just before the end.
async def leave_held():
    for _ in range(50):
        t.hold_past_cancel(object(), 60_000)
asyncio.run(leave_held())
t.emit_log(2, "agent::agent", "last line before exit")
note("exiting", time.time())
"""

# Console lines at exit: `mode` "nonblocking" (stdout made non-blocking
# first, many lines) or "long" (one 100 KB line, then warnings).
CONSOLE = """
tvko_native.init_tracing()
mode = sys.argv[2]
if mode == "nonblocking":
    os.set_blocking(1, False)
    for i in range(1500):
        t.emit_log(2, "agent::agent", f"console line {i}")
elif mode == "long":
    t.emit_log(2, "agent::agent", "long " + "y" * 100_000)
    for i in range(50):
        t.emit_log(2, "agent::agent", f"console line {i}")
else:
    for i in range(200):
        t.emit_log(2, "agent::agent", f"console line {i}")
note("exiting", time.time())
"""


@contextlib.contextmanager
def external_chat():
    """The scripted chat server (one tool call, then the answer) in a process
    of its own; its base URL."""
    proc = subprocess.Popen([sys.executable, "-m", "chat_server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, env=child_env())
    try:
        yield proc.stdout.readline().strip()
    finally:
        proc.stdin.close()
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def read_obs(path):
    obs = {}
    if path.exists():
        for line in path.read_text().splitlines():
            obs.update(json.loads(line))
    return obs


def log_text(home):
    """Every log file under `home`, rotated ones first."""
    files = sorted((Path(home) / ".vko" / "log").glob("vko*.log"), key=lambda f: (f.name == "vko.log", f.name))
    return "".join(f.read_text(errors="replace") for f in files)


class Scenarios:
    """Runs each program once, side by side with the others started with it;
    what it saw, with `rc`, `stdout`, `log` (its log file) and `ended` (when it
    ended) added."""

    def __init__(self, factory):
        self.factory = factory
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=8)
        self.runs = {}

    def start(self, name):
        # The program's home is made here, on the test's thread: pytest's
        # temporary directories are not made safely from several threads.
        if name not in self.runs:
            home = self.factory.mktemp(name.replace(" ", "-"))
            self.runs[name] = self.pool.submit(getattr(self, "run_" + name.replace(" ", "_")), home)

    def __call__(self, name):
        self.start(name)
        return self.runs[name].result()

    def program(self, home, body, *args, env=None, timeout=300):
        obs_path = home / "obs.jsonl"
        proc = run_child(PRELUDE + textwrap.dedent(body), obs_path, *args, home=home,
                         env={"VKO_LOG": "info", **(env or {})}, timeout=timeout, check=False)
        obs = read_obs(obs_path)
        obs.update(rc=proc.returncode, stdout=proc.stdout, stderr=proc.stderr[-3000:], log=log_text(home),
                   ended=time.time())
        return obs

    def run_fork(self, home):
        with external_chat() as base_url:
            return self.program(home, FORK, base_url)

    def run_bus(self, home):
        return self.program(home, BUS)

    def run_cancel(self, home):
        with external_chat() as base_url:
            return self.program(home, CANCEL, base_url)

    def run_loops(self, home):
        return self.program(home, LOOPS)

    def run_exit(self, home):
        from mcp_support import SERVER, Peer

        peer = Peer([sys.executable, "-W", "ignore", SERVER, "http"])
        server = ChatServer(responder=respond)
        try:
            obs = self.program(home, EXIT, server.base_url, f"http://127.0.0.1:{peer.port}/mcp")
            obs["hanging transfer closed"] = server.wait_closed(15)
        finally:
            server.close()
            peer.stop()
        return obs

    def console(self, home, mode, bytes_per_read, pause):
        """The console program with its stdout read `bytes_per_read` at a time
        every `pause` seconds; the observations and the text read."""
        obs_path = home / "obs.jsonl"
        proc = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(CONSOLE), str(obs_path), mode],
                                env=child_env(home, {"VKO_LOG": "warn"}), cwd=str(home), stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        chunks = []
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            chunk = proc.stdout.read1(bytes_per_read)
            if not chunk:
                break
            chunks.append(chunk)
            time.sleep(pause)
        proc.kill()
        proc.wait()
        obs = read_obs(obs_path)
        obs.update(rc=proc.returncode, stdout=b"".join(chunks).decode(errors="replace"), log=log_text(home),
                   ended=time.time())
        return obs

    def run_console(self, home):
        return self.console(home, "plain", 1 << 16, 0)

    def run_console_nonblocking(self, home):
        return self.console(home, "nonblocking", 4096, 0.005)

    def run_console_long(self, home):
        return self.console(home, "long", 1024, 0.025)


@pytest.fixture(scope="module")
def scenario(request, tmp_path_factory):
    """The programs, all those the selected checks read started at once."""
    scenarios = Scenarios(tmp_path_factory)
    for item in request.session.items:
        params = getattr(getattr(item, "callspec", None), "params", {})
        if "row" in params:
            name = CHECKS[(params["row"], params["event"])][params["index"]][0]
            for n in [name] if name else ["console nonblocking", "console long"]:
                scenarios.start(n)
    yield scenarios
    scenarios.pool.shutdown()


# ---- the checks --------------------------------------------------------------------

SUMMED = re.compile(r"stream handler failed \d+ times since the last line")
LOOKED_UP = re.compile(r'^done: "looked up in \d+"$')


def answered(value):
    return value == "answer"


def prompt_exit(o, started_key, bound=15):
    """The program (or the child) ended within `bound` seconds of `started_key`."""
    return started_key in o and o["ended" if started_key == "exiting" else "child exited at"] - o[started_key] < bound


def all_lines_arrived(o, count):
    """Every "console line i" (i < count) reached stdout, or the drop lines count the missing."""
    seen = {int(n) for n in re.findall(r"console line (\d+)\n", o["stdout"])}
    dropped = sum(int(n) for n in re.findall(r"(\d+) log lines were left out here", o["stdout"]))
    return len(seen) + dropped >= count and (count - 1 in seen or dropped > 0)


def fork_child_ok(o):
    return o.get("child exit") == 0 and prompt_exit(o, "child done")


def waiters_at_fork_ok(o):
    """Native threads waited for the interpreter lock at the fork (they ran the
    tools as soon as the parent let go of it), and the child's exit did not
    wait for them."""
    seen = o["waiters"]
    return (seen["tools"] == 8 and 0 <= seen["first after the fork"] < 0.5 and seen["answered"] == 8
            and o["waiters child exit"] == 0 and o["waiters child exited at"] - o["waiters child done"] < 3)


def held_lock_child_ok(o):
    """The fork came while the registration held the agent's lock, and the
    child's calls on that agent worked."""
    n = o["held attempt"]
    return (o["held at fork"] is True and o["held parent skills"] is None and o["held child exit"] == 0
            and o[f"held child state {n}"] is True and o[f"held child run {n}"] == "answer")


def failed_stream(text):
    """A streamed query answered with its handler's failure."""
    return isinstance(text, str) and "query returned an error" in text


def storm_ok(o):
    storm = o.get("storm", {})
    pids = storm.get("children", [])
    return (bool(pids) and storm["codes"] == [0] * len(pids)
            and all(answered(o.get(f"storm {p}")) and f"storm line {p}" in o["log"] for p in pids))


def console_exit_plain(o):
    return o["rc"] == 0 and all_lines_arrived(o, 200)


def console_exit_under_pressure(scenario):
    return all_lines_arrived(scenario("console nonblocking"), 1500) and all_lines_arrived(scenario("console long"), 50)


def ended(pid):
    """The process `pid` ends (or is a zombie) within a while."""
    return isinstance(pid, int) and wait_for(lambda: not alive(pid), 20)


# (row, event): [(scenario, check)] or [(scenario, check)]; a check gets
# the scenario's observations (or, for scenario None, the scenario runner).
CHECKS = {
    ("runtime.workers", "fork"): [
        ("fork", lambda o: LOOKED_UP.match(o["child new agent"]) and LOOKED_UP.match(o["parent agent after"]))],
    ("runtime.workers", "cancel"): [("cancel", lambda o: o["native call after cancels"] == "x")],
    ("runtime.workers", "loop close"): [("loops", lambda o: o["next loop"]["native"] == "x")],
    ("runtime.workers", "exit"): [("exit", lambda o: o["rc"] == 0 and prompt_exit(o, "exiting"))],

    ("runtime.pool", "fork"): [("fork", lambda o: LOOKED_UP.match(o["child new agent"]) and fork_child_ok(o))],
    ("runtime.pool", "cancel"): [
        ("cancel", lambda o: o["run ended before its running tool"] == [True, True] and o["running tool ran to its end"]),
        ("cancel", lambda o: o["tools called after their cancel"] == 0)],
    ("runtime.pool", "loop close"): [("loops", lambda o: o["tool calls once settled"] == 0)],
    ("runtime.pool", "exit"): [("exit", lambda o: o["rc"] == 0 and prompt_exit(o, "exiting"))],

    ("runtime.deadlines", "fork"): [("fork", lambda o: o["child deadline"][0] is None and o["child deadline"][1] < 10)],
    ("runtime.deadlines", "cancel"): [
        ("bus", lambda o: o["timed recv after cancelled timed recv"][0] is None
         and o["timed recv after cancelled timed recv"][1] < 10)],
    ("runtime.deadlines", "loop close"): [
        ("bus", lambda o: o["timed recv in next loop"][0] is None and o["timed recv in next loop"][1] < 10)],
    ("runtime.deadlines", "exit"): [("exit", lambda o: o["rc"] == 0 and prompt_exit(o, "exiting"))],

    ("runtime.cancel-token", "fork"): [("fork", lambda o: o["child shell cancel"] is True)],
    ("runtime.cancel-token", "cancel"): [("cancel", lambda o: o["shell killed"] is True)],
    ("runtime.cancel-token", "loop close"): [("loops", lambda o: o["shell killed"] is True)],
    ("runtime.cancel-token", "exit"): [("exit", lambda o: o["rc"] == 0 and ended(o.get("shell pid")))],

    ("bridge.task", "fork"): [("fork", lambda o: o["child cancel"] is True and o["child shell cancel"] is True)],
    ("bridge.task", "cancel"): [("cancel", lambda o: o["task cancelled"] is True)],
    ("bridge.task", "loop close"): [("loops", lambda o: o["probes cancelled"] is True)],
    ("bridge.task", "exit"): [("exit", lambda o: o["rc"] == 0 and prompt_exit(o, "exiting"))],

    ("bridge.cancel-line", "fork"): [
        ("fork", lambda o: o["child cancel"] is True),
        ("bus", lambda o: o["child cancel after old receive"] is True)],
    ("bridge.cancel-line", "cancel"): [("cancel", lambda o: o["200 cancelled"] is True)],
    ("bridge.cancel-line", "loop close"): [("loops", lambda o: o["probes cancelled"] is True)],
    ("bridge.cancel-line", "exit"): [("exit", lambda o: o["rc"] == 0 and prompt_exit(o, "exiting"))],

    ("bridge.loop-queue", "fork"): [
        ("fork", lambda o: o["child in loop"] == "child" and o["child in loop exit"] == 0),
        ("fork", lambda o: o["parent in loop"] == "parent" and o["parent in loop after"] == "again")],
    ("bridge.loop-queue", "cancel"): [("cancel", lambda o: o["cancelled future left alone"] == [True, []])],
    ("bridge.loop-queue", "loop close"): [("loops", lambda o: o["loops freed"] is True and o["eventfds grown"] <= 0)],
    ("bridge.loop-queue", "exit"): [("exit", lambda o: o["rc"] == 0 and prompt_exit(o, "exiting"))],

    ("bridge.orphans", "fork"): [("fork", lambda o: o["child orphans freed"] is True)],
    ("bridge.orphans", "cancel"): [("cancel", lambda o: o["cancelled completion freed"] is True)],
    ("bridge.orphans", "loop close"): [("loops", lambda o: o["held completion freed"] is True)],
    ("bridge.orphans", "exit"): [("exit", lambda o: o["rc"] == 0 and prompt_exit(o, "exiting") and not o["stderr"])],

    ("gil.waiter", "fork"): [
        ("fork", lambda o: LOOKED_UP.match(o["child new agent"]) and fork_child_ok(o)),
        ("fork", waiters_at_fork_ok)],
    ("gil.waiter", "cancel"): [("cancel", lambda o: o["tools called after their cancel"] == 0)],
    ("gil.waiter", "loop close"): [("loops", lambda o: o["tool calls once settled"] == 0)],
    ("gil.waiter", "exit"): [("exit", lambda o: o["rc"] == 0 and prompt_exit(o, "exiting", 10))],

    ("agent.slots", "fork"): [
        ("fork", lambda o: LOOKED_UP.match(o["child parent agent"]) and LOOKED_UP.match(o["parent agent after"])),
        ("fork", held_lock_child_ok)],
    ("agent.slots", "cancel"): [("cancel", lambda o: o["run after cancels"] == "answer")],
    ("agent.slots", "loop close"): [("loops", lambda o: o["next loop"]["run"] == "answer")],
    ("agent.slots", "exit"): [("exit", lambda o: o["rc"] == 0 and prompt_exit(o, "exiting"))],

    ("tools.async-thread", "fork"): [("bus", lambda o: o["served call across fork"] == "slow done")],
    ("tools.async-thread", "cancel"): [
        ("bus", lambda o: o["served call cancelled"] and o["served tool ran to its end"]
         and o["served call after cancel"] == "quick done")],
    ("tools.async-thread", "loop close"): [("bus", lambda o: o["served call in next loop"] == "quick done")],
    ("tools.async-thread", "exit"): [("exit", lambda o: o["rc"] == 0 and prompt_exit(o, "exiting"))],

    ("tools.shell", "fork"): [
        ("fork", lambda o: "shell-ok" in o["child shell"] and "shell-ok" in o["parent shell"]
         and o["child shell cancel"] is True)],
    ("tools.shell", "cancel"): [("cancel", lambda o: o["shell killed"] is True)],
    ("tools.shell", "loop close"): [("loops", lambda o: o["shell killed"] is True)],
    ("tools.shell", "exit"): [("exit", lambda o: o["rc"] == 0 and ended(o.get("shell pid")))],

    ("http.driver", "fork"): [
        ("fork", lambda o: LOOKED_UP.match(o["child new agent"]) and LOOKED_UP.match(o["parent agent after"]))],
    ("http.driver", "cancel"): [("cancel", lambda o: o["transfer closed"] is True)],
    ("http.driver", "loop close"): [("loops", lambda o: o["requests after their loop closed"] == 0)],
    ("http.driver", "exit"): [("exit", lambda o: o["rc"] == 0 and o["hanging transfer closed"] is True)],

    ("http.connections", "fork"): [
        ("fork", lambda o: LOOKED_UP.match(o["child parent agent"]) and LOOKED_UP.match(o["parent agent after"]))],
    ("http.connections", "cancel"): [("cancel", lambda o: o["run after cancels"] == "answer")],
    ("http.connections", "loop close"): [("loops", lambda o: o["next loop"]["run"] == "answer")],
    ("http.connections", "exit"): [("exit", lambda o: o["rc"] == 0 and o["hanging transfer closed"] is True)],

    ("mcp.process", "fork"): [
        ("fork", lambda o: "client created before fork" in o["child old stdio mcp"]
         and "child's own" in o["child new mcp"] and "parent's" in o["parent mcp after"]
         and o["parent mcp pids after"] is True)],
    ("mcp.process", "cancel"): [
        ("cancel", lambda o: "after" in o["mcp stdio after cancel"] and o["mcp stdio same server"] is True)],
    ("mcp.process", "loop close"): [
        ("loops", lambda o: "next loop" in o["next loop"]["stdio"] and o["mcp same servers"] is True)],
    ("mcp.process", "exit"): [
        ("exit", lambda o: o["rc"] == 0 and bool(o.get("mcp pids")) and all(ended(p) for p in o["mcp pids"]))],

    ("process.spawn", "fork"): [
        ("fork", lambda o: "shell-ok" in o["child shell"] and "child's own" in o["child new mcp"]
         and o["parent mcp pids after"] is True)],
    ("process.spawn", "cancel"): [
        ("cancel", lambda o: o["shell killed"] is True and o["mcp stdio same server"] is True)],
    ("process.spawn", "loop close"): [
        ("loops", lambda o: "next loop" in o["next loop"]["stdio"] and o["mcp same servers"] is True)],
    ("process.spawn", "exit"): [
        ("exit", lambda o: o["rc"] == 0 and ended(o.get("shell pid")) and bool(o.get("mcp pids"))
         and all(ended(p) for p in o["mcp pids"]))],
    ("mcp.watcher", "fork"): [
        ("fork", lambda o: "client created before fork" in o["child old stdio mcp"]
         and "parent's" in o["parent mcp after"] and o["parent mcp pids after"] is True)],
    ("mcp.watcher", "cancel"): [
        ("cancel", lambda o: "after" in o["mcp stdio after cancel"] and o["mcp stdio same server"] is True)],
    ("mcp.watcher", "loop close"): [
        ("loops", lambda o: "next loop" in o["next loop"]["stdio"] and o["mcp same servers"] is True)],
    ("mcp.watcher", "exit"): [
        ("exit", lambda o: o["rc"] == 0 and bool(o.get("mcp pids")) and all(ended(p) for p in o["mcp pids"]))],

    ("mcp.http", "fork"): [
        ("fork", lambda o: "client created before fork" in o["child old http mcp"]
         and "parent's" in o["parent http mcp after"])],
    ("mcp.http", "cancel"): [("cancel", lambda o: "after" in o["mcp http after cancel"])],
    ("mcp.http", "loop close"): [("loops", lambda o: "next loop" in o["next loop"]["http"])],
    ("mcp.http", "exit"): [("exit", lambda o: o["rc"] == 0 and prompt_exit(o, "exiting"))],

    ("log.file", "fork"): [
        ("fork", lambda o: fork_child_ok(o) and "parent line after the fork" in o["log"]
         and re.search(r"child line \d+", o["log"])),
        ("fork", storm_ok)],
    ("log.file", "cancel"): [("cancel", lambda o: "line after the cancels" in o["log"])],
    ("log.file", "loop close"): [("loops", lambda o: "line after the closed loops" in o["log"])],
    ("log.file", "exit"): [("exit", lambda o: "last line before exit" in o["log"])],

    ("log.console", "fork"): [
        ("fork", lambda o: "parent line after the fork" in o["stdout"] and fork_child_ok(o)),
        ("fork", lambda o: o["child console fds"] == [])],
    ("log.console", "cancel"): [("cancel", lambda o: "line after the cancels" in o["stdout"])],
    ("log.console", "loop close"): [("loops", lambda o: "line after the closed loops" in o["stdout"])],
    ("log.console", "exit"): [
        ("console", console_exit_plain),
        (None, console_exit_under_pressure)],

    ("log.sums", "fork"): [("fork", lambda o: fork_child_ok(o) and o["child sums"] is True and SUMMED.search(o["log"]))],
    ("log.sums", "cancel"): [
        ("cancel", lambda o: o["rc"] == 0 and failed_stream(o["stream after cancelled read"]) and SUMMED.search(o["log"]))],
    ("log.sums", "loop close"): [
        ("loops", lambda o: o["rc"] == 0 and failed_stream(o["stream in next loop"]) and SUMMED.search(o["log"]))],
    ("log.sums", "exit"): [("exit", lambda o: o["rc"] == 0 and prompt_exit(o, "exiting") and SUMMED.search(o["log"]))],

    ("agent.parts", "fork"): [
        ("fork", lambda o: LOOKED_UP.match(o["child parent agent"]) and LOOKED_UP.match(o["parent agent after"]))],
    ("agent.parts", "cancel"): [("cancel", lambda o: o["run after cancels"] == "answer")],
    ("agent.parts", "loop close"): [("loops", lambda o: o["next loop"]["run"] == "answer")],
    ("agent.parts", "exit"): [("exit", lambda o: o["rc"] == 0 and prompt_exit(o, "exiting"))],

    ("agent.rpc", "fork"): [("bus", lambda o: o["served call across fork"] == "slow done")],
    ("agent.rpc", "cancel"): [("bus", lambda o: o["served call cancelled"] and o["served call after cancel"] == "quick done")],
    ("agent.rpc", "loop close"): [("bus", lambda o: o["served call in next loop"] == "quick done")],
    ("agent.rpc", "exit"): [("exit", lambda o: o["rc"] == 0 and prompt_exit(o, "exiting"))],

    ("config.loader", "fork"): [("fork", lambda o: o["child config"] == {"x": {"a": 1}} and fork_child_ok(o))],
    ("config.loader", "cancel"): [("cancel", lambda o: o["config after cancels"] == {"x": {"a": 1}})],
    ("config.loader", "loop close"): [("loops", lambda o: o["config after closed loops"] == {"x": {"a": 1}})],
    ("config.loader", "exit"): [("exit", lambda o: o["rc"] == 0 and prompt_exit(o, "exiting"))],

    ("core.async-lock", "fork"): [("fork", lambda o: "client created before fork" in o["child old stdio mcp"])],
    ("core.async-lock", "cancel"): [("bus", lambda o: o["recv after cancelled recv"] == "m1")],
    ("core.async-lock", "loop close"): [("bus", lambda o: o["recv after loop close"] == "m4")],
    ("core.async-lock", "exit"): [("bus", lambda o: o["publisher exit"][0] == 0 and o["publisher exit"][1] < 15)],

    ("core.stream", "fork"): [("fork", lambda o: o["child sums"] is True and fork_child_ok(o))],
    ("core.stream", "cancel"): [("cancel", lambda o: failed_stream(o["stream after cancelled read"]))],
    ("core.stream", "loop close"): [("loops", lambda o: failed_stream(o["stream in next loop"]))],
    ("core.stream", "exit"): [("exit", lambda o: o["rc"] == 0 and prompt_exit(o, "exiting"))],

    ("files", "fork"): [("fork", lambda o: o["child skills"] is None and o["held parent skills"] is None)],
    ("files", "cancel"): [("cancel", lambda o: o["session file after cancels"] is True)],
    ("files", "loop close"): [("loops", lambda o: o["session file after closed loops"] is True)],
    ("files", "exit"): [("exit", lambda o: o["rc"] == 0 and prompt_exit(o, "exiting"))],

    ("bus.session", "fork"): [
        ("bus", lambda o: o["parent bus after fork"] == "after fork" and o["parent done"] is True),
        ("bus", lambda o: o["child bus create"] == "Bus" or o["child bus create"].startswith("ERR RuntimeError"))],
    ("bus.session", "cancel"): [("bus", lambda o: o["bus after cancelled create"] == "Bus")],
    ("bus.session", "loop close"): [("bus", lambda o: o["recv in next loop"] == "m5")],
    ("bus.session", "exit"): [("bus", lambda o: o["publisher exit"][0] == 0 and o["publisher exit"][1] < 15)],

    ("bus.outbox", "fork"): [("bus", lambda o: o["child old publish"].startswith("ERR RuntimeError"))],
    ("bus.outbox", "cancel"): [("bus", lambda o: o["recv after cancelled publish"] == "m2")],
    ("bus.outbox", "loop close"): [("bus", lambda o: o["recv after loop close"] == "m4")],
    ("bus.outbox", "exit"): [("bus", lambda o: o["tail received"] == 300)],

    ("bus.subscription", "fork"): [("bus", lambda o: o["child old receive"].startswith("ERR RuntimeError"))],
    ("bus.subscription", "cancel"): [("bus", lambda o: o["recv after cancelled recv"] == "m1")],
    ("bus.subscription", "loop close"): [("bus", lambda o: o["recv after loop close"] == "m4")],
    ("bus.subscription", "exit"): [("bus", lambda o: o["publisher exit"][0] == 0 and o["publisher exit"][1] < 15)],
}

TABLE = read_table()


def cases():
    for row, cells in TABLE.items():
        for event in EVENTS:
            opened = OPEN.search(cells[event])
            for i, check in enumerate(CHECKS.get((row, event), [])):
                marks = []
                if len(check) > 2 and opened:
                    # Strict: an open check that passes fails, so the marker
                    # goes with the mend.
                    marks = [pytest.mark.xfail(reason=f"{row} at {event}: {opened.group(1)}", strict=True)]
                yield pytest.param(row, event, i, id=f"{row}-{event.replace(' ', '-')}-{i}", marks=marks)


def test_every_cell_has_a_check_and_every_check_a_cell():
    cells = {(row, event) for row in TABLE for event in EVENTS}
    assert sorted(cells - {k for k, v in CHECKS.items() if v}) == [], "cells without a check"
    assert sorted(set(CHECKS) - cells) == [], "checks without a cell"
    for (row, event), checks in CHECKS.items():
        if OPEN.search(TABLE[row][event]):
            assert any(len(c) > 2 for c in checks), f"{row} at {event} is open but no check says which"
        else:
            assert not any(len(c) > 2 for c in checks), f"{row} at {event}: a check tagged open, its cell is not"


@pytest.mark.parametrize("row, event, index", list(cases()))
def test_cell(scenario, row, event, index):
    name, check, *_ = CHECKS[(row, event)][index]
    if name is None:
        assert check(scenario), f"{row} at {event}"
        return
    obs = scenario(name)
    try:
        ok = check(obs)
    except (KeyError, TypeError, IndexError) as e:
        ok = False
        missing = e
    else:
        missing = None
    shown = {k: (v[-1500:] if isinstance(v, str) else v) for k, v in obs.items() if k not in ("log",)}
    assert ok, f"{row} at {event} ({TABLE[row][event]}): {missing!r} in {json.dumps(shown, indent=1)[:6000]}"


THREADS = """
ceiling, runs, base_url = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
peak = [0]
stop = threading.Event()
def sample():
    while not stop.is_set():
        peak[0] = max(peak[0], len(os.listdir("/proc/self/task")))
        time.sleep(0.02)
threading.Thread(target=sample, daemon=True).start()

def lookup(args):
    time.sleep(2)
    return json.dumps("found")

async def main():
    ag = agent(base_url)
    await ag.add_tool(tool("lookup", lookup))
    return await asyncio.gather(*(ag.react(f"task {i}") for i in range(runs)), return_exceptions=True)

results = run(main(), 240)
stop.set()
note("answered", sum(r == "The answer is 42." for r in results) if isinstance(results, list) else results)
note("peak threads", peak[0])
"""


def test_threads_stay_under_the_stated_ceiling(tmp_path):
    ceiling = stated_ceiling()
    if ceiling is None:
        pytest.xfail("the list states no thread ceiling: issue 41 row 7")
    # Past one lane's ceiling of jobs (the pool's own test holds each lane to
    # it); a local chat server answers this many runs at once in time.
    runs = min(ceiling + 200, 3000)
    obs_path = tmp_path / "obs.jsonl"
    with external_chat() as base_url:
        run_child(PRELUDE + textwrap.dedent(THREADS), obs_path, ceiling, runs, base_url, home=tmp_path, timeout=300)
    obs = read_obs(obs_path)
    # The sampling thread and the main thread are the test's own.
    assert obs["answered"] == runs and obs["peak threads"] - 2 <= ceiling, obs

# ---- the declarations in the sources -----------------------------------------------
# What the native sources declare, read with a light tokeniser: comments,
# strings and preprocessor lines blanked, then each brace's opening read to
# know the class or function around a declaration.

DIRS = ("core", "react", "agent", "bus", "config", "logging", "tvko")
SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".rs"}

# Lock types, as written in declarations: the standard ones, the fork-safe
# kit's (core::sync), the module's own, pthread's.
LOCK_TYPES = [
    r"std::(?:recursive_|timed_|recursive_timed_|shared_|shared_timed_)?mutex",
    r"std::condition_variable(?:_any)?",
    r"(?:(?:core::)?sync::)?(?:Mutex|SharedMutex|CondVar|RecursiveMutex)",
    r"(?:kit::)?PoisonMutex",
    r"(?:(?:core::)?rt::)?AsyncMutex",
    r"(?:(?:core::)?rt::)?AsyncLocked<[^;{}()]*>",
    r"pthread_(?:mutex|cond|rwlock|spinlock)_t",
]
LOCK = "(?:" + "|".join(LOCK_TYPES) + ")"
WRAP = r"(?:std::(?:optional|unique_ptr|shared_ptr)\s*<\s*)"
QUEUE_TYPES = [
    r"std::(?:deque|queue|priority_queue)\s*<[^;{}]*>",
    r"boost::lockfree::\w+\s*<[^;{}]*>",
    r"(?:boost::)?asio::experimental::concurrent_channel\s*<[^;{}]*>",
]
DESCRIPTOR_TYPES = [r"spdlog::details::file_helper", r"std::[io]?fstream", r"std::ofstream", r"FILE\s*\*"]

# A call that makes a descriptor. These names are free of other meanings:
FD_CALLS = ["pipe2", "eventfd", "pidfd_open", "memfd_create", "socketpair", "epoll_create1?", "timerfd_create",
            "signalfd", "inotify_init1?", "dup[23]?", "accept4?"]
# ... and these are methods as often: counted when called as `::name`.
FD_CALLS_QUALIFIED = ["open", "openat", "pipe", "socket", "creat"]
PROCESS_CALLS = ["posix_spawnp?", "_?_?Fork", "fork", "vfork"]

CPP_PATTERNS = [
    # kind, regex (group "name" when the declaration has one)
    ("lock", rf"(?<![\w:<])(?:{WRAP})?{LOCK}\s*>?\s*\*?\s*(?P<name>\w+)\s*(?=[;{{=(\[])"),
    ("lock", rf"(?<![\w:<])auto\s*\*\s*(?P<name>\w+)\s*=\s*new\s+{LOCK}"),
    ("lock", rf"class\s+(?P<name>\w+)\s*(?:final\s*)?:(?!:)[^;{{]*base_sink\s*<\s*{LOCK}\s*>"),
    ("lock", r"SYS_futex(?P<none>)"),
    ("thread", r"(?<![\w:])std::j?thread\s*(?:[({]|(?P<name>\w+)\s*[({;=])"),
    ("thread", r"(?<![\w:])pthread_create\s*\("),
    ("descriptor", r"(?<![\w.>:])(?:::)?(?P<call>" + "|".join(FD_CALLS) + r")\s*\("),
    ("descriptor", r"(?<![\w.>])::(?P<call>" + "|".join(FD_CALLS_QUALIFIED) + r")\s*\("),
    ("descriptor", r"SYS_(?P<call>pidfd_open|memfd_create|pidfd_getfd)\b"),
    ("descriptor", r"(?<![\w:<])(?:" + "|".join(DESCRIPTOR_TYPES) + r")\s*(?P<name>\w+)\s*(?=[;{=])"),
    ("process", r"(?<![\w.>:])(?:::)?(?P<call>" + "|".join(PROCESS_CALLS) + r")\s*\("),
    ("process", r"(?<![\w.>])::(?P<call>clone3?)\s*\("),
    ("process", r"SYS_(?P<call>clone3?|fork|vfork)\b"),
    ("queue", rf"(?<![\w:<])(?:{WRAP})?(?:" + "|".join(QUEUE_TYPES) + r")\s*>?\s*\*?\s*(?P<name>\w+)\s*(?=[;{=])"),
    ("queue", r"(?<![\w:])(?:core::)?(?:rt::)?(?P<call>channel)\s*<[^;{}()]*>\s*\("),
]

RUST_PATTERNS = [
    ("lock", r"(?P<name>\w+)\s*:\s*(?:Arc\s*<\s*)?(?:std::sync::|parking_lot::)?(?:Mutex|RwLock|Condvar)\b"),
    ("lock", r"let\s+(?:mut\s+)?(?P<name>\w+)\s*=\s*(?:Arc::new\(\s*)?(?:std::sync::)?(?:Mutex|RwLock|Condvar)::new\b"),
    ("thread", r"(?<![\w])(?:std::)?thread::(?:Builder::new\(\)|spawn\b|scope\b)(?P<call>)"),
    ("queue", r"(?<![\w])(?:std::sync::)?(?:mpsc::)?(?P<call>(?:sync_)?channel)\s*(?:::<[^>]*>)?\s*\("),
    ("queue", r"(?P<name>\w+)\s*:\s*(?:std::collections::)?VecDeque\b"),
    ("process", r"(?<![\w])(?:std::process::)?Command::new\b(?P<call>)"),
    ("descriptor", r"(?<![\w])(?:File::(?:open|create)|UnixStream::connect|TcpStream::connect|TcpListener::bind)\b(?P<call>)"),
]

CONTROL = {"if", "for", "while", "switch", "catch", "else", "do", "try", "return", "sizeof", "decltype",
           "noexcept", "alignas", "requires", "static_assert", "defined", "__attribute__", "co_return", "co_await"}


def strip_cpp(text):
    """The text with comments, strings and character literals blanked
    (newlines kept, so line numbers hold)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(c)  # a digit separator (1'000)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * max(0, j - i - 2) + c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def strip_rust(text):
    """As strip_cpp, for Rust (no character literals blanked: lifetimes look
    alike, and no pattern reads inside one)."""
    text = re.sub(r'r(#*)"(?:.|\n)*?"\1', lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append('"' + re.sub(r"[^\n]", " ", text[i + 1:j - 1]) + '"')
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def _paren_groups(head):
    """(start, end) of each top-level parenthesised group of `head`, and
    whether every bracket closes."""
    groups, depth, start = [], 0, 0
    for i, c in enumerate(head):
        if c == "(":
            if depth == 0:
                start = i
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                groups.append((start, i))
            if depth < 0:
                return groups, False
    return groups, depth == 0


def classify_cpp(head):
    """What a block opened after `head` is: ("class", name), ("function",
    name), ("namespace", None) or ("block", None) (a lambda, a statement's
    body, an initialiser)."""
    head = re.sub(r"\s+", " ", head).strip()
    head = re.sub(r"^(?:(?:public|private|protected) ?: ?)+", "", head)
    if re.match(r"^(?:inline )?namespace\b", head) or re.match(r"^extern\s*\"", head) or head.startswith("extern "):
        return "namespace", None
    bare = re.sub(r"^template ?<.*?>\s*(?=(?:class|struct|union|enum)\b)", "", head)
    m = re.match(r"^(?:\[\[[^\]]*\]\] ?)?(?:typedef )?(?:enum (?:class |struct )?|class |struct |union )(?:alignas ?\([^)]*\) ?)?"
                 r"(?:\[\[[^\]]*\]\] ?)?([\w:]+)", bare)
    if m and "=" not in bare.split(m.group(1), 1)[0]:
        return "class", m.group(1).split("::")[-1]
    groups, balanced = _paren_groups(head)
    if not balanced or not groups:
        return "block", None
    # The body of a function: the head ends with its parameters and
    # qualifiers (or a constructor's initialisers).
    tail = head[groups[-1][1] + 1:]
    if not re.fullmatch(r"(?: ?(?:const|volatile|noexcept|override|final|mutable|&|&&))*(?: ?-> ?[^{};=]+)? ?", tail):
        return "block", None
    for start, _ in groups:
        m = re.search(r"([~\w][\w:<>,~ ]*?)\s*$", head[:start])
        name = m.group(1).strip() if m else ""
        last = re.split(r"[\s:]+", name)[-1] if name else ""
        if not name or last in CONTROL:
            if last in ("decltype", "noexcept", "alignas", "__attribute__", "requires"):
                continue
            return "block", None
        if head[:start].rstrip().endswith(("]", ")")):
            return "block", None  # a lambda
        name = re.sub(r"<[^<>]*>", "", name).split()[-1]
        return "function", name.strip(":") or None
    return "block", None


def classify_rust(head):
    head = re.sub(r"\s+", " ", head).strip()
    m = re.search(r"\bfn (\w+)", head)
    if m:
        return "function", m.group(1)
    m = re.match(r"^(?:pub(?:\([^)]*\))? )?(?:unsafe )?impl(?:<[^{]*?>)? (?:[\w:<>, ]+ for )?([\w:]+)", head)
    if m:
        return "class", m.group(1).split("::")[-1]
    m = re.match(r"^(?:pub(?:\([^)]*\))? )?(?:struct|enum|union|trait) (\w+)", head)
    if m:
        return "class", m.group(1)
    if re.match(r"^(?:pub(?:\([^)]*\))? )?mod ", head) or head.startswith("extern"):
        return "namespace", None
    return "block", None


def blank_preprocessor(text):
    """Preprocessor lines (with their continuations) blanked."""
    return re.sub(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.M)


def scopes(text, classify):
    """For each offset of `text` (stripped), its scope: (the names of the
    classes and functions around it, outer first; whether it is inside a
    function or a block of one). Returned as a function of the offset."""
    marks = []  # (offset, names, local) from each brace on
    stack = []  # (kind, name)
    last = 0
    names, local = (), False
    marks.append((0, names, local))
    for i, c in enumerate(text):
        if c in ";":
            last = i + 1
        elif c == "{":
            kind, name = classify(text[last:i])
            stack.append((kind, name))
            last = i + 1
        elif c == "}":
            if stack:
                stack.pop()
            last = i + 1
        else:
            continue
        names = tuple(n for k, n in stack if n and k in ("class", "function"))
        local = any(k in ("function", "block") for k, _ in stack)
        marks.append((i + 1, names, local))
    offsets = [m[0] for m in marks]

    def at(offset):
        k = bisect.bisect_right(offsets, offset) - 1
        return marks[k][1], marks[k][2]

    return at


def _lock_free_nodes(text):
    """Types with a `next` pointer to their own kind: nodes of a linked stack."""
    return {m.group(1) for m in re.finditer(r"\b(?:struct|class) (\w+)\b[^;{]*\{", text)
            if re.search(r"\b(?:std::atomic<\s*)?" + m.group(1) + r"\s*\*\s*>?\s*next\b", text[m.end():m.end() + 4000])}


def scan_file(path, rel):
    raw = path.read_text(errors="replace")
    rust = path.suffix == ".rs"
    text = strip_rust(raw) if rust else blank_preprocessor(strip_cpp(raw))
    at = scopes(text, classify_rust if rust else classify_cpp)
    patterns = list(RUST_PATTERNS if rust else CPP_PATTERNS)
    if not rust:
        # Aliases of a queue type (`using Chan = concurrent_channel<...>`)
        # declare queues under their own name; a lock-free stack's head.
        aliases = [m.group(1) for m in re.finditer(
            r"\busing (\w+)\s*=\s*(?:" + "|".join(QUEUE_TYPES) + r")\s*;", text)]
        if aliases:
            alias = "(?:" + "|".join(aliases) + ")"
            patterns.append(("queue", rf"(?<![\w:<]){alias}\s+(?P<name>\w+)\s*(?=[;{{=])"))
            patterns.append(("queue", rf"(?<![\w:<])(?:{WRAP}){alias}\s*>\s*(?P<name>\w+)\s*(?=[;{{=])"))
        nodes = _lock_free_nodes(text)
        if nodes:
            node = "(?:" + "|".join(nodes) + ")"
            patterns.append(("queue", rf"std::atomic\s*<\s*{node}\s*\*\s*>\s*(?P<name>\w+)\s*(?=[;{{=(])"))
    found = []
    for kind, pattern in patterns:
        for m in re.finditer(pattern, text):
            scope, local = at(m.start())
            groups = m.groupdict()
            name = groups.get("name")
            if kind == "queue" and name and local:
                continue  # a function's own batch or work list
            if name:
                key = "::".join((*scope, name))
            else:
                what = groups.get("call") or ("thread" if kind == "thread" else kind)
                if kind == "thread":
                    what = "thread"
                key = f"{what} in {'::'.join(scope) or 'namespace scope'}"
            line = text.count("\n", 0, m.start()) + 1
            found.append((rel, kind, key, line))
    return found


# The fork-safe lock kit: the locks it wraps are the storage of each of its
# locks, listed where that one is declared.
KIT = "core/sync.hpp"


def scan(root=NOTE.parent):
    """Every declaration found: [(file, kind, key, line)], files relative to
    the repository."""
    out = []
    for d in DIRS:
        for path in sorted((root / d).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            if "/target/" in rel or "/tests/" in rel or rel == KIT:
                continue
            out.extend(scan_file(path, rel))
    # One entry per (file, key): a lock declared and made in one statement,
    # or a call two patterns match, is one item.
    seen, unique = set(), []
    for item in out:
        if (item[0], item[2]) not in seen:
            seen.add((item[0], item[2]))
            unique.append(item)
    return unique


def read_declared():
    """{(file, name): row} of the list's section on where each is declared."""
    text = NOTE.read_text()
    section = text[text.index("## Where each is declared"):]
    out = {}
    for line in section.splitlines():
        m = re.match(r"^- ([\w.-]+): (.*)$", line)
        if not m:
            continue
        row = m.group(1)
        for part in m.group(2).split(";"):
            f = re.match(r"\s*([\w./-]+)\s+(.*)$", part)
            assert f, f"{row}: {part!r} names no file"
            for name in re.findall(r"`([^`]+)`", f.group(2)):
                assert (f.group(1), name) not in out, f"{f.group(1)}: {name} listed twice"
                out[(f.group(1), name)] = row
    return out


def test_the_list_names_every_declaration_in_the_sources():
    """Every lock, thread, descriptor, queue and process the native sources
    declare is named in the list, in the row that says what becomes of it, and
    every name there is still declared.

    A declaration is known by its file and name, not its type: `Scope::name`
    for a named object (Scope being the classes and functions around it, outer
    first; none at namespace scope), `call in Scope` for one made without a
    name. What counts:
    - lock: an object of a lock or condition type (the standard ones, the
      fork-safe kit's `core::sync` ones, the module's poisoning and
      asynchronous locks, pthread's; the list is LOCK_TYPES), also behind a
      pointer or in an optional or smart pointer, or the lock a type takes as
      its parameter (`base_sink<std::mutex>`); not a reference to one (a
      parameter) nor a guard over one.
    - thread: `std::thread`/`std::jthread` made, `pthread_create`; in Rust a
      thread spawned.
    - descriptor: open/pipe/pipe2/eventfd/socket/socketpair/pidfd_open/
      memfd_create/dup and the like called (`::open`, `::pipe`, `::socket`
      only so qualified: bare, these names are methods as often), and a file
      object kept as a member (spdlog's `file_helper`, a stream, a `FILE*`).
    - queue: one the module owns, that is one that outlives the call that
      fills it: a `std::deque`/`std::queue`/`std::priority_queue`, a boost
      lock-free container, an asio concurrent channel (also by an alias), or
      a lock-free stack (an atomic pointer to a node type that has a `next` of
      its own kind) declared as a member or at namespace scope; and a channel
      made with `core::rt::channel` (a stream's) or an mpsc channel in Rust,
      wherever it is made. A container local to a function (a batch taken out
      of an owned queue, a parser's work list) and a one-slot channel a
      function makes to hand one result back are not.
    - process: posix_spawn/posix_spawnp, fork/_Fork/vfork, clone.
    """
    found = scan()
    declared = read_declared()
    assert sorted({row for row in declared.values()} - set(TABLE)) == [], "names listed under rows the table lacks"
    unlisted = [f"{f}:{line}: {kind} `{key}`" for f, kind, key, line in found if (f, key) not in declared]
    names = {(f, key) for f, _, key, _ in found}
    gone = [f"{f}: `{key}` ({row})" for (f, key), row in declared.items() if (f, key) not in names]
    elsewhere = [f"{f} ({row})" for (f, _), row in declared.items()
                 if not any(f == w or f.startswith(w.rstrip("/") + "/") for w in re.split(r",\s*", TABLE[row]["where"]))]
    assert unlisted == [], "declared in the sources, not in the list:\n" + "\n".join(unlisted)
    assert gone == [], "listed, no longer declared:\n" + "\n".join(gone)
    assert sorted(set(elsewhere)) == [], "files missing from their row's where"


# (file, source, [(kind, name)]) the patterns must find in a source, and only
# those: the kit's and the standard lock types alike, and what is no resource.
SCANNED = [
    ("a.hpp", "struct S {\n  core::sync::Mutex mutex_;\n  std::condition_variable cv;\n  sync::CondVar room_;\n};",
     [("lock", "S::mutex_"), ("lock", "S::cv"), ("lock", "S::room_")]),
    ("a.hpp", "namespace n {\nstd::mutex* g_start = new std::mutex();\nstd::shared_mutex g_map;\n}",
     [("lock", "g_start"), ("lock", "g_map")]),
    ("a.cpp", "void put(std::mutex& m, int v) {\n  std::lock_guard<std::mutex> lock(m);\n  std::unique_lock l(m);\n}", []),
    ("a.cpp", "class Pool {\n  void start() {\n    std::thread([this] { run(); }).detach();\n  }\n  std::deque<Job> ready_;\n};",
     [("thread", "thread in Pool::start"), ("queue", "Pool::ready_")]),
    ("a.cpp", "void drain() {\n  std::deque<Cmd> batch;\n  std::deque<int>* from = nullptr;\n}", []),
    ("a.cpp", "int make(int* fds) {\n  int fd = ::open(path, O_RDONLY);\n  return ::pipe2(fds, O_CLOEXEC) + eventfd(0, 0);\n}",
     [("descriptor", "open in make"), ("descriptor", "pipe2 in make"), ("descriptor", "eventfd in make")]),
    ("a.cpp", "struct Cursor {\n  bool open(char c);\n  void f() { file_.open(name); open('x'); }\n};", []),
    ("a.cpp", "pid_t start() {\n  pid_t pid = ::_Fork();\n  posix_spawnp(&pid, cmd, nullptr, nullptr, argv, env);\n  return pid;\n}",
     [("process", "_Fork in start"), ("process", "posix_spawnp in start")]),
    ("a.cpp", "struct Node { Node* next; };\nstd::atomic<Node*> g_stack{nullptr};\nstd::atomic<int*> g_plain{nullptr};",
     [("queue", "g_stack")]),
    ("a.cpp", "auto f() {\n  auto [tx, rx] = core::rt::channel<Item>(32);\n  // std::mutex not_here;\n  return \"std::mutex nor_here;\";\n}",
     [("queue", "channel in f")]),
    ("a.rs", "static POOL: Mutex<Vec<u8>> = Mutex::new(Vec::new());\nfn close() {\n"
     "    let (tx, rx) = std::sync::mpsc::channel();\n    std::thread::Builder::new().spawn(move || {});\n}",
     [("lock", "POOL"), ("queue", "channel in close"), ("thread", "thread in close")]),
]


@pytest.mark.parametrize("name, source, expected", SCANNED, ids=[str(i) for i in range(len(SCANNED))])
def test_the_source_reading_finds_declarations_and_only_those(tmp_path, name, source, expected):
    path = tmp_path / name
    path.write_text(source)
    assert sorted((kind, key) for _, kind, key, _ in scan_file(path, name)) == sorted(expected)
