"""Session methods of tvko_native.Agent: messages, context, snapshot, files, compaction."""
import json
import os
import textwrap

import pytest

from tvko_native import Agent, AgentConfig

from chat_server import ChatServer, Reply, text_completion
from support import check_surface, make_agent, methods, run_child

ROLES = "Expected one of: system, user, assistant, assistant_tool_call, tool_result"

MESSAGES = [
    {"role": "system", "content": "be brief"},
    {"role": "user", "content": "hi"},
    {"role": "assistant_tool_call", "tool_call_id": "c1", "name": "f", "args": {"x": [1, None]}},
    {"role": "tool_result", "tool_call_id": "c1", "content": "{\"ok\":true}"},
    {"role": "assistant", "content": "done"},
    {"role": "user", "content": json.dumps([{"type": "text", "text": "part"}])},
]

LOG = [
    {"System": {"content": "be brief"}},
    {"User": {"content": "hi"}},
    {"AssistantToolCall": {"args": {"x": [1, None]}, "name": "f", "tool_call_id": "c1"}},
    {"ToolResult": {"content": "{\"ok\":true}", "tool_call_id": "c1"}},
    {"Assistant": {"content": "done"}},
    {"User": {"content": [{"text": "part", "type": "text"}]}},
]


def test_new_session_state():
    state = make_agent().session_state()
    assert state == {"agent_id": "agent", "context": None, "message_log": [],
                     "metadata": {"created_at": 0, "message_count": 0, "updated_at": 0}}
    assert list(state) == ["agent_id", "context", "message_log", "metadata"]
    assert list(state["metadata"]) == ["created_at", "message_count", "updated_at"]


def test_messages_round_trip_and_snapshot():
    agent = make_agent(name="keeper")
    for m in MESSAGES:
        assert agent.add_message(m) is None
    got = agent.get_messages()
    assert got[:5] == MESSAGES[:5]
    assert got[5] == {"role": "user", "content": [{"text": "part", "type": "text"}]}
    state = agent.session_state()
    assert state["agent_id"] == "keeper"
    assert state["message_log"] == LOG
    assert state["metadata"] == {"created_at": 0, "message_count": 6, "updated_at": 0}


@pytest.mark.parametrize(
    "message, exc, text",
    [
        ({"role": "robot"}, ValueError, f"Invalid role: robot. {ROLES}"),
        ({}, ValueError, f"Invalid role: . {ROLES}"),
        ("user", TypeError, "'str' object cannot be converted to 'PyDict'"),
        ({"role": "user", "content": 1}, TypeError, "not an instance of 'str'"),
    ],
)
def test_add_message_refusals_change_nothing(message, exc, text):
    agent = make_agent()
    fired = []
    agent.register_hook("OnMessage", lambda e, c: fired.append(e.value))
    with pytest.raises(exc) as info:
        agent.add_message(message)
    assert text in str(info.value)
    assert agent.get_messages() == [] and fired == []


def test_context():
    agent = make_agent()
    assert agent.session_context() is None
    agent.set_session_context({"a": 1, "b": [True, 2.5]})
    assert agent.session_context() == {"a": 1, "b": [True, 2.5]}
    with pytest.raises(ValueError, match="Unsupported Python value for JSON conversion"):
        agent.set_session_context({"a": object()})
    assert agent.session_context() == {"a": 1, "b": [True, 2.5]}
    agent.set_session_context(context="plain")
    assert agent.session_context() == "plain"
    agent.clear_session_context()
    assert agent.session_context() is None
    assert agent.session_state()["context"] is None


def test_save_and_restore_into_a_second_agent(tmp_path):
    first = make_agent()
    for m in MESSAGES:
        first.add_message(m)
    first.set_session_context({"k": "v"})
    a, b = tmp_path / "a.json", tmp_path / "b.json"
    first.save_session(str(a))
    first.save_message_log(path=str(b))
    assert a.read_bytes() == b.read_bytes()
    saved = json.loads(a.read_text())
    assert set(saved) == {"messages", "context", "metadata"}
    assert saved["metadata"]["message_count"] == 6 and saved["metadata"]["created_at"] > 0

    second = make_agent(name="other")
    second.add_message({"role": "user", "content": "to be replaced"})
    second.restore_session(str(a))
    assert second.get_messages() == first.get_messages()
    assert second.session_context() == {"k": "v"}
    c = tmp_path / "c.json"
    second.save_session(str(c))
    assert json.loads(c.read_text())["metadata"] == saved["metadata"]  # created_at included

    third = make_agent()
    third.restore_message_log(str(b))
    assert third.get_messages() == first.get_messages()


