"""Tools on an agent: Python tools, the shell tool and skills, seen by the
model through real runs against the scripted chat-completions server."""
import asyncio
import threading
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from tvko_native import Agent, AgentConfig, PythonTool

from chat_server import ChatServer, Reply, text_completion, tool_call_completion
from support import alive, chat_server_process, check_shell_parameters, child_env, make_agent, run_child, wait_until


@pytest.fixture
def server(chat):
    return chat


LATE_IN_FIRST_RUN = 'Error: Err(ToolError("NotFound(\\"late\\")"))'


def tool_results(server):
    """The tool messages of the last request."""
    return [m["content"] for m in server.bodies()[-1]["messages"] if m.get("role") == "tool"]


def offered_tools(body):
    return {t["function"]["name"]: t["function"] for t in body.get("tools", [])}


async def call_once(agent, server, name, args):
    """A run in which the model calls `name` once, then answers."""
    server.script(Reply.json(tool_call_completion(name, args)), Reply.json(text_completion("done")))
    assert await agent.react("go") == "done"
    return tool_results(server)[0]


# ---- Python tools -------------------------------------------------------------------


def echo_args(args):
    return json.dumps({"got": args})


async def async_result(args):
    await asyncio.sleep(0.01)
    return json.dumps({"async": args["a"]})


def raises(args):
    return 1 / 0


@pytest.mark.parametrize(
    "callback, expected",
    [
        (echo_args, '{"got":{"a":2,"b":"x"}}'),
        (lambda args: '"word"', '"word"'),
        (lambda args: " 5 ", "5"),
        (lambda args: "[1, null]", "[1,null]"),
        (async_result, '{"async":2}'),
    ],
)
async def test_python_tool_output_reaches_the_model(server, callback, expected):
    agent = make_agent(server)
    tool = PythonTool("probe", "probes", "", '{"type": "object", "properties": {"a": {"type": "integer"}}}', callback)
    assert await agent.add_tool(tool) == "probe"
    assert await call_once(agent, server, "probe", {"b": "x", "a": 2}) == expected
    first = server.bodies()[0]
    offered = offered_tools(first)["probe"]
    assert offered["description"] == "probes"
    assert offered["parameters"] == {"type": "object", "properties": {"a": {"type": "integer"}}}


async def test_python_tool_schema_that_is_not_json_is_offered_as_null(server):
    agent = make_agent(server)
    await agent.add_tool(PythonTool("probe", "probes", "", "{'type': 'object'}", echo_args))
    server.script(Reply.json(text_completion("done")))
    assert await agent.react("go") == "done"
    assert offered_tools(server.bodies()[0])["probe"]["parameters"] is None


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no")


def raises_unprintable(args):
    raise Unprintable()


async def never_awaited_properly(args):
    raise KeyError("inner")


@pytest.mark.parametrize(
    "callback, text",
    [
        (lambda args: {"a": 1}, "TypeError: 'dict' object is not an instance of 'str'"),
        (lambda args: None, "TypeError: 'NoneType' object is not an instance of 'str'"),
        (lambda args: "plain", "expected value at line 1 column 1"),
        (lambda args: "{} x", "trailing characters at line 1 column 4"),
        (lambda args: "", "EOF while parsing a value at line 1 column 0"),
        (raises, "ZeroDivisionError: division by zero"),
        (raises_unprintable, "Unprintable: <exception str() failed>"),
        (never_awaited_properly, "KeyError: 'inner'"),
        (42, "TypeError: 'int' object is not callable"),
    ],
)
async def test_python_tool_failures_become_tool_errors(server, callback, text):
    agent = make_agent(server)
    await agent.add_tool(PythonTool("bad", "fails", "", "{}", callback))
    result = await call_once(agent, server, "bad", {})
    assert result.startswith("Error: ")
    assert "Tool execution failed: " + text in result


