"""Processes forked after the module was used, and event loops that close
while runs are still pending. Each case runs in a program of its own (forks
and runaway runs stay out of the test process)."""
import json
import re

import pytest
from support import run_child


def test_forked_children_run_agents():
    # The parent has run an agent (its HTTP driver and connections are live)
    # before it forks; children run the parent's agent and one of their own,
    # by multiprocessing's fork start method and by os.fork.
    out = run_child(
        """
        import asyncio, json, multiprocessing, os
        from chat_server import ChatServer, Reply, text_completion
        from tvko_native import Agent, AgentConfig

        server = ChatServer([Reply.json(text_completion("answer"))])

        def make():
            config = AgentConfig(name="a", base_url=server.base_url, api_key="k")
            config.timeout_secs = 15
            return Agent.from_config(config)

        agent = make()

        def both():
            async def go():
                first = await asyncio.wait_for(agent.react("parent's agent"), 30)
                second = await asyncio.wait_for(make().react("own agent"), 30)
                return [first, second]
            try:
                return asyncio.run(go())
            except BaseException as e:
                return [f"{type(e).__name__}: {e}"]

        def by_multiprocessing(conn):
            conn.send(both())

        results = {"parent": both()}
        ctx = multiprocessing.get_context("fork")
        pipes, procs = [], []
        for _ in range(3):
            r, w = ctx.Pipe(duplex=False)
            p = ctx.Process(target=by_multiprocessing, args=(w,))
            p.start()
            pipes.append(r)
            procs.append(p)
        results["multiprocessing"] = [r.recv() if r.poll(60) else "no reply" for r in pipes]
        for p in procs:
            p.join(30)
        results["exit codes"] = [p.exitcode for p in procs]

        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            os.write(w, json.dumps(both()).encode())
            os._exit(0)
        os.close(w)
        with os.fdopen(r) as f:
            results["os.fork"] = json.loads(f.read() or "null")
        os.waitpid(pid, 0)
        results["parent again"] = both()
        print(json.dumps(results))
        server.close()
        """
    ).stdout
    ok = ["answer", "answer"]
    assert json.loads(out) == {
        "parent": ok,
        "multiprocessing": [ok, ok, ok],
        "exit codes": [0, 0, 0],
        "os.fork": ok,
        "parent again": ok,
    }


def test_forked_child_exits_at_once():
    # Native threads wait for the interpreter lock while the parent forks
    # (it holds the lock the whole time); they do not exist in the child, whose
    # exit must not wait for them. The child never touches the module.
    out = run_child(
        """
        import asyncio, os, sys, time
        import _tvko_testing as t
        from tvko_native import Agent, AgentConfig

        Agent.from_config(AgentConfig())
        sys.setswitchinterval(60)  # the lock is not handed over while the parent spins

        async def start_callbacks():
            return [t.call_handler(lambda x: x, i) for i in range(4)]

        def fork_while_callbacks_wait():
            loop = asyncio.new_event_loop()
            loop.run_until_complete(start_callbacks())
            spin_until = time.monotonic() + 1.0
            while time.monotonic() < spin_until:
                pass
            loop.close()  # a child must not touch the parent's loop
            start = time.monotonic()
            pid = os.fork()
            if pid == 0:
                sys.exit(0)  # a normal exit: at-exit hooks run
            os.waitpid(pid, 0)
            return time.monotonic() - start

        print(max(fork_while_callbacks_wait() for _ in range(3)))
        """
    ).stdout
    # A forked python exits in milliseconds; the bound only tells that from a
    # wait of seconds.
    assert float(out) < 3.0, out