@pytest.mark.parametrize("content", [None, '{"messages": [], "context": null}', "not json"])
def test_failed_restore_leaves_the_session(tmp_path, content):
    path = tmp_path / "s.json"
    if content is not None:
        path.write_text(content)
    agent = make_agent()
    agent.add_message({"role": "user", "content": "kept"})
    agent.set_session_context([1])
    for method in (agent.restore_session, agent.restore_message_log):
        with pytest.raises(RuntimeError, match="^Session error: "):
            method(str(path))
    assert agent.get_messages() == [{"role": "user", "content": "kept"}]
    assert agent.session_context() == [1]


def test_save_to_an_unwritable_path(tmp_path):
    with pytest.raises(RuntimeError, match="^Session error: "):
        make_agent().save_session(str(tmp_path / "missing" / "s.json"))


def test_save_through_a_dangling_link_makes_its_target(tmp_path):
    link = tmp_path / "link.json"
    link.symlink_to("target.json")
    agent = make_agent()
    agent.add_message({"role": "user", "content": "hi"})
    agent.save_session(str(link))
    assert link.is_symlink()
    assert json.loads((tmp_path / "target.json").read_text())["messages"] == [{"User": {"content": "hi"}}]


# Special files as session files, in a process of its own (the faults freeze or
# kill it): each call fails at once with a session error while another Python
# thread keeps running, and the agent works on afterwards.
SPECIAL_SESSION_FILES = textwrap.dedent(
    """
    import json, os, sys, threading
    from tvko_native import Agent, AgentConfig

    tmp = sys.argv[1]
    fifo = os.path.join(tmp, "fifo")
    os.mkfifo(fifo)
    big = os.path.join(tmp, "big.json")
    with open(big, "wb") as f:
        f.truncate(64 * 1024 * 1024 + 1)
    agent = Agent.from_config(AgentConfig(name="a", model="m", base_url="http://127.0.0.1:9/v1", api_key="k"))
    agent.add_message({"role": "user", "content": "kept"})

    def call(method, path):
        try:
            getattr(agent, method)(path)
            print("NO ERROR", method, path, flush=True)
        except RuntimeError as e:
            print(method, os.path.basename(path), str(e), flush=True)

    cases = [("restore_session", fifo), ("save_session", fifo), ("restore_session", "/dev/zero"),
             ("save_session", "/dev/zero"), ("restore_session", big), ("restore_session", tmp)]
    for method, path in cases:
        # on a thread of its own, so this one can see a call that never ends
        t = threading.Thread(target=call, args=(method, path), daemon=True)
        t.start()
        t.join(20)
        if t.is_alive():
            print("STILL RUNNING", method, path, flush=True)
            os._exit(3)
    # the agent goes on working
    agent.add_message({"role": "assistant", "content": "more"})
    agent.set_session_context({"k": 1})
    good = os.path.join(tmp, "good.json")
    agent.save_session(good)
    agent.restore_session(good)
    assert [m["content"] for m in agent.get_messages()] == ["kept", "more"]
    assert agent.session_context() == {"k": 1}
    print("OK", flush=True)
    """
)


def test_special_files_as_session_files(tmp_path):
    out = run_child(SPECIAL_SESSION_FILES, tmp_path, timeout=60)
    assert out.stdout.splitlines() == [
        "restore_session fifo Session error: not a regular file",
        "save_session fifo Session error: not a regular file",
        "restore_session zero Session error: not a regular file",
        "save_session zero Session error: not a regular file",
        "restore_session big.json Session error: expected value at line 1 column 1",  # read whole, then parsed
        f"restore_session {tmp_path.name} Session error: Is a directory (os error 21)",
        "OK",
    ]
    assert not (tmp_path / "fifo").is_file()


def test_a_session_of_70_mb_is_read_back_whole(tmp_path):
    agent = make_agent()
    mib = "x" * (1 << 20)
    for i in range(70):
        agent.add_message({"role": "user" if i % 2 == 0 else "assistant", "content": f"{i}:{mib}"})
    agent.set_session_context({"k": 1})
    path = tmp_path / "big.json"
    agent.save_session(str(path))
    assert path.stat().st_size > 70 * 1024 * 1024
    other = make_agent()
    other.restore_session(str(path))
    assert [m["content"] for m in other.get_messages()] == [f"{i}:{mib}" for i in range(70)]
    assert other.session_context() == {"k": 1}