async def test_duplicate_python_tools(server):
    agent = make_agent(server)
    tool = PythonTool("dup", "d", "", "{}", echo_args)
    await agent.add_tool(tool)
    for again in (tool, PythonTool("dup", "other", "", "{}", echo_args)):
        with pytest.raises(RuntimeError) as info:
            await agent.add_tool(tool=again)
        assert str(info.value) == "Execution failed: Tool execution failed: duplicate async tool: dup"
    # a sync tool may share the name, and Python tools are not listed
    await agent.add_bash_tool("dup", None)
    assert agent.list_tools() == ["dup"]
    assert await call_once(agent, server, "dup", {"x": 1}) == '{"got":{"x":1}}'  # the Python tool answers


async def test_add_tool_checks_its_argument_at_the_call(server):
    agent = make_agent(server)
    with pytest.raises(TypeError, match="argument 'tool': 'dict' object cannot be converted to 'PythonTool'"):
        agent.add_tool({"name": "x"})


def test_add_tool_needs_a_running_loop():
    with ChatServer() as s:
        agent = make_agent(s)
        with pytest.raises(RuntimeError):
            agent.add_tool(PythonTool("t", "d", "", "{}", None))
        # nothing was added: the name is still free once a loop runs
        assert asyncio.run(add_now(agent, PythonTool("t", "d", "", "{}", None))) == "t"


async def add_now(agent, tool):
    return await agent.add_tool(tool)


async def test_add_tool_settles_at_the_call(server):
    # An idle agent takes the tool at once: the awaitable is already done.
    agent = make_agent(server)
    added = agent.add_tool(PythonTool("now", "d", "", "{}", echo_args))
    assert added.done() and added.result() == "now"
    again = agent.add_tool(PythonTool("now", "d", "", "{}", echo_args))
    assert again.done()
    with pytest.raises(RuntimeError, match="duplicate async tool: now"):
        await again
    assert await call_once(agent, server, "now", {"x": 1}) == '{"got":{"x":1}}'


async def test_a_run_under_way_keeps_its_tools():
    # The model answers the run's first request only once the tool was added.
    added = threading.Event()

    def respond(body):
        if body["messages"][-1]["role"] == "user":
            added.wait(30)
            return Reply.json(tool_call_completion("late", {}))
        return Reply.json(text_completion("done"))

    with ChatServer(responder=respond) as server:
        agent = make_agent(server)
        run = asyncio.ensure_future(agent.react("go"))
        assert await wait_until(lambda: server.requests)
        await agent.add_tool(PythonTool("late", "d", "", "{}", echo_args))
        added.set()
        assert await run == "done"
        assert tool_results(server) == [LATE_IN_FIRST_RUN]
        # the next run sees it
        assert await agent.react("again") == "done"
        assert tool_results(server) == ['{"got":{}}']


# ---- shell tool -----------------------------------------------------------------------


async def test_shell_tool_through_a_run(server):
    agent = make_agent(server)
    assert await agent.add_bash_tool("sh", None) is None
    out = json.loads(await call_once(agent, server, "sh", {"command": "echo hi; echo err >&2; exit 3"}))
    assert out == {"stdout": "hi\n", "stderr": "err\n", "exit_code": 3, "success": False}
    offered = offered_tools(server.bodies()[0])["sh"]
    assert offered["description"] == "Execute shell commands with streaming output and exit code propagation"
    check_shell_parameters(offered["parameters"])
    assert agent.list_tools() == ["sh"]


async def test_shell_output_of_100_kb_comes_back_whole(server):
    agent = make_agent(server)
    await agent.add_bash_tool("sh", None)
    # one JSON line of about 100 KB on each stream
    program = "import json, sys; line = json.dumps({'n': list(range(16000))}); print(line); print(line, file=sys.stderr)"
    out = json.loads(await call_once(agent, server, "sh", {"command": f"{sys.executable} -c \"{program}\""}))
    line = json.dumps({"n": list(range(16000))}) + "\n"
    assert len(line) > 100_000
    assert (out["stdout"], out["stderr"], out["exit_code"]) == (line, line, 0)