def test_cancellations_in_a_forked_child_never_wait_on_the_parents_tasks():
    # Futures of the parent's tasks are cancelled in the child (as a dropped
    # receive of a subscription is, at the next call on it): those tasks have
    # no thread there. The child's own tasks are cancelled after them.
    out = run_child(
        """
        import asyncio, json, os, time, _tvko_testing as t

        async def start():
            return [t.sleep(t.Probe(), 60_000, i) for i in range(3)]

        async def child(parents):
            for f in parents:
                f.cancel()
            await asyncio.sleep(0.05)
            probes = [t.Probe() for _ in range(3)]
            own = [t.sleep(p, 60_000, i) for i, p in enumerate(probes)]
            deadline = time.monotonic() + 30
            while not all(p.started for p in probes) and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            for f in own:
                f.cancel()
            while not all(p.cancelled for p in probes) and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            return {"own started": sum(p.started for p in probes), "own cancelled": sum(p.cancelled for p in probes)}

        loop = asyncio.new_event_loop()
        parents = loop.run_until_complete(start())
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            os.write(w, json.dumps(loop.run_until_complete(child(parents))).encode())
            os._exit(0)
        os.close(w)
        with os.fdopen(r) as f:
            print(f.read())
        os.waitpid(pid, 0)
        """
    ).stdout
    assert json.loads(out) == {"own started": 3, "own cancelled": 3}


def test_a_child_running_an_inherited_loop_leaves_the_parents_results_alone():
    # The parent forks with a call pending on its loop; while the parent does
    # not run its loop, the call completes and the child runs the loop it
    # inherited (its selector shares the parent's epoll). The parent's loop
    # still gets the result.
    out = run_child(
        """
        import asyncio, json, os, time, _tvko_testing as t

        loop = asyncio.new_event_loop()
        async def start():
            return t.sleep(t.Probe(), 300, 7)
        pending = loop.run_until_complete(start())
        pid = os.fork()
        if pid == 0:
            loop.run_until_complete(asyncio.sleep(1.5))
            os._exit(0)
        time.sleep(2)
        os.waitpid(pid, 0)
        async def result():
            return await asyncio.wait_for(pending, 10)
        try:
            print(json.dumps(loop.run_until_complete(result())))
        except asyncio.TimeoutError:
            print(json.dumps("no result"))
        """
    ).stdout
    assert json.loads(out) == 7


# The parent's call completes before the fork ("queued": the loop's wake-up
# is readable at the fork) or after it ("arrives"), and the parent does not run
# its loop meanwhile; the child runs the loop it inherited, idle, after a call
# of its own on it or without touching the module. Prints the child's CPU time
# and results, then the parent's result once the child has ended.
IDLE_CHILD_OF_A_PENDING_PARENT = """
import asyncio, json, os, select, selectors, signal, sys, time, _tvko_testing as t

kind, when, child_calls = sys.argv[1:4]
selector = {"epoll": selectors.EpollSelector, "poll": selectors.PollSelector, "select": selectors.SelectSelector}[kind]
loop = asyncio.SelectorEventLoop(selector())

async def start():
    return t.sleep(t.Probe(), 50 if when == "queued" else 300, 7)
for _ in range(20):  # not delivered yet by the loop's last round
    pending = loop.run_until_complete(start())
    if not pending.done():
        break
assert not pending.done()
if when == "queued":
    own = loop._ssock.fileno()
    wake = [fd for fd, key in loop._selector.get_map().items() if key.data[0] is not None and fd != own]
    assert select.select(wake, [], [], 10)[0], "the parent's completion was never queued"

async def idle():
    own = await asyncio.wait_for(t.sleep(t.Probe(), 10, 8), 10) if child_calls == "calls" else None
    await asyncio.sleep(1.5)
    return own

r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(r)
    cpu = time.process_time()
    own = loop.run_until_complete(idle())
    os.write(w, json.dumps({"cpu": time.process_time() - cpu, "own": own}).encode())
    os._exit(0)
os.close(w)
ended = select.select([r], [], [], 30)[0]
child = json.loads(os.read(r, 4096) or "null") if ended else "hung"
if not ended:
    os.kill(pid, signal.SIGKILL)
os.waitpid(pid, 0)
async def result():
    return await asyncio.wait_for(pending, 10)
try:
    parent = loop.run_until_complete(result())
except asyncio.TimeoutError:
    parent = "no result"
print(json.dumps({"child": child, "parent": parent}))
"""


