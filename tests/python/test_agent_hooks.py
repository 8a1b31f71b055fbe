"""Hooks on an agent: the decision table seen through real runs, event names,
awaitable hooks, hooks fired from add_message, and the trace of failing hooks."""
import asyncio
import enum
import textwrap
import threading
from pathlib import Path

import pytest

from tvko_native import Agent, AgentConfig, HookContext, HookDecision, HookEvent

FIXTURES = Path(__file__).resolve().parent.parent / "fixtures"
from chat_server import ChatServer, Reply, text_completion, tool_call_completion
from support import check_surface, log_lines, make_agent, run_child

ABORTED = "Hook abort: before_llm_call aborted"


@pytest.fixture
def server(chat):
    return chat


def boom(event, ctx):
    raise ZeroDivisionError("division by zero")


async def async_abort(event, ctx):
    await asyncio.sleep(0)
    return "Abort"


async def async_raise(event, ctx):
    raise KeyError("k")


class NotAwaitable:
    __await__ = None


@pytest.mark.parametrize(
    "answer, outcome",
    [
        (None, None),
        ("Abort", ABORTED),
        ("abort", None),
        ("Continue", None),
        ("Error", None),
        ("Error(denied)", "Hook abort: denied"),
        ("Error(denied (twice)))", "Hook abort: denied (twice"),
        ("Error(Error(Error(nested)", "Hook abort: nested"),
        ("Error()", "Hook abort: "),
        ("Error(", "Hook abort: "),
        ("Error(open", "Hook abort: open"),
        (HookDecision("Abort", "ignored"), ABORTED),
        (HookDecision("Error", None), "Hook abort: "),
        (HookDecision("Error", "why"), "Hook abort: why"),
        (HookDecision("Continue", "x"), None),
        (HookDecision("Other", None), None),
        (str(HookDecision("Error", "as text)")), "Hook abort: as text"),
        (1, None),
        (True, None),
        ({"decision": "Abort"}, None),
        (["Abort"], None),
    ],
)
async def test_decision_table(server, answer, outcome):
    agent = make_agent(server)
    agent.register_hook("BeforeLlmCall", lambda event, ctx: answer)
    if outcome is None:
        assert await agent.react("go") == "ok"
    else:
        with pytest.raises(RuntimeError) as info:
            await agent.react("go")
        assert str(info.value).endswith(outcome)
        assert server.bodies() == []  # stopped before the model was asked


@pytest.mark.parametrize(
    "callback, outcome",
    [
        (async_abort, ABORTED),
        (boom, None),
        (async_raise, None),
        ("not callable", None),
        (lambda event, ctx: NotAwaitable(), None),
    ],
)
async def test_awaitable_and_failing_hooks(server, callback, outcome):
    agent = make_agent(server)
    agent.register_hook(HookEvent("BeforeLlmCall"), callback)
    if outcome is None:
        assert await agent.react("go") == "ok"
    else:
        with pytest.raises(RuntimeError, match=outcome):
            await agent.react("go")


class Events(enum.Enum):
    ON_ERROR = "OnError"
    BAD = 3


class Valued:
    def __init__(self, value):
        self.value = value


class ValuedStr(str):
    value = "OnError"


@pytest.mark.parametrize(
    "event, expected",
    [
        ("OnError", "OnError"),
        (HookEvent("OnError"), "OnError"),
        (Events.ON_ERROR, "OnError"),
        (Valued("OnError"), "OnError"),
        (ValuedStr("OnMessage"), "OnError"),  # read through its value attribute
        ("OnMessage", "OnMessage"),
        (Valued(5), None),
        (Events.BAD, None),
        (7, None),
    ],
)
async def test_event_names(server, event, expected):
    agent = make_agent(server)
    seen = []
    if expected is None:
        with pytest.raises(ValueError, match="^event must be a HookEvent or string$"):
            agent.register_hook(event, lambda e, c: seen.append(e.value))
        agent.add_message({"role": "user", "content": "x"})
        assert seen == []
        return
    agent.register_hook(event=event, callback=lambda e, c: seen.append(e.value))
    server.script(Reply.error(400, "no"))  # the run fails: OnError fires
    with pytest.raises(RuntimeError):
        await agent.react("go")
    agent.add_message({"role": "user", "content": "x"})  # OnMessage fires
    assert seen and set(seen) == {expected}


SEVEN = "BeforeToolCall, AfterToolCall, BeforeLlmCall, AfterLlmCall, OnMessage, OnComplete, OnError"


# Names that are not one of the seven, whether given as text, as a value
# attribute or to HookEvent, are refused at once; nothing is registered.
@pytest.mark.parametrize("name", ["on_error", "onerror", "ONERROR", "OnError ", "BeforeToolCal", "before_tool_call",
                                  "", "nothing", "OnMessage\0"])
async def test_unknown_event_names_raise(server, name):
    agent = make_agent(server)
    seen = []
    text = f"unknown hook event '{name}': must be one of {SEVEN}"
    for event in (name, Valued(name)):
        with pytest.raises(ValueError) as e:
            agent.register_hook(event, lambda e, c: seen.append(e.value))
        assert str(e.value) == text
    with pytest.raises(ValueError) as e:
        HookEvent(name)
    assert str(e.value) == text
    agent.add_message({"role": "user", "content": "x"})
    assert seen == []