@pytest.mark.parametrize("method", ["react", "run_simple"])
async def test_cancelled_run_ends_its_shell_command(server, tmp_path, method):
    agent = make_agent(server)
    await agent.add_bash_tool("sh", None)
    pids = tmp_path / "pids"
    marker = tmp_path / "finished"
    # the shell and a command it started in the background
    command = f"sleep 30 & echo $$ $! > {pids}.tmp && mv {pids}.tmp {pids}; wait; touch {marker}"
    server.script(Reply.json(tool_call_completion("sh", {"command": command})), Reply.json(text_completion("done")))
    run = asyncio.ensure_future(getattr(agent, method)("go"))
    assert await wait_until(pids.exists)
    started = [int(p) for p in pids.read_text().split()]
    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await run
    try:
        assert await wait_until(lambda: not any(alive(p) for p in started))
    finally:
        for p in started:
            if alive(p):
                os.kill(p, signal.SIGKILL)
    assert not marker.exists()
    # the agent goes on working
    out = json.loads(await call_once(agent, server, "sh", {"command": "echo again"}))
    assert out["stdout"] == "again\n"


@pytest.mark.parametrize(
    "command, text",
    [
        ("rm -rf /tmp/nothing-here", "Destructive command blocked by security policy"),
        ("SUDO true", "Elevated privilege command blocked by security policy"),
    ],
)
async def test_shell_tool_with_a_workspace_root_screens(server, command, text):
    agent = make_agent(server)
    await agent.add_bash_tool(name="guarded", workspace_root="")
    result = await call_once(agent, server, "guarded", {"command": command})
    assert text in result


async def test_shell_tool_names_and_arguments(server):
    agent = make_agent(server)
    await agent.add_bash_tool("sh", "/tmp")
    with pytest.raises(RuntimeError) as info:
        await agent.add_bash_tool("sh", None)
    assert str(info.value) == "Execution failed: Tool execution failed: duplicate tool: sh"
    with pytest.raises(TypeError, match="argument 'name'"):
        agent.add_bash_tool(1, None)
    with pytest.raises(TypeError, match="argument 'workspace_root'"):
        agent.add_bash_tool("x", Path("/tmp"))
    with pytest.raises(TypeError):
        agent.add_bash_tool("x")


# 100 MB of shell output, in a process of its own to see its peak memory: the
# tool message the model gets next is bounded, and so is the memory used.
HUGE_SHELL_OUTPUT = textwrap.dedent(
    """
    import asyncio, json, resource, sys
    sys.path.insert(0, sys.argv[1])
    from chat_server import ChatServer, Reply, text_completion, tool_call_completion
    from tvko_native import Agent, AgentConfig

    def peak():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

    async def main():
        server = ChatServer()
        agent = Agent.from_config(AgentConfig(name="a", model="m", base_url=server.base_url, api_key="k"))
        await agent.add_bash_tool("sh", None)
        server.script(Reply.json(text_completion("warm")))
        await agent.react("warm up")
        command = "printf START; head -c 100000000 /dev/zero | tr '\\\\0' a; printf END; exit 5"
        server.script(Reply.json(tool_call_completion("sh", {"command": command})), Reply.json(text_completion("ok")))
        before = peak()
        assert await agent.react("go") == "ok"
        grown = peak() - before
        tool = [m for m in server.bodies()[-1]["messages"] if m["role"] == "tool"][0]["content"]
        out = json.loads(tool)
        print(grown < 64 * 1024 * 1024, grown // (1024 * 1024), len(tool) < 3 * 1024 * 1024, out["exit_code"],
              out["stdout"][:5], out["stdout"][-3:], flush=True)
        server.close()

    asyncio.run(main())
    """
)


def test_huge_shell_output_is_bounded():
    fixtures = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "fixtures"))
    out = run_child(HUGE_SHELL_OUTPUT, fixtures, timeout=120)
    grown_ok, grown_mb, tool_ok, code, start, end = out.stdout.split()
    assert (grown_ok, tool_ok, code, start, end) == ("True", "True", "5", "START", "END"), out.stdout