@pytest.mark.parametrize("kind, when, child_calls", [
    ("epoll", "queued", "idle"),
    ("epoll", "queued", "calls"),
    ("epoll", "arrives", "idle"),
    ("epoll", "arrives", "calls"),
    ("poll", "queued", "idle"),
    ("select", "arrives", "calls"),
])
def test_an_idle_child_of_a_parent_with_a_pending_result_stays_idle(kind, when, child_calls):
    # The parent's wake-up stays readable for the child until the parent reads
    # it; the child neither reads it nor keeps waking up for it (it would spin
    # for its 1.5 s of idling). The parent still gets its result.
    seen = json.loads(run_child(IDLE_CHILD_OF_A_PENDING_PARENT, kind, when, child_calls).stdout)
    assert isinstance(seen["child"], dict), seen
    assert seen["parent"] == 7 and seen["child"]["own"] == (8 if child_calls == "calls" else None), seen
    assert seen["child"]["cpu"] < 0.3, seen


def test_runs_of_a_closed_loop_are_cancelled_and_the_loop_freed():
    # Each cycle starts runs that would call a tool and the model for a long
    # time, and leaves asyncio.run with them pending: returned at once, left by
    # asyncio.wait with a timeout, or cancelled just before the loop closes.
    out = run_child(
        """
        import asyncio, gc, json, os, time, weakref
        from chat_server import ChatServer, Reply, tool_call_completion
        from tvko_native import Agent, AgentConfig, PythonTool

        server = ChatServer([Reply.json(tool_call_completion("tick", {}))])
        calls = []

        def tick(args):
            calls.append(1)
            return "ok"

        def eventfds():
            n = 0
            for fd in os.listdir("/proc/self/fd"):
                try:
                    n += os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[eventfd]"
                except OSError:
                    pass
            return n

        config = AgentConfig(name="loop", base_url=server.base_url, api_key="k")
        config.max_steps = 40
        config.rate_limit_capacity = 1_000_000  # the runs here go far past the default
        agent = Agent.from_config(config)

        async def setup():
            await agent.add_tool(PythonTool("tick", "ticks", "", "{}", tick))
            await agent.add_tool(PythonTool("spare", "unused", "", "{}", tick))  # warms the runtime
        asyncio.run(setup())
        loops = []

        async def cycle(how):
            loops.append(weakref.ref(asyncio.get_running_loop()))
            seen = len(calls)
            futs = [agent.react(f"task {i}") for i in range(2)]
            deadline = time.monotonic() + 30
            while len(calls) < seen + 2 and time.monotonic() < deadline:
                await asyncio.sleep(0.002)
            if how == "wait":
                await asyncio.wait(futs, timeout=0.01)
            elif how == "cancel":
                for f in futs:
                    f.cancel()

        ways = ("return", "wait", "cancel")
        for i in range(100):
            if i == 10:
                fds_before = eventfds()  # the runtime's own descriptors are made by now
            asyncio.run(cycle(ways[i % 3]))
        requests_at_return, calls_at_return = len(server.requests), len(calls)

        deadline = time.monotonic() + 30
        alive = len(loops)
        while alive and time.monotonic() < deadline:
            gc.collect()
            alive = sum(r() is not None for r in loops)
            time.sleep(0.02)
        settled_requests, settled_calls = len(server.requests), len(calls)
        time.sleep(0.5)
        print(json.dumps({
            "loops alive": alive,
            "new eventfds": max(0, eventfds() - fds_before),
            "requests after return": settled_requests - requests_at_return,
            "calls after return": settled_calls - calls_at_return,
            "requests once settled": len(server.requests) - settled_requests,
            "calls once settled": len(calls) - settled_calls,
        }))
        server.close()
        """
    ).stdout
    seen = json.loads(out)
    # At the last return each of its two runs may have a request on its way.
    assert seen["requests after return"] <= 2 and seen["calls after return"] <= 2, seen
    del seen["requests after return"], seen["calls after return"]
    assert seen == {"loops alive": 0, "new eventfds": 0, "requests once settled": 0, "calls once settled": 0}