@pytest.mark.parametrize("method", ["save_session", "save_message_log", "restore_session", "restore_message_log"])
def test_path_must_be_str(method, tmp_path):
    with pytest.raises(TypeError, match="argument 'path'"):
        getattr(make_agent(), method)(tmp_path)


def fill(agent, n):
    for i in range(n):
        agent.add_message({"role": "user" if i % 2 == 0 else "assistant", "content": f"m{i}"})


def test_compaction_below_the_threshold_changes_nothing(tmp_path):
    agent = make_agent()
    fill(agent, 12)
    agent.set_session_context("x")
    before = tmp_path / "before.json"
    agent.save_session(str(before))
    agent.compact_message_log()
    after = tmp_path / "after.json"
    agent.save_session(str(after))
    assert before.read_text() == after.read_text()


@pytest.mark.parametrize(
    "context, expected_keys",
    [(None, {"compacted_summary"}), ({"keep": 1}, {"compacted_summary", "keep"}),
     ("x", {"compacted_summary", "previous_context"})],
)
def test_compaction(context, expected_keys):
    agent = make_agent()
    fill(agent, 15)
    if context is not None:
        agent.set_session_context(context)
    agent.compact_message_log()
    messages = agent.get_messages()
    assert len(messages) == 13
    assert messages[0]["role"] == "system"
    summary = messages[0]["content"]
    assert summary.startswith("Prior conversation history has been compacted. Summary: ")
    assert "m0" in summary and "m2" in summary
    assert [m["content"] for m in messages[1:]] == [f"m{i}" for i in range(3, 15)]
    ctx = agent.session_context()
    assert set(ctx) == expected_keys
    assert ctx["compacted_summary"] in summary
    if context == "x":
        assert ctx["previous_context"] == "x"
    if isinstance(context, dict):
        assert ctx["keep"] == 1
    assert agent.session_state()["metadata"]["message_count"] == 13
    agent.compact_message_log()  # 13 messages: the summary is summarised again
    again = agent.get_messages()
    assert len(again) == 13 and again[1:] == messages[1:] and again[0] != messages[0]


async def test_runs_leave_the_session_alone():
    with ChatServer([Reply.json(text_completion("answer"))]) as server:
        agent = make_agent(server)
        agent.add_message({"role": "user", "content": "earlier"})
        assert await agent.react("now") == "answer"
        assert agent.get_messages() == [{"role": "user", "content": "earlier"}]
        # the run started from the session as it stood
        body = json.dumps(server.bodies()[0])
        assert "earlier" in body and "now" in body


def test_method_surface():
    sigs = {
        "add_message": "add_message($self, message)", "get_messages": "get_messages($self)",
        "save_message_log": "save_message_log($self, path)", "restore_message_log": "restore_message_log($self, path)",
        "session_context": "session_context($self)", "set_session_context": "set_session_context($self, context)",
        "clear_session_context": "clear_session_context($self)", "session_state": "session_state($self)",
        "save_session": "save_session($self, path)", "restore_session": "restore_session($self, path)",
        "compact_message_log": "compact_message_log($self)",
    }
    check_surface(methods(Agent, {name: sig[sig.index("("):] for name, sig in sigs.items()}))
    with pytest.raises(TypeError):
        make_agent().get_messages(1)


SAVE_OVER_LIMIT = r"""
import resource, signal, sys
from tvko_native import Agent, AgentConfig
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
agent = Agent.from_config(AgentConfig())
agent.add_message({"role": "user", "content": "x" * 200_000})
resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))  # writes past 64 KiB fail
try:
    agent.save_session(sys.argv[1])
except RuntimeError as e:
    print(e)
"""


def test_a_save_that_fails_mid_write_keeps_the_old_file(tmp_path):
    target = tmp_path / "s.json"
    old = b'{"messages": [], "context": null, "metadata": {}}\n'
    target.write_bytes(old)
    out = run_child(SAVE_OVER_LIMIT, target, timeout=60)
    assert out.stdout.startswith("Session error: ") and "os error 27" in out.stdout, out.stdout
    assert target.read_bytes() == old
    assert [p.name for p in tmp_path.iterdir()] == ["s.json"]
