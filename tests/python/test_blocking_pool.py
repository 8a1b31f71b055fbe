"""The blocking pool at its bound and at the system's thread limit: callbacks
that wait on other callbacks never deadlock the process, and a job the pool
cannot start a thread for waits for one instead of failing."""
import json

import pytest

from chat_server import ChatServer, Reply, first_tool_then_answer, text_completion, tool_call_completion
from support import chat_server_process, run_child, stated_thread_ceiling

LIMIT = 150.0  # bounds a whole child process; a healthy one takes seconds
POOL_BOUND = 512  # the user callbacks the pool runs at once while they progress


@pytest.fixture
def server():
    s = ChatServer(responder=first_tool_then_answer)
    yield s
    s.close()


def child_json(script, *args, env=None, limit=LIMIT):
    """Runs `script` in a fresh interpreter, for at most `limit` seconds; its
    last line of output is JSON."""
    return json.loads(run_child(script, *args, env=env, timeout=limit).stdout.strip().splitlines()[-1])


def tool_texts(server):
    """What the model was told of every tool call."""
    return [m["content"] for body in server.bodies() for m in body.get("messages", []) if m["role"] == "tool"]


CHILD_PRELUDE = """
import asyncio, json, os, resource, sys, threading, time
from support import pool_threads
from tvko_native import Agent, AgentConfig, PythonTool
base_url = sys.argv[1]

def threads():
    # The entries of /proc/self/task, counted in one read: a listing of
    # thousands lets go of the interpreter lock at each entry.
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))

async def sampling_threads(awaitable):
    # What `awaitable` gives, and the most threads seen meanwhile (the
    # sampler's own not counted).
    peak, stop = [threads()], threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], threads())
            stop.wait(0.01)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        return await awaitable, peak[0] - 1
    finally:
        stop.set()
        sampler.join()

def run_in_own_loop(coroutine):
    # What `coroutine` gives, run on a loop of this thread's own that closes
    # without asyncio.run's sweep of every task of the process: thousands of
    # threads sweeping at once starve one another of the interpreter lock.
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(coroutine)
    finally:
        loop.close()

def agent(name, url=None):
    config = AgentConfig(name=name, model="gpt-4", base_url=url or base_url, api_key="k")
    config.rate_limit_capacity = 1 << 20  # every run of the test at once
    # Thousands of tool threads taking turns at the interpreter lock starve
    # the chat server on a small machine, so a model call may take minutes:
    # what a test bounds is its runs as a whole, not each call.
    config.timeout_secs = 3600
    return Agent.from_config(config)

async def served_client(tool):
    # A client of an agent that serves `tool` on the bus, once the server's
    # declaration has spread, and what must outlive the calls.
    from bus_support import bus_pair, unique_key, until_listed
    a, b, _ = await bus_pair()
    server_agent = agent("served")
    await server_agent.add_tool(tool)
    key = unique_key("served")
    server = await server_agent.as_callable_server(key, a)
    client = await Agent.from_config(AgentConfig()).rpc_client(key, b)
    await until_listed(client)
    return client, (server, a, b)

async def outer_runs(mode, runs, awaits_inner, runs_inner, bound, report=dict):
    # `runs` runs at once of an agent whose tool waits for another agent's
    # work: awaiting it (mode "async") or through asyncio.run ("sync"). Prints
    # what they gave, the peak thread count and `report()`.
    outer = agent("outer")
    await outer.add_tool(PythonTool("lookup", "asks another agent", "", "{}",
                                    awaits_inner if mode == "async" else runs_inner))
    started = time.monotonic()
    all_runs = asyncio.gather(*[outer.react(str(i)) for i in range(runs)], return_exceptions=True)
    results, peak = await sampling_threads(asyncio.wait_for(all_runs, bound))
    print(json.dumps({"results": sorted(set(map(str, results))),
                      "finished": sum(str(r) == "The answer is 42." for r in results),
                      "peak": peak, "secs": time.monotonic() - started, **report()}))

"""