def test_forks_while_workers_log_to_the_file(tmp_path):
    # Runtime workers write info lines to the log file all the time while the
    # parent forks; each child runs an agent and exits normally (at-exit flush
    # included), at once. The first child that does not is killed.
    proc = run_child(
        """
        import asyncio, json, os, signal, sys, threading, time
        import tvko_native
        from chat_server import ChatServer, Reply, text_completion
        from tvko_native import Agent, AgentConfig

        tvko_native.init_tracing()
        server = ChatServer([Reply.json(text_completion("answer"))])

        def make():
            config = AgentConfig(name="a", base_url=server.base_url, api_key="k")
            config.timeout_secs = 15
            config.rate_limit_capacity = 1_000_000
            return Agent.from_config(config)

        stop = threading.Event()

        def busy():
            async def go():
                agent = make()
                while not stop.is_set():
                    await asyncio.gather(*(agent.react("busy") for _ in range(4)))
                    await asyncio.sleep(0.02)
            asyncio.run(go())

        workers = [threading.Thread(target=busy) for _ in range(2)]
        for w in workers:
            w.start()
        time.sleep(0.5)
        seen = {"exited": 0, "hung": [], "failed": []}
        for i in range(100):
            pid = os.fork()
            if pid == 0:
                async def run():
                    return await asyncio.wait_for(make().react(f"child {i}"), 30)
                try:
                    answer = asyncio.run(run())
                except BaseException as e:
                    answer = f"{type(e).__name__}: {e}"
                if answer != "answer":
                    print(f"child {i}: {answer}", file=sys.stderr)
                sys.exit(0 if answer == "answer" else 3)
            deadline = time.monotonic() + 30
            while (status := os.waitpid(pid, os.WNOHANG)) == (0, 0) and time.monotonic() < deadline:
                time.sleep(0.005)
            if status == (0, 0):
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                seen["hung"].append(i)
                break
            seen["exited"] += 1
            if os.waitstatus_to_exitcode(status[1]) != 0:
                seen["failed"].append(i)
        stop.set()
        for w in workers:
            w.join(60)
        server.close()
        with open("result.json", "w") as f:
            json.dump(seen, f)
        """,
        home=tmp_path,
        env={"VKO_LOG": "info"},
        timeout=600,
    )
    seen = json.loads((tmp_path / "result.json").read_text())
    assert seen == {"exited": 100, "hung": [], "failed": []}, proc.stderr[-3000:]
    # Each child's run reached the file (its request is logged there; the
    # file may have been rotated meanwhile).
    text = "\n".join(p.read_text(errors="replace") for p in (tmp_path / ".vko" / "log").iterdir())
    assert [i for i in range(100) if f'"child {i}"' not in text] == []