# ---- skills -------------------------------------------------------------------------------


def skill(root, folder, front, body="Do the thing."):
    d = root / folder
    d.mkdir(parents=True)
    (d / "SKILL.md").write_text(f"---\n{front}\n---\n\n  {body}  \n")
    return d


@pytest.fixture
def skill_tree(tmp_path):
    root = tmp_path / "skills"
    skill(root, "a", "name: alpha\ndescription: First skill\ncategory: TEST", "Alpha instructions.")
    skill(root, "b", "name: beta\ncategory: UtIlItY", "Beta instructions.")
    # skipped entries
    (root / "empty").mkdir()
    (root / "nofront").mkdir()
    (root / "nofront" / "SKILL.md").write_text("name: x\n")
    (root / "noclose").mkdir()
    (root / "noclose" / "SKILL.md").write_text("---\nname: y\n")
    skill(root, "badyaml", "name: [unclosed")
    skill(root, "twodocs", "name: a\n---\nname: b")
    skill(root, "emptyfront", "")
    skill(root, "noname", "description: nameless")
    skill(root, "intname", "name: 5")
    (root / "SKILL.md").write_text("---\nname: toplevel\n---\nignored")
    return root


async def test_skills_are_offered_and_loaded_in_a_run(server, skill_tree):
    agent = make_agent(server)
    assert await agent.register_skills_from_dir(str(skill_tree)) is None
    server.script(Reply.json(tool_call_completion("load_skill", {"name": "alpha"})), Reply.json(text_completion("done")))
    assert await agent.react("go") == "done"
    first = json.dumps(server.bodies()[0])
    assert "alpha" in first and "First skill" in first and "beta" in first
    for skipped in ("toplevel", "nameless", "unclosed"):
        assert skipped not in first
    assert "load_skill" in offered_tools(server.bodies()[0])
    assert "Alpha instructions." in tool_results(server)[0]


async def test_skill_directory_edge_cases(server, tmp_path, skill_tree):
    agent = make_agent(server)
    assert await agent.register_skills_from_dir(str(tmp_path / "absent")) is None
    file = tmp_path / "file.txt"
    file.write_text("x")
    with pytest.raises(RuntimeError, match="^IO error: "):
        await agent.register_skills_from_dir(str(file))
    with pytest.raises(TypeError, match="argument 'dir_path'"):
        agent.register_skills_from_dir(skill_tree)
    # the same name twice gives one skill; the same directory twice gives it twice
    skill(skill_tree, "c", "name: alpha\ndescription: Replacement")
    await agent.register_skills_from_dir(str(skill_tree))
    await agent.register_skills_from_dir(str(skill_tree))
    server.script(Reply.json(text_completion("done")))
    await agent.react("go")
    prompt = json.dumps(server.bodies()[0])
    assert prompt.count("beta") == 2


# Special files as SKILL.md, in a process of its own (the faults freeze or
# poison the agent): they are skipped like any unreadable skill, the call ends
# while another Python thread runs, and the agent works on afterwards.
SPECIAL_SKILL_FILES = textwrap.dedent(
    r"""
    import asyncio, json, os, sys, threading
    sys.path.insert(0, sys.argv[2])
    from chat_server import ChatServer, Reply, text_completion
    from tvko_native import Agent, AgentConfig

    root = sys.argv[1]
    def folder(name):
        os.makedirs(os.path.join(root, name))
        return os.path.join(root, name, "SKILL.md")
    os.mkfifo(folder("fifo"))
    os.symlink("/dev/zero", folder("zero"))
    with open(folder("big"), "w") as f:
        f.write("---\nname: huge-skill\n---\n" + "x" * (1024 * 1024))
    with open(folder("good"), "w") as f:
        f.write("---\nname: readable-skill\n---\nDo it.")

    server = ChatServer()
    agent = Agent.from_config(AgentConfig(name="a", model="m", base_url=server.base_url, api_key="k"))
    outcome = []
    async def register_now():
        return await agent.register_skills_from_dir(root)
    def register():
        outcome.append(asyncio.run(register_now()))
    t = threading.Thread(target=register, daemon=True)
    t.start()
    t.join(20)
    if t.is_alive():
        print("STILL RUNNING", flush=True)
        os._exit(3)
    assert outcome == [None], outcome
    # the agent goes on working, with the one readable skill
    server.script(Reply.json(text_completion("done")))
    async def run():
        return await agent.react("go")
    assert asyncio.run(run()) == "done"
    prompt = json.dumps(server.bodies()[0])
    print([n for n in ("readable-skill", "huge-skill") if n in prompt])
    agent.add_message({"role": "user", "content": "more"})
    print("OK", flush=True)
    server.close()
    """
)