NESTED = CHILD_PRELUDE + """
runs = int(sys.argv[2])
# A loop and a connection or two per run.
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)

async def main():
    inner_calls = []
    inner = agent("inner")
    await inner.add_tool(PythonTool("quick", "returns", "", "{}", lambda args: inner_calls.append(1) or '"quick"'))
    # Every outer tool holds a pool thread before any inner run starts.
    entered = threading.Barrier(runs, timeout=60)

    async def inner_run():
        return await inner.react("inner")

    def nested(args):
        entered.wait()
        return json.dumps(asyncio.run(inner_run()))

    outer = agent("outer")
    await outer.add_tool(PythonTool("nested", "runs another agent", "", "{}", nested))
    results = await asyncio.gather(*[outer.react(str(i)) for i in range(runs)], return_exceptions=True)
    later = agent("later")
    await later.add_tool(PythonTool("quick", "returns", "", "{}", lambda args: '"quick"'))
    after = await asyncio.wait_for(later.react("x"), 30)
    print(json.dumps({"results": [str(r) for r in results], "inner": len(inner_calls), "after": after}))

asyncio.run(main())
"""


def test_nested_agents_at_the_pool_bound_complete(server):
    got = child_json(NESTED, server.base_url, POOL_BOUND)
    assert got["results"] == ["done"] * POOL_BOUND
    assert got["inner"] == POOL_BOUND
    told = tool_texts(server)
    assert len([t for t in told if "done" in t]) == POOL_BOUND, told[:4]
    # the process stays usable
    assert got["after"] == "done"


SPAWN_LIMITED = CHILD_PRELUDE + """
runs, headroom = int(sys.argv[2]), int(sys.argv[3])
ran = []
peak = [0]
lock = threading.Lock()

def side_effect(args):
    with lock:
        ran.append(1)
        peak[0] = max(peak[0], pool_threads())
    time.sleep(0.2)
    return '"ran"'

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

async def batch(a, n):
    return [str(r) for r in await asyncio.gather(*[a.react(str(i)) for i in range(n)], return_exceptions=True)]

async def main():
    a = agent("limited")
    await a.add_tool(PythonTool("side_effect", "records a call", "", "{}", side_effect))
    assert await a.react("warm") == "done"  # the runtime and the HTTP client are up
    del ran[:]
    # Room for a few more thread stacks, far fewer than the runs.
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + headroom, resource.RLIM_INFINITY))
    results = await batch(a, runs)
    first = {"results": results, "ran": len(ran), "peak": peak[0]}
    del ran[:]
    later = await batch(a, 8)
    print(json.dumps({"first": first, "later": {"results": later, "ran": len(ran)}}))

asyncio.run(main())
"""


def test_a_tool_the_pool_cannot_start_a_thread_for_waits_and_runs_once(server):
    # Under an address-space limit the system refuses new thread stacks; the
    # tools wait for the threads there are, each reported as it ran.
    runs = 64
    got = child_json(SPAWN_LIMITED, server.base_url, runs, 160 << 20, env={"MALLOC_ARENA_MAX": "2"})
    first, later = got["first"], got["later"]
    assert first["peak"] < runs, "the limit left room for a thread per tool: nothing was tested"
    assert [t for t in tool_texts(server) if "ran" not in t] == [], "a tool was reported failed"
    assert first["results"] == ["done"] * runs
    assert first["ran"] == runs
    # once those runs are gone, later ones run as usual under the same limit
    assert later["results"] == ["done"] * 8
    assert later["ran"] == 8