# The parent listens on the bus and holds objects of every kind; a child
# forked from it (by os.fork, ending normally, or by multiprocessing's fork
# start) uses them, then tries a bus of its own. The parent must outlive the
# child, and its bus must still serve a new peer afterwards.
FORK_BESIDE_A_LISTENING_BUS = """
import asyncio, json, multiprocessing, os, select, sys, time
from bus_support import Peer, encoded, endpoint, free_port, unique_key
from tvko_native import Bus, BusConfig, Caller, Publisher, Query, Queryable, Subscriber

how = sys.argv[1]
port = free_port()
key = unique_key("fork")

async def made():
    bus = await Bus.create(BusConfig(listen=[endpoint(port)], connect=[]))
    queryable = await Queryable.create(bus, key + "/q", lambda q: "answer")
    await queryable.start()
    objects = {
        "bus": bus,
        "pub": await Publisher.create(bus, key + "/pub"),
        "sub": await Subscriber.create(bus, key),
        "query": await Query.create(bus, key + "/q"),
        "caller": await Caller.create(bus, key + "/q"),
        "queryable": queryable,
    }
    await objects["pub"].publish_text("before the fork")
    return objects

o = asyncio.run(made())

async def in_child():
    calls = {
        "Bus.publish_text": lambda: o["bus"].publish_text(key, "from the child"),
        "Publisher.publish_text": lambda: o["pub"].publish_text("from the child"),
        "Subscriber.recv_with_timeout_ms": lambda: o["sub"].recv_with_timeout_ms(100),
        "Query.query_text_timeout_ms": lambda: o["query"].query_text_timeout_ms("q", 1000),
        "Caller.call_text": lambda: o["caller"].call_text("q"),
        "Publisher.create": lambda: Publisher.create(o["bus"], key),
        "Bus.create": lambda: Bus.create(BusConfig(listen=[], connect=[endpoint(port)])),
    }
    out = {}
    for name, call in calls.items():
        start = time.monotonic()
        try:
            await asyncio.wait_for(call(), 10)
            out[name] = "no error"
        except asyncio.TimeoutError:
            out[name] = "hung"
        except BaseException as e:
            out[name] = f"{type(e).__name__}: {e}"
        if time.monotonic() - start > 5:
            out[name] += " (slow)"
    return out

def child(w):
    os.write(w, json.dumps(asyncio.run(in_child())).encode())
    os.close(w)

r, w = os.pipe()
if how == "os.fork":
    pid = os.fork()
    if pid == 0:
        os.close(r)
        child(w)
        sys.exit(0)  # a normal end: at-exit hooks and finalisation run
    exited = lambda: os.waitpid(pid, os.WNOHANG)[0] == pid
    kill = lambda: os.kill(pid, 9)
else:
    proc = multiprocessing.get_context("fork").Process(target=child, args=(w,))
    proc.start()
    exited = lambda: proc.exitcode is not None
    kill = proc.kill
os.close(w)
results = {}
text = b""
deadline = time.monotonic() + 150
while time.monotonic() < deadline:
    if not select.select([r], [], [], 1)[0]:
        continue
    chunk = os.read(r, 65536)
    if not chunk:
        break
    text += chunk
results["child"] = json.loads(text) if text else "no report"
deadline = time.monotonic() + 20
ended = exited()
while not ended and time.monotonic() < deadline:
    time.sleep(0.05)
    ended = exited()
results["child ended"] = ended
if not ended:
    kill()

async def after():
    # A peer that was not there before the fork connects to the listener.
    peer = Peer(port)
    try:
        sent = peer.call(op="pub", key=key, hex=[encoded("from a new peer").hex()])["ev"]
        heard = await o["sub"].recv_with_timeout_ms(30000)
        subscribed = peer.call(op="sub", key=key + "/pub")["ev"]
        got = None
        for _ in range(200):
            await o["pub"].publish_text("from the parent")
            try:
                got = await peer.anext(0.1)
                break
            except Exception:
                pass
        answer = await o["query"].query_text_timeout_ms("q", 20000)
        return {"sent": sent, "heard": heard, "subscribed": subscribed,
                "peer got": bytes.fromhex(got["hex"]) == encoded("from the parent") if got else None,
                "answer": answer}
    finally:
        peer.close()

results["parent after"] = asyncio.run(after())
print(json.dumps(results))
"""

FORKED = (
    "RuntimeError: bus created before fork: a forked child cannot use the bus of the process it was forked from; "
    "start a new process (multiprocessing's \"spawn\" or \"forkserver\" method) to use the bus there"
)
FORKED_CREATE = (
    "RuntimeError: cannot open a bus in a process forked after the bus was used: the messaging layer's threads "
    "stayed with the parent; start a new process (multiprocessing's \"spawn\" or \"forkserver\" method) instead"
)


@pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
def test_a_forked_child_beside_a_listening_bus(how):
    out = run_child(FORK_BESIDE_A_LISTENING_BUS, how, timeout=250).stdout
    assert json.loads(out) == {
        "child": {
            "Bus.publish_text": FORKED,
            "Publisher.publish_text": FORKED,
            "Subscriber.recv_with_timeout_ms": FORKED,
            "Query.query_text_timeout_ms": FORKED,
            "Caller.call_text": FORKED,
            "Publisher.create": FORKED,
            "Bus.create": FORKED_CREATE,
        },
        "child ended": True,
        "parent after": {"sent": "ok", "heard": "from a new peer", "subscribed": "ok", "peer got": True,
                         "answer": "answer"},
    }


def test_a_child_forked_before_any_bus_opens_its_own():
    # The parent imported the module and ran its runtime, but opened no bus:
    # the child's bus works.
    out = run_child(
        """
        import asyncio, json, os
        from bus_support import subscribed
        from tvko_native import Agent, AgentConfig

        Agent.from_config(AgentConfig())

        async def pair():
            a, sub, pub = await subscribed("fresh")
            await pub.publish_text("in the child")
            return await sub.recv_with_timeout_ms(20000)

        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            os.write(w, json.dumps(asyncio.run(asyncio.wait_for(pair(), 60))).encode())
            os._exit(0)
        os.close(w)
        with os.fdopen(r) as f:
            print(f.read())
        os.waitpid(pid, 0)
        """
    ).stdout
    assert json.loads(out) == "in the child"