def test_special_files_as_skill_files(tmp_path):
    fixtures = os.path.join(os.path.dirname(__file__), "..", "fixtures")
    out = run_child(SPECIAL_SKILL_FILES, tmp_path / "skills", os.path.abspath(fixtures), timeout=60)
    assert out.stdout.splitlines() == ["['readable-skill']", "OK"]


async def test_new_skills_reach_the_next_run(server, tmp_path):
    agent = make_agent(server)
    server.script(Reply.json(text_completion("one")))
    await agent.react("first")  # caches the engine and context
    root = tmp_path / "later"
    skill(root, "g", "name: gamma\ndescription: Late skill")
    await agent.register_skills_from_dir(str(root))
    server.script(Reply.json(text_completion("two")))
    await agent.react("second")
    assert "Late skill" in json.dumps(server.bodies()[0])


# ---- shell tool: many commands, descriptor limits, SIGCHLD ------------------------------

# Shared by the programs below: an agent with the shell tool, whose runs
# are not held back by its rate limit.
SHELL_PRELUDE = r"""
import asyncio, json, os, resource, signal, subprocess, sys, time
from support import live_marked
from tvko_native import Agent, AgentConfig

def shell_agent(base_url):
    config = AgentConfig(name="a", model="m", base_url=base_url, api_key="k")
    config.timeout_secs = 600
    config.rate_limit_capacity = 1_000_000
    return Agent.from_config(config)

def end_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

async def shell_runs(agent, command, n):
    # The tool results of n runs at once (a dict), or the text of a failure.
    async def one():
        try:
            return json.loads(await agent.react("sh " + command))
        except Exception as e:
            return f"{type(e).__name__}: {e}"
    return await asyncio.gather(*(one() for _ in range(n)))

"""


@pytest.fixture(scope="module")
def shell_model():
    # in a process of its own, so that its threads never wait for the runs'
    # interpreter lock
    with chat_server_process("--shell") as base_url:
        yield base_url


CANCEL_CROWD = SHELL_PRELUDE + r"""
base_url, n = sys.argv[1], int(sys.argv[2])
marker = f"30.{sys.argv[3]}0"  # not in this program's own command line

async def main():
    agent = shell_agent(base_url)
    await agent.add_bash_tool("sh", None)
    # a shell and a command in the background, a command in the foreground
    runs = [asyncio.ensure_future(agent.react(f"sh sleep {marker} & sleep {marker}; wait")) for _ in range(n)]
    deadline = time.monotonic() + 300
    while len(live_marked(marker)) < 3 * n and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
    started = len(live_marked(marker))
    for run in runs:
        run.cancel()
    cancelled_at = time.monotonic()
    outcomes = await asyncio.gather(*runs, return_exceptions=True)
    # A bound that only a walk over all of the machine's processes for each
    # cancel misses (1,000 took 11 to 20 s); they go in well under a second.
    # A look that ends past it counts as too late, whatever it finds.
    deadline = cancelled_at + 10
    while (left := live_marked(marker)) and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    if time.monotonic() > deadline:
        left = left or ["too late"]
    end_all(p for p in left if isinstance(p, int))
    print(json.dumps({"started": started, "cancelled": sum(isinstance(o, asyncio.CancelledError) for o in outcomes),
                      "left": len(left), "secs": round(time.monotonic() - cancelled_at, 2)}))

asyncio.run(main())
"""