async def test_event_sequence_and_contexts(server):
    agent = make_agent(server, name="watcher")
    calls = []
    for name in ("BeforeToolCall", "AfterToolCall", "BeforeLlmCall", "AfterLlmCall", "OnMessage", "OnComplete"):
        agent.register_hook(name, lambda e, c: calls.append((e.value, c.agent_id, dict(c.data), threading.get_ident())))
    await agent.add_bash_tool("sh", None)
    server.script(Reply.json(tool_call_completion("sh", {"command": "true"})), Reply.json(text_completion("done")))
    assert await agent.react("go") == "done"
    names = [c[0] for c in calls]
    assert names[0] == "BeforeLlmCall" and names[-1] == "OnComplete"
    assert {"BeforeToolCall", "AfterToolCall", "AfterLlmCall", "OnMessage"} <= set(names)
    # OnMessage and OnComplete fire twice: as the last step ends, and as the run
    # returns (then "total_tokens" is "0", whatever the usage).
    ends = [(c[0], c[2]) for c in calls if c[0] in ("OnMessage", "OnComplete")]
    assert ends == [("OnMessage", {"thought": "done"}), ("OnComplete", {"answer": "done"}),
                    ("OnMessage", {}), ("OnComplete", {"total_tokens": "0"})]
    assert all(c[1] == "watcher" for c in calls)
    assert threading.get_ident() not in {c[3] for c in calls}  # not on the event loop's thread


async def test_a_hook_cannot_change_the_next_hooks_context(server):
    agent = make_agent(server)
    seen = []

    def meddle(event, ctx):
        ctx.set("total_tokens", "99")
        ctx.data = {}
        ctx.agent_id = "someone"

    agent.register_hook("OnComplete", meddle)
    agent.register_hook("OnComplete", lambda e, c: seen.append((c.agent_id, c.data)))
    await agent.react("go")
    assert ("agent", {"total_tokens": "0"}) in seen
    assert all(agent_id == "agent" and "99" not in data.values() for agent_id, data in seen)


async def test_add_message_hooks_run_without_the_agent_lock(server):
    agent = make_agent(server)
    seen = []

    def reads_back(event, ctx):
        seen.append(len(agent.get_messages()))
        agent.set_session_context({"seen": len(seen)})

    async def awaitable(event, ctx):
        await asyncio.sleep(0.01)
        seen.append("awaited")
        return "Abort"  # only logged

    agent.register_hook("OnMessage", reads_back)
    agent.register_hook("OnMessage", awaitable)
    agent.register_hook("OnMessage", "not callable")
    agent.add_message({"role": "user", "content": "a"})
    agent.add_message({"role": "assistant", "content": "b"})
    assert seen == [1, "awaited", 2, "awaited"]
    assert agent.session_context() == {"seen": 3}
    assert len(agent.get_messages()) == 2


async def test_hooks_see_registrations_during_a_run(server):
    agent = make_agent(server)
    seen = []

    def late(event, ctx):
        seen.append(event.value)

    def first(event, ctx):
        agent.register_hook("OnComplete", late)

    agent.register_hook("BeforeLlmCall", first)
    await agent.react("go")
    assert seen and set(seen) == {"OnComplete"}


def test_register_hook_surface(server):
    agent = make_agent(server)
    check_surface([(Agent.register_hook, "($self, event, callback)", None)])
    assert agent.register_hook("OnError", None) is None
    with pytest.raises(TypeError):
        agent.register_hook("OnError")


CHILD = textwrap.dedent(
    """
    import asyncio, sys
    sys.path.insert(0, {fixtures!r})
    import tvko_native
    from chat_server import ChatServer, Reply, text_completion, tool_call_completion
    from tvko_native import Agent, AgentConfig, PythonTool

    tvko_native.init_tracing()

    def hook(event, ctx):
        raise ZeroDivisionError("hook went wrong")

    def tool(args):
        raise LookupError("tool went wrong")

    async def main():
        with ChatServer([Reply.json(tool_call_completion("t", {{}})), Reply.json(text_completion("done"))]) as s:
            agent = Agent.from_config(AgentConfig(model="gpt-4", base_url=s.base_url, api_key="k"))
            agent.register_hook("OnMessage", hook)
            agent.add_message({{"role": "user", "content": "x"}})
            await agent.add_tool(PythonTool("t", "d", "", "{{}}", tool))
            print(await agent.react("go"))

    asyncio.run(main())
    """
)


def test_failing_hooks_and_tools_leave_a_warn_line(tmp_path):
    proc = run_child(CHILD.format(fixtures=str(FIXTURES)), home=tmp_path, env={"VKO_LOG": "warn"}, timeout=60)
    assert proc.stdout.strip().splitlines()[-1] == "done"
    hook_lines = log_lines(tmp_path, "ZeroDivisionError: hook went wrong")
    tool_lines = log_lines(tmp_path, "LookupError: tool went wrong")
    # one line per failed call: the hook fires from add_message and during the run
    assert len(hook_lines) >= 2 and all(" WARN " in line for line in hook_lines)
    assert len(tool_lines) == 1 and " WARN " in tool_lines[0]