OWN_WORK = CHILD_PRELUDE + """
from tvko_native import Bus, BusConfig
shell_url, bound, port = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
WAIT = 20.0  # each step below takes milliseconds; the gate holds three times as long


class Gate:
    def __init__(self):
        self.release = threading.Event()
        self.lock = threading.Lock()
        self.entered = 0

    def enter(self, args):
        with self.lock:
            self.entered += 1
        self.release.wait(3 * WAIT)
        return '"released"'


async def main():
    gate = Gate()
    busy = agent("busy")
    await busy.add_tool(PythonTool("wait", "blocks", "", "{}", gate.enter))
    runs = [asyncio.ensure_future(busy.react(str(i))) for i in range(bound + 8)]
    out = {}
    try:
        for _ in range(6000):
            if gate.entered >= bound:
                break
            await asyncio.sleep(0.01)
        out["entered"] = gate.entered
        # the module's own blocking work: a session opens, a shell command runs
        bus = await asyncio.wait_for(Bus.create(BusConfig(listen=[f"tcp/127.0.0.1:{port}"], connect=[])), WAIT)
        del bus
        shell = agent("shell", shell_url)
        await shell.add_bash_tool("sh", None)
        out["shell"] = await asyncio.wait_for(shell.react("go"), WAIT)
        # a hook fired from a synchronous method, on this loop's thread
        hooked = agent("hooked")
        seen = []
        hooked.register_hook("OnMessage", lambda event, ctx: seen.append(1))
        started = time.monotonic()
        hooked.add_message({"role": "user", "content": "x"})
        out["hook_secs"] = time.monotonic() - started
        out["hooks"] = len(seen)
    except asyncio.TimeoutError:
        out["timed_out_after"] = sorted(out)
    finally:
        gate.release.set()
    results = await asyncio.wait_for(asyncio.gather(*runs, return_exceptions=True), 90)
    out["runs"] = [str(r) for r in results]
    print(json.dumps(out))

asyncio.run(main())
"""


def test_own_work_and_synchronous_hooks_go_on_beside_a_full_pool(server):
    from support import free_port

    def shell_then_answer(body):
        if body["messages"][-1]["role"] == "tool":
            return Reply.json(text_completion("done"))
        return Reply.json(tool_call_completion("sh", {"command": "echo hi"}))

    with ChatServer(responder=shell_then_answer) as shell_server:
        got = child_json(OWN_WORK, server.base_url, shell_server.base_url, POOL_BOUND, free_port())
        assert got["entered"] >= POOL_BOUND
        assert "timed_out_after" not in got, got["timed_out_after"]
        assert got["shell"] == "done"
        assert "hi" in tool_texts(shell_server)[0]
        assert got["hook_secs"] < 20.0
        assert got["hooks"] == 1
    assert got["runs"] == ["done"] * (POOL_BOUND + 8)


CANCELLED_BEFORE_START = CHILD_PRELUDE + """
how, runs, bound = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
LIMIT, WAIT = 120.0, 2.0  # WAIT: each step below takes milliseconds
started = []
entered = threading.Semaphore(0)
release = threading.Event()


def mark(args):
    started.append(1)
    return '"marked"'


def hold(args):
    entered.release()
    release.wait(LIMIT)
    return '"held"'


def hold_the_lock(seconds):
    # A spin of Python code keeps the interpreter lock: the switch interval
    # is set far past it.
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pass


async def main():
    loop = asyncio.get_running_loop()
    late = agent("late")
    await late.add_tool(PythonTool("mark", "records its start", "", "{}", mark))
    holders = []
    if how == "queued":
        busy = agent("busy")
        await busy.add_tool(PythonTool("hold", "holds a pool thread", "", "{}", hold))
        holders = [busy.react(str(i)) for i in range(bound)]
        for _ in range(bound):
            while not entered.acquire(blocking=False):
                await asyncio.sleep(0.01)
    sys.setswitchinterval(3600)
    cancelled = [late.react(str(i)) for i in range(runs)]
    # Their model replies come and their tools are asked for meanwhile: each
    # job waits in the pool's queue (behind the held threads) or for the lock.
    hold_the_lock(WAIT)
    for f in cancelled:
        f.cancel()
    # The done-callbacks ask for the native cancellations; run here, without a
    # turn of the loop, whose wait would hand the lock to a waiting tool.
    for _ in range(len(loop._ready)):
        loop._ready.popleft()._run()
    hold_the_lock(WAIT)  # the cancellations reach the runs
    sys.setswitchinterval(0.005)
    release.set()
    results = await asyncio.gather(*cancelled, *holders, return_exceptions=True)
    await asyncio.sleep(1.0)  # past the pool's stall check: a late tool has started by now
    print(json.dumps({"started": len(started),
                      "cancelled": sum(isinstance(r, asyncio.CancelledError) for r in results[:runs]),
                      "held": [str(r) for r in results[runs:]]}))

asyncio.run(main())
"""


LANE_CEILING = 4 * POOL_BOUND  # the most jobs a lane runs at once, however long they wait