@pytest.mark.parametrize("n", [200, 1000])
def test_cancelled_shell_commands_end_with_all_they_started(shell_model, n):
    # Each run's shell and both its commands are gone soon after the cancels,
    # however many other processes the machine runs.
    out = json.loads(run_child(CANCEL_CROWD, shell_model, n, f"{os.getpid()}{n}", timeout=600).stdout)
    assert (out["started"], out["cancelled"], out["left"]) == (3 * n, n, 0), out


# The commands of the table below: each leaves something running in its
# session outside the shell's process group, but for the last, which leaves
# its session and so is left alone.
SESSION_ENDS = SHELL_PRELUDE + r"""
import threading
base_url, how, tag = sys.argv[1], sys.argv[2], sys.argv[3]
marker, apart = f"30.{tag}0", f"31.{tag}0"  # not in this program's own command line
COMMANDS = [
    f"timeout 100 sleep {marker}; echo done",  # timeout makes a process group of its own
    f"timeout 300 sleep {marker} | cat",
    f"bash -c 'set -m; sleep {marker} & wait'",
    f"{sys.executable} -c 'import os, sys, time; os.setpgid(0, 0); time.sleep(float(sys.argv[1]))' {marker}",
    f"sleep {marker} & wait",
    f"setsid sleep {apart} > /dev/null 2>&1 & sleep {marker}",
]
# Processes whose last argument is the marker once every command runs: a
# sleep (or the Python child) in each, and both timeouts.
READY = len(COMMANDS) + 2

def last_args():
    out = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                out.append(f.read().split(b"\0")[-2].decode())
        except (OSError, IndexError, ValueError, UnicodeDecodeError):
            pass
    return out

def wait_ready():
    deadline = time.monotonic() + 120
    while last_args().count(marker) < READY:
        assert time.monotonic() < deadline, "the commands did not start"
        time.sleep(0.05)

async def main(ready=None):
    agent = shell_agent(base_url)
    await agent.add_bash_tool("sh", None)
    limits = []
    async def run(command):
        async with asyncio.timeout(None) as limit:
            limits.append(limit)
            return await agent.react(f"sh {command}")
    runs = [asyncio.ensure_future(run(c)) for c in COMMANDS]
    await asyncio.to_thread(wait_ready)
    if ready is not None:
        ready.set()
        await asyncio.sleep(3600)
    if how == "cancel":
        for r in runs:
            r.cancel()
    else:  # the runs' time-outs fire
        for limit in limits:
            limit.reschedule(asyncio.get_running_loop().time())
    outcomes = await asyncio.gather(*runs, return_exceptions=True)
    print(json.dumps([type(o).__name__ for o in outcomes]), flush=True)

if how == "exit":
    # The program ends normally with the runs pending: the loop runs on a
    # daemon thread while the main thread returns.
    ready = threading.Event()
    threading.Thread(target=lambda: asyncio.run(main(ready)), daemon=True).start()
    ready.wait(180)
    print("[]", flush=True)
else:
    asyncio.run(main())
"""


@pytest.mark.parametrize("how", ["cancel", "timeout", "exit"])
def test_an_ended_run_ends_every_process_of_its_command_session(shell_model, how):
    # A cancel, a time-out and the program's normal exit end whatever is
    # still in each command's session, whatever process group it moved to;
    # what left the session is left alone.
    from support import live_marked
    tag = f"{os.getpid()}{['cancel', 'timeout', 'exit'].index(how)}"  # digits: the markers are sleeps' times
    marker, apart = f"30.{tag}0", f"31.{tag}0"
    try:
        out = json.loads(run_child(SESSION_ENDS, shell_model, how, tag, timeout=300).stdout)
        assert set(out) <= {"CancelledError", "TimeoutError"}, out
        deadline = time.monotonic() + 10  # a bound that only what was left running misses
        while live_marked(marker) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert live_marked(marker) == [], "left running"
        assert len(live_marked(apart)) == 1, "what left the session was ended too"
    finally:
        for pid in live_marked(marker) + live_marked(apart):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