def test_forked_children_never_tear_a_long_line_in_the_file(tmp_path):
    # The parent logs lines longer than a page (runs with long prompts, at
    # info) while forked children run such agents and log too: every line in
    # the file is a whole record.
    run_child(
        """
        import asyncio, os, signal, sys, threading, time
        import tvko_native
        from chat_server import ChatServer, Reply, text_completion
        from tvko_native import Agent, AgentConfig

        tvko_native.init_tracing()
        server = ChatServer([Reply.json(text_completion("answer"))])
        prompt = "p" * 6000

        def make():
            config = AgentConfig(name="a", base_url=server.base_url, api_key="k")
            config.timeout_secs = 15
            config.rate_limit_capacity = 1_000_000
            return Agent.from_config(config)

        stop = threading.Event()

        def busy():
            async def go():
                agent = make()
                while not stop.is_set():
                    await asyncio.gather(*(agent.react(prompt) for _ in range(4)))
            asyncio.run(go())

        workers = [threading.Thread(target=busy) for _ in range(2)]
        for w in workers:
            w.start()
        time.sleep(0.3)
        for i in range(60):
            pid = os.fork()
            if pid == 0:
                async def run():
                    return await asyncio.wait_for(make().react(prompt), 30)
                try:
                    asyncio.run(run())
                finally:
                    os._exit(0)
            deadline = time.monotonic() + 30
            while os.waitpid(pid, os.WNOHANG) == (0, 0):
                if time.monotonic() > deadline:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    break
                time.sleep(0.005)
        stop.set()
        for w in workers:
            w.join(60)
        server.close()
        """,
        home=tmp_path,
        env={"VKO_LOG": "info"},
        timeout=600,
    )
    record = re.compile(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (ERROR|WARN|INFO|DEBUG|TRACE) \[")
    lines = [line for p in sorted((tmp_path / ".vko" / "log").iterdir())
             for line in p.read_text(errors="replace").splitlines()]
    long_lines = [line for line in lines if len(line) > 6000]
    assert len(long_lines) > 100, len(long_lines)
    torn = [line[:200] for line in lines if not record.match(line)]
    assert torn == [], (len(torn), torn[:3])


# Waits for a forked child at most `limit` seconds: its exit code, or "hung"
# (then it is killed). Shared by the programs below.
WAIT_FOR_CHILD = """
import os, signal, time

def wait_for_child(pid, limit):
    deadline = time.monotonic() + limit
    while (status := os.waitpid(pid, os.WNOHANG)) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "hung"
        time.sleep(0.005)
    return os.waitstatus_to_exitcode(status[1])
"""


def test_forked_child_uses_an_agent_whose_lock_a_parent_thread_held(tmp_path):
    # Another thread registers 4,000 skills on the agent (holding its lock the
    # while) when the parent forks; the child calls that agent at once, a
    # synchronous call and a run. The first child that hangs is killed.
    proc = run_child(
        WAIT_FOR_CHILD + """
import asyncio, json, random, sys, threading
from pathlib import Path
from chat_server import ChatServer, Reply, text_completion
from tvko_native import Agent, AgentConfig

server = ChatServer([Reply.json(text_completion("answer"))])
root = Path(sys.argv[1])
for i in range(4000):
    (root / f"s{i}").mkdir(parents=True)
    (root / f"s{i}" / "SKILL.md").write_text(f"---\\nname: skill{i}\\ndescription: Skill {i}\\n---\\nDo {i}.\\n")

def make():
    config = AgentConfig(name="a", base_url=server.base_url, api_key="k")
    config.timeout_secs = 15
    return Agent.from_config(config)

async def register(agent):
    await agent.register_skills_from_dir(str(root))

async def run(agent, task):
    return await asyncio.wait_for(agent.react(task), 20)

seen = {"exited": 0, "hung": [], "failed": []}
for i in range(8):
    agent = make()
    registering = threading.Thread(target=asyncio.run, args=(register(agent),))
    registering.start()
    time.sleep(random.uniform(0.01, 0.05))
    pid = os.fork()
    if pid == 0:
        try:
            tools = agent.list_tools()
            answer = asyncio.run(run(agent, f"child {i}"))
            code = 0 if answer == "answer" and isinstance(tools, list) else 3
            if code:
                print(f"child {i}: {tools!r} {answer!r}", file=sys.stderr)
        except BaseException as e:
            print(f"child {i}: {type(e).__name__}: {e}", file=sys.stderr)
            code = 4
        os._exit(code)
    code = wait_for_child(pid, 30)
    registering.join(60)
    if code == "hung":
        seen["hung"].append(i)
        break
    seen["exited"] += 1
    if code != 0:
        seen["failed"].append(i)
server.close()
print(json.dumps(seen))
""",
        tmp_path / "skills",
        timeout=400,
    )
    assert json.loads(proc.stdout) == {"exited": 8, "hung": [], "failed": []}, proc.stderr[-3000:]


def test_forked_child_exits_while_a_parent_thread_stops_a_server(tmp_path):
    # Another thread keeps starting an MCP server and dropping its client on a
    # runtime worker (the last handle is its task's), which kills and reaps
    # the server, a large process that takes a while to go, under the
    # server's lock. The parent forks meanwhile; each child exits normally,
    # its at-exit hook stopping the servers it knows of. The first child that
    # hangs is killed.
    server = tmp_path / "large_server.py"
    server.write_text(
        "import json, sys\n"
        "ballast = b'x' * (80 << 20)\n"
        "for line in sys.stdin:\n"
        "    msg = json.loads(line)\n"
        "    if 'id' in msg:\n"
        "        print(json.dumps({'jsonrpc': '2.0', 'id': msg['id'], 'result': {'tools': []}}), flush=True)\n"
    )
    proc = run_child(
        WAIT_FOR_CHILD + """
import asyncio, json, random, sys, threading
from tvko_native import McpClient

stop = threading.Event()

async def churn():
    while not stop.is_set():
        client = await McpClient.spawn(sys.executable, [sys.argv[1]])
        listing = client.list_tools()
        del client
        await listing

churning = threading.Thread(target=asyncio.run, args=(churn(),))
churning.start()
time.sleep(0.5)
seen = {"exited": 0, "hung": [], "failed": []}
for i in range(40):
    time.sleep(random.uniform(0.02, 0.08))
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    code = wait_for_child(pid, 10)
    if code == "hung":
        seen["hung"].append(i)
        break
    seen["exited"] += 1
    if code != 0:
        seen["failed"].append(i)
stop.set()
churning.join(60)
print(json.dumps(seen))
""",
        server,
        timeout=400,
    )
    assert json.loads(proc.stdout) == {"exited": 40, "hung": [], "failed": []}, proc.stderr[-3000:]