CROWD = CHILD_PRELUDE + """
mode, calls, quiet = sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)


# Each tool holds its thread until every call is in a tool, or for `quiet`
# seconds (the rest wait for threads the ones here hold).
gate = threading.Condition()
entered = [0]

def slow(args):
    with gate:
        entered[0] += 1
        since = time.monotonic()
        if entered[0] >= calls:
            gate.notify_all()
        while entered[0] < calls and time.monotonic() - since < quiet:
            gate.wait(0.5)
    return '"slept"'

async def served():
    client, keep = await served_client(PythonTool("slow", "sleeps", "", "{}", slow))
    return (lambda: client.call("slow", "{}")), keep

async def runs():
    a = agent("runs")
    await a.add_tool(PythonTool("slow", "sleeps", "", "{}", slow))
    return (lambda: a.react("go")), a

async def main():
    call, keep = await (served() if mode == "served" else runs())
    warm = await call()  # the runtime, its pool and the peers' threads are up
    entered[0] = 0
    before = threads()
    started = time.monotonic()
    results, peak = await sampling_threads(asyncio.gather(*[call() for _ in range(calls)], return_exceptions=True))
    print(json.dumps({"warm": str(warm), "results": sorted(set(map(str, results))), "answered":
                      sum(str(r) == str(warm) for r in results), "before": before, "peak": peak,
                      "secs": time.monotonic() - started}))

asyncio.run(main())
"""


@pytest.mark.parametrize("how", ["queued", "waiting for the lock"])
def test_a_run_cancelled_before_its_tool_started_never_starts_it(server, how):
    runs = 48
    got = child_json(CANCELLED_BEFORE_START, server.base_url, "queued" if how == "queued" else "lock", runs,
                     POOL_BOUND)
    assert got["cancelled"] == runs
    assert got["started"] == 0, f"{got['started']} of {runs} cancelled tools started"
    assert got["held"] == (["done"] * POOL_BOUND if how == "queued" else [])


@pytest.mark.parametrize("mode", ["served", "runs"])
def test_thousands_of_slow_python_tools_stay_under_the_thread_ceiling(server, mode):
    # Each served call or run holds a pool thread while its tool waits. A
    # lane runs at most LANE_CEILING jobs at once, the rest wait their turn;
    # the other lane (the replies' own work) runs at most its bound beside it.
    # Nothing else grows with the number of calls. (A querier waits 10 s for
    # an answer: the calls that wait their turn answer within it.)
    calls = 3000
    got = child_json(CROWD, server.base_url, mode, calls, 3.0)
    assert got["warm"] in ("slept", "done"), got
    assert got["results"] == [got["warm"]], got["results"][:4]
    assert got["answered"] == calls
    grown = got["peak"] - got["before"]  # the sampler's own thread is not counted
    assert grown <= LANE_CEILING + POOL_BOUND, got
    assert grown >= POOL_BOUND, f"the calls never ran side by side: {got}"


@pytest.fixture(scope="module")
def chat_process():
    """The scripted chat server (one "lookup" call, then the answer) in a
    process of its own; its base URL."""
    with chat_server_process() as base_url:
        yield base_url


PAST_THE_CEILING = CHILD_PRELUDE + """
from support import stated_thread_ceiling
mode, runs, how = sys.argv[2], int(sys.argv[3]), sys.argv[4]
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)

def sleepy(args):
    time.sleep(1)
    return '"slept"'

async def main():
    inner = agent("inner")
    await inner.add_tool(PythonTool("lookup", "sleeps", "", "{}", sleepy))

    async def inner_answer():
        if how == "react":
            return await inner.react("inner")
        # The stream's producer runs the inner tool, on its own task.
        return "".join([piece async for piece in inner.stream("inner")])

    # The agent-as-a-tool pattern: the outer tool waits for another agent's run.
    async def awaits_inner(args):
        await asyncio.sleep(1)
        return json.dumps(await inner_answer())

    def runs_inner(args):
        time.sleep(1)
        return json.dumps(run_in_own_loop(inner_answer()))

    await outer_runs(mode, runs, awaits_inner, runs_inner, 240)

asyncio.run(main())
"""