# Row by row: the shell reaped by the system (SIGCHLD ignored), by the
# program's own reaper of every child, or by the module. Its output is held
# by a process that left its session, so the run waits until it is
# cancelled; meanwhile the shell's freed id goes to a new process of the
# program, leader of its own group and session (in a pid namespace of the
# test's own), which the cancel must leave alone.
SHELL_ID_REUSED = SHELL_PRELUDE + r"""
from support import reap_children_as
base_url, how, folder = sys.argv[1], sys.argv[2], sys.argv[3]
stop_reaping = reap_children_as(how)

async def main():
    agent = shell_agent(base_url)
    await agent.add_bash_tool("sh", None)
    command = (f"setsid sh -c 'echo $$ > {folder}/holder; exec sleep 60' & "
               f"echo $$ > {folder}/shell.tmp; mv {folder}/shell.tmp {folder}/shell; exit 3")
    run = asyncio.ensure_future(agent.react(f"sh {command}"))
    while not (os.path.exists(f"{folder}/shell") and os.path.exists(f"{folder}/holder")):
        await asyncio.sleep(0.01)
    shell = int(open(f"{folder}/shell").read())
    holder = int(open(f"{folder}/holder").read())
    # The shell has exited; reaped by the system or the program, or a
    # zombie the module holds.
    deadline = time.monotonic() + 30
    while os.path.exists(f"/proc/{shell}") and how != "default" and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    stranger = None
    if how != "default":
        stop_reaping()
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        for _ in range(50):
            with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                f.write(str(shell - 1))
            stranger = subprocess.Popen(["sleep", "60"], start_new_session=True)
            if stranger.pid == shell:
                break
            stranger.kill()
            stranger.wait()
        else:
            raise SystemExit(f"pid {shell} was not given again")
    await asyncio.sleep(0.2)
    run.cancel()
    outcome = (await asyncio.gather(run, return_exceptions=True))[0]
    # The run's thread ends the session and reaps the shell after the run returned.
    deadline = time.monotonic() + 30
    while stranger is None and os.path.exists(f"/proc/{shell}") and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    report = {"outcome": type(outcome).__name__,
              "stranger": None if stranger is None else ("alive" if stranger.poll() is None else "killed"),
              "holder": os.path.exists(f"/proc/{holder}"),
              "shell": os.path.exists(f"/proc/{shell}") and stranger is None}
    os.kill(holder, signal.SIGKILL)
    if stranger is not None:
        stranger.kill()
    print(json.dumps(report), flush=True)

asyncio.run(main())
"""


@pytest.mark.parametrize("how", ["reaper", "ignored", "default"])
def test_a_cancel_never_signals_what_got_the_shell_id(shell_model, tmp_path, how):
    proc = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c", SHELL_ID_REUSED,
                           shell_model, how, str(tmp_path)],
                          env=child_env(), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-4000:]
    out = json.loads(proc.stdout.splitlines()[-1])
    assert out["outcome"] == "CancelledError", out
    assert out["stranger"] == (None if how == "default" else "alive"), out
    assert out["holder"], "what left the session was ended"
    assert not out["shell"], "the shell was left unreaped"


DESCRIPTOR_LIMIT = SHELL_PRELUDE + r"""
base_url, soft, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
COMMAND = "sleep 1; echo ok"

async def asyncio_failures():
    async def one():
        try:
            proc = await asyncio.create_subprocess_exec("sh", "-c", COMMAND, stdin=subprocess.DEVNULL,
                                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, _ = await proc.communicate()
            return out == b"ok\n"
        except OSError:
            return False
    return sum(not ok for ok in await asyncio.gather(*(one() for _ in range(n))))

async def main():
    agent = shell_agent(base_url)
    await agent.add_bash_tool("sh", None)
    results = await shell_runs(agent, COMMAND, n)
    failed = [r for r in results if not (isinstance(r, dict) and r["stdout"] == "ok\n" and r["exit_code"] == 0)]
    print(json.dumps({"failed": len(failed), "asyncio_failed": await asyncio_failures(), "sample": failed[:3]}))

asyncio.run(main())
"""


@pytest.mark.parametrize("soft, n, all_ok", [(1024, 300, True), (1024, 600, False), (256, 80, True)])
def test_shell_commands_wait_for_descriptors(shell_model, soft, n, all_ok):
    # Under a low descriptor limit the commands beyond it wait their turn
    # instead of failing; asyncio's subprocesses in the same process are the
    # reference where even they fail.
    out = json.loads(run_child(DESCRIPTOR_LIMIT, shell_model, soft, n, timeout=600).stdout)
    if all_ok:
        assert out["failed"] == 0, out
    else:
        assert out["failed"] <= out["asyncio_failed"], out


WAITING_CANCELLED = SHELL_PRELUDE + r"""
base_url = sys.argv[1]
marker = f"30.{sys.argv[2]}0"  # not in this program's own command line
resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

async def main():
    agent = shell_agent(base_url)
    await agent.add_bash_tool("sh", None)
    runs = [asyncio.ensure_future(agent.react(f"sh exec sleep {marker}")) for _ in range(80)]
    await asyncio.sleep(3)  # as many as the limit allows are running, the others wait
    running = len(live_marked(marker))
    for run in runs:
        run.cancel()
    cancelled_at = time.monotonic()
    outcomes = await asyncio.gather(*runs, return_exceptions=True)
    secs = time.monotonic() - cancelled_at
    await asyncio.sleep(1)
    left = live_marked(marker)
    end_all(left)
    # the agent goes on working under the same limit
    after = await shell_runs(agent, "echo again", 2)
    print(json.dumps({"running": running, "cancelled": sum(isinstance(o, asyncio.CancelledError) for o in outcomes),
                      "left": len(left), "quick": secs < 10, "after": [r["stdout"] for r in after]}))

asyncio.run(main())
"""


def test_shell_commands_waiting_for_descriptors_are_cancelled(shell_model):
    # Runs whose commands wait for descriptors end at once when cancelled and
    # leave no process behind; none had started more than the limit allows.
    out = json.loads(run_child(WAITING_CANCELLED, shell_model, os.getpid(), timeout=300).stdout)
    assert 0 < out["running"] < 80, out
    assert (out["cancelled"], out["left"], out["quick"], out["after"]) == (80, 0, True, ["again\n"] * 2), out


SIGCHLD_IGNORED = SHELL_PRELUDE + r"""
base_url, command = sys.argv[1], sys.argv[2]
signal.signal(signal.SIGCHLD, signal.SIG_IGN)

async def main():
    agent = shell_agent(base_url)
    await agent.add_bash_tool("sh", None)
    [tool] = await shell_runs(agent, command, 1)
    ref = subprocess.run(["sh", "-c", command], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    print(json.dumps({"tool": tool, "ref": [ref.stdout, ref.stderr, ref.returncode]}))

asyncio.run(main())
"""


@pytest.mark.parametrize("command", ["echo out; echo err >&2; exit 3", "echo out; kill -9 $$", "sleep 0.3; echo out"])
def test_shell_tool_with_sigchld_ignored(shell_model, command):
    # The output is kept, and the exit code is what subprocess reports (the
    # system reaps the children, so neither knows how they ended).
    out = json.loads(run_child(SIGCHLD_IGNORED, shell_model, command).stdout)
    tool, (stdout, stderr, code) = out["tool"], out["ref"]
    assert isinstance(tool, dict), tool
    assert (tool["stdout"], tool["stderr"], tool["exit_code"], tool["success"]) == (stdout, stderr, code, code == 0)
    assert tool["stdout"] == "out\n"