@pytest.mark.timeout(360)
@pytest.mark.parametrize("how", ["react", "stream"])
@pytest.mark.parametrize("mode", ["async", "sync"])
def test_nested_runs_past_the_lane_ceiling_all_finish(chat_process, mode, how):
    # More outer tools than a lane admits, each waiting for an inner run or
    # stream whose own tool needs the same lane: the inner jobs are never
    # held back, whichever task of the inner run posts them. (The child
    # bounds its runs at 240 s and reports what finished by then.)
    runs = 2500
    got = child_json(PAST_THE_CEILING, chat_process, mode, runs, how, limit=300)
    assert got["finished"] == runs, got
    assert got["peak"] <= stated_thread_ceiling(), got


DEEP = CHILD_PRELUDE + """
runs, levels = int(sys.argv[2]), int(sys.argv[3])
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)

deepest = []  # calls of the last level's tool

def sleepy(args):
    deepest.append(1)
    time.sleep(1)
    return '"slept"'

async def main():
    # Level k's synchronous tool runs level k + 1's agent; the last level's
    # tool sleeps. Every tool holds its thread while the levels below run.
    below = None
    for level in reversed(range(levels)):
        a = agent(f"level{level}")
        if below is None:
            tool = sleepy
        else:
            async def deeper(below=below):
                return await below.react("deeper")

            def tool(args, deeper=deeper):
                time.sleep(1)
                return json.dumps(run_in_own_loop(deeper()))
        await a.add_tool(PythonTool("lookup", "asks the level below", "", "{}", tool))
        below = a
    started = time.monotonic()
    all_runs = asyncio.gather(*[below.react(str(i)) for i in range(runs)], return_exceptions=True)
    results, peak = await sampling_threads(asyncio.wait_for(all_runs, 280))
    print(json.dumps({"results": sorted(set(map(str, results)))[:4],
                      "finished": sum(str(r) == "The answer is 42." for r in results),
                      "deepest": len(deepest), "peak": peak, "secs": time.monotonic() - started}))

asyncio.run(main())
"""


@pytest.mark.timeout(360)
def test_runs_nested_four_levels_deep_stay_under_the_thread_ceiling():
    # Past a lane's ceiling at the top, each run's tool waiting on the run of
    # the level below: each level down runs at most half the jobs of the one
    # above, so the ceiling holds however deep the nesting, and every run
    # finishes.
    runs, levels = 2100, 4
    with chat_server_process() as base_url:
        got = child_json(DEEP, base_url, runs, levels, limit=330)
    assert got["finished"] == runs, got
    assert got["deepest"] == runs, got
    assert got["peak"] <= stated_thread_ceiling(), got


SERVED_CALLS = CHILD_PRELUDE + """
calls, seconds, tool_name, call_name = int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
started_in = sys.argv[6]  # "main": the server starts on the main loop; "tool": inside a served sync tool
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
running, most, counting = [0], [0], threading.Lock()  # synchronous tools running now, and at most

async def slow(args):
    await asyncio.sleep(seconds)
    return '"slept"'

def slow_sync(args):
    with counting:
        running[0] += 1
        most[0] = max(most[0], running[0])
    time.sleep(seconds)
    with counting:
        running[0] -= 1
    return '"slept"'

async def started_in_a_tool(tool):
    # The served agent is started by a synchronous tool of another served
    # agent, on a loop of that tool's thread, which then returns.
    made = []

    def start(args):
        made.append(run_in_own_loop(served_client(tool)))
        return '"started"'

    starter, keep = await served_client(PythonTool("start", "starts a server", "", "{}", start))
    assert await starter.call("start", "{}") == "started"
    client, kept = made[0]
    return client, (kept, keep, starter)

async def main():
    tool = PythonTool(tool_name, "sleeps", "", "{}", slow if tool_name.startswith("async") else slow_sync)
    client, keep = await (served_client(tool) if started_in == "main" else started_in_a_tool(tool))
    await client.call(call_name, "{}")  # the runtime, its pool and the peers' threads are up
    before = threads()
    started = time.monotonic()
    all_calls = asyncio.gather(*[client.call(call_name, "{}") for _ in range(calls)], return_exceptions=True)
    results, peak = await sampling_threads(all_calls)
    print(json.dumps({"results": sorted(set(map(str, results)))[:4], "answered": sum(r == "slept" for r in results),
                      "grown": peak - before, "peak": peak, "secs": time.monotonic() - started,
                      "most": most[0]}))

asyncio.run(main())
"""


def served_calls(calls, seconds, tool_name, call_name, started_in="main"):
    return child_json(SERVED_CALLS, "http://127.0.0.1:9/v1", calls, seconds, tool_name, call_name, started_in)


def test_served_calls_past_the_bound_start_as_room_frees():
    # Past the bound, waiting calls start within a short while, not after a
    # lane that finished nothing: two waves of a 4 s tool answer within the
    # caller's 10 s wait.
    got = served_calls(3000, 4, "sync_slow", "sync_slow")
    assert got["answered"] == 3000, got
    assert got["peak"] <= stated_thread_ceiling(), got


@pytest.mark.parametrize("started_in", ["main", "tool"])
def test_a_server_started_in_a_tool_serves_its_calls_as_entries(started_in):
    # Served calls are nested in nothing, wherever the server was started:
    # more of them run at once than the ceiling one level down (1,024) allows.
    calls = 1500
    got = served_calls(calls, 3, "sync_slow", "sync_slow", started_in)
    assert got["answered"] == calls, got
    assert got["most"] > 1024, got
    assert got["peak"] <= stated_thread_ceiling(), got


@pytest.mark.parametrize("call_name", ["async_slow", "slow"])
def test_a_served_call_takes_at_most_one_thread_of_its_own(call_name):
    # By exact name and by the end of its name alike.
    calls = 300
    got = served_calls(calls, 2, "async_slow", call_name)
    assert got["answered"] == calls, got
    assert got["grown"] <= calls + 32, got


FAN_OUT = CHILD_PRELUDE + """
mode, runs, fan, quiet = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
calls = runs * fan
answered, failures = [], set()  # inner runs that finished, per outer tool; how others failed

# Each inner tool holds its thread until every inner tool is in one, or no
# other came in for `quiet` seconds: then all held here go together (the
# rest wait for threads held here).
gate = threading.Condition()
entered, last, wave = [0], [0.0], [0]

def slow(args):
    with gate:
        entered[0] += 1
        last[0] = time.monotonic()
        mine = wave[0]
        if entered[0] >= calls:
            gate.notify_all()
        while entered[0] < calls and wave[0] == mine:
            if time.monotonic() - last[0] >= quiet:
                wave[0] += 1
                gate.notify_all()
                break
            gate.wait(0.1)
    return '"slept"'

async def main():
    inner = agent("inner")
    await inner.add_tool(PythonTool("lookup", "sleeps", "", "{}", slow))

    async def gather_inner():
        pending = []
        for i in range(fan):
            pending.append(asyncio.ensure_future(inner.react(str(i))))
            if i % 50 == 49:
                await asyncio.sleep(0.05)  # the chat server's backlog takes them in
        answers = await asyncio.gather(*pending, return_exceptions=True)
        answered.append(sum(a == "The answer is 42." for a in answers))
        failures.update(repr(a)[:200] for a in answers if a != "The answer is 42.")
        return json.dumps(answered[-1])

    # Each outer tool fans out to `fan` runs of the inner agent.
    async def awaits_inner(args):
        return await gather_inner()

    def runs_inner(args):
        return asyncio.run(gather_inner())

    await outer_runs(mode, runs, awaits_inner, runs_inner, 120,
                     lambda: {"answered": sorted(answered), "failures": sorted(failures)[:4]})

asyncio.run(main())
"""


@pytest.mark.parametrize("mode", ["async", "sync"])
def test_fan_out_from_a_tool_stays_under_the_thread_ceiling(mode):
    # A few outer tools each gather many runs of another agent whose tool
    # holds a pool thread: the inner jobs are one level down, bounded there
    # like the outer ones at theirs. (A chat server of its own: one that
    # served thousands of runs before answers too slowly for the runs here
    # to meet in their tools.)
    outer_runs, fan = 4, 1750
    with chat_server_process() as base_url:
        got = child_json(FAN_OUT, base_url, mode, outer_runs, fan, 3.0)
    assert got["finished"] == outer_runs, got
    assert got["answered"] == [fan] * outer_runs, got
    assert got["peak"] <= stated_thread_ceiling(), got
