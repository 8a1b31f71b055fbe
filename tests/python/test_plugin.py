import asyncio
import json
import math
import os
import re

import pytest

import tvko_native
from chat_server import Reply, text_completion, tool_call_completion
from support import check_exported, check_surface, make_agent, run_child
from tvko_native import (Agent, AgentConfig, AgentPlugin, LlmRequestWrapper, LlmResponseWrapper, PluginRegistry,
                         ToolCallWrapper, ToolResultWrapper)

WRAPPERS = (ToolCallWrapper, LlmRequestWrapper, ToolResultWrapper, LlmResponseWrapper)


def tool_messages(body):
    return [m for m in body["messages"] if m["role"] == "tool"]


def two_call_reply():
    """A reply with text, two tool calls, usage and ids: everything a rebuild would lose."""
    body = tool_call_completion("lookup", {"q": "x", "n": 1}, call_id="call_a")
    message = body["choices"][0]["message"]
    message["content"] = "thinking aloud"
    message["tool_calls"].append({"id": "call_b", "type": "function",
                                  "function": {"name": "other", "arguments": "{\"z\": [1, 2]}"}})
    body["id"] = "chatcmpl-keep"
    body["system_fingerprint"] = "fp_1"
    return body


def script_tool_run(chat):
    chat.script(Reply.json(two_call_reply()), Reply.json(text_completion("done")))


async def capture_all(chat):
    """Runs once with a plugin that keeps every wrapper it is given."""
    seen = []

    def keep(w):
        seen.append(w)

    agent = make_agent(chat)
    agent.register_plugin(AgentPlugin("keep", keep, keep, keep, keep))
    script_tool_run(chat)
    assert await agent.react("go") == "done"
    return seen


# ---------------------------------------------------------------- classes


def test_class_surface():
    order = ["AgentPlugin", "PluginRegistry", "LlmRequestWrapper", "LlmResponseWrapper", "ToolCallWrapper",
             "ToolResultWrapper"]
    assert [n for n in tvko_native.__all__ if n in order] == order
    check_exported("Agent", *order, "LlmUsage")
    check_surface([
        (AgentPlugin, "(name, on_llm_request=None, on_llm_response=None, on_tool_call=None, on_tool_result=None)", ""),
        (PluginRegistry, "()", ""), (Agent.register_plugin, "($self, plugin)", None)])
    for cls in WRAPPERS:
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        LlmResponseWrapper(response_type="Text")

    class MyPlugin(AgentPlugin):
        pass

    assert MyPlugin("sub").get_name() == "sub"


def test_agent_plugin_and_registry():
    p = AgentPlugin("p")
    assert p.get_name() == "p"
    assert not hasattr(p, "name")
    with pytest.raises(TypeError, match="argument 'name'"):
        AgentPlugin(1)
    with pytest.raises(TypeError):
        AgentPlugin()
    AgentPlugin("q", on_tool_call=42)  # callables are not checked

    registry = PluginRegistry()
    with pytest.raises(TypeError, match="argument 'plugin'"):
        registry.register("a")
    a, b = AgentPlugin("a"), AgentPlugin("b")
    assert registry.register(a) is None
    registry.register(plugin=b)
    registry.register(a)
    assert registry.list_plugins() == ["a", "b", "a"]

    agent = Agent.from_config(AgentConfig())
    with pytest.raises(TypeError, match="argument 'plugin'"):
        agent.register_plugin(registry)
    assert agent.register_plugin(plugin=a) is None


# ---------------------------------------------------------------- properties


async def test_wrappers_filled_from_the_run(chat):
    seen = await capture_all(chat)
    by_class = {}
    for w in seen:
        by_class.setdefault(type(w), []).append(w)
    assert set(by_class) == set(WRAPPERS)

    request = by_class[LlmRequestWrapper][0]
    assert request.input == json.dumps("go")
    assert isinstance(request.model, str)
    assert request.temperature == pytest.approx(0.7, abs=1e-6)

    reply = by_class[LlmResponseWrapper][0]
    assert (reply.response_type, reply.content, reply.tool_name, reply.tool_id) == \
        ("ToolCall", None, "lookup", "call_a")
    assert json.loads(reply.tool_args) == {"q": "x", "n": 1}
    final = by_class[LlmResponseWrapper][-1]
    assert (final.response_type, final.content, final.tool_name) == ("Text", "done", None)

    call = by_class[ToolCallWrapper][0]
    assert (call.name, call.args, call.id) == ("lookup", '{"n":1,"q":"x"}', None)

    result = by_class[ToolResultWrapper][0]
    assert result.success is False and result.result == "null" and result.error


async def test_wrapper_property_table(chat):
    seen = await capture_all(chat)
    w = {type(x): x for x in seen}
    call, request, result, reply = (w[c] for c in WRAPPERS)

    call.id = None
    assert call.id is None
    call.args = "not json"
    assert call.args == "not json"
    for obj, prop, value in [(call, "name", None), (call, "args", {"a": 1}), (call, "id", 1),
                             (request, "model", None), (request, "temperature", "hot"),
                             (request, "max_tokens", 2.0), (request, "top_k", "1"),
                             (result, "success", 1), (result, "success", None), (result, "result", None),
                             (reply, "response_type", None), (reply, "tool_args", b"{}")]:
        before = getattr(obj, prop)
        with pytest.raises(TypeError, match=f"argument '{prop}'"):
            setattr(obj, prop, value)
        assert getattr(obj, prop) == before

    request.temperature = 0.7
    assert request.temperature == 0.699999988079071
    request.temperature = 1
    assert request.temperature == 1.0 and isinstance(request.temperature, float)
    request.temperature = 1e300
    assert math.isinf(request.temperature)
    request.top_p = None
    assert request.top_p is None
    request.max_tokens = True
    assert request.max_tokens == 1
    request.top_k = 2**32 - 1
    assert request.top_k == 4294967295
    for prop, value in [("max_tokens", -1), ("top_k", 2**32)]:
        with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
            setattr(request, prop, value)
    with pytest.raises(OverflowError):
        request.top_k = 2**70

    result.success = True
    assert result.success is True
    result.error = None
    assert result.error is None
    reply.response_type = "anything"
    assert reply.response_type == "anything"

    with pytest.raises(AttributeError, match="property has no deleter"):
        del request.model
    with pytest.raises(AttributeError):
        request.other = 1


# ---------------------------------------------------------------- plugin points


async def test_request_plugin_rewrites_the_request(chat):
    parts = [{"type": "text", "text": "one"}, {"type": "text", "text": "two"}]
    cases = [
        ('"changed"', "changed"),
        ("a plain sentence", "a plain sentence"),
        ("42", "42"),
        ("{\"a\": 1}", '{"a":1}'),
        ("[]", []),
        (json.dumps([parts[0], {"nope": 1}, parts[1]]), parts),
    ]
    for new_input, content in cases:
        seen = []

        def rewrite(w, new_input=new_input):
            w.input = new_input
            w.max_tokens = 77
            w.model = "other-model"
            w.top_p = 0.5
            return w

        def record(w):
            seen.append(json.loads(w.input))

        agent = make_agent(chat)
        agent.register_plugin(AgentPlugin("req", on_llm_request=rewrite))
        agent.register_plugin(AgentPlugin("rec", on_llm_request=record))
        chat.script(Reply.json(text_completion("ok")))
        before = len(chat.requests)
        assert await agent.react("original") == "ok"
        body = chat.requests[before].body
        assert (body["max_tokens"], body["model"]) == (77, "other-model")
        assert seen == [content], new_input


async def test_response_plugin_rewrites_the_answer(chat):
    async def rewrite(w):  # awaited on a loop of its own
        await asyncio.sleep(0)
        w.content = "rewritten"
        return w

    agent = make_agent(chat)
    agent.register_plugin(AgentPlugin("resp", on_llm_response=rewrite))
    chat.script(Reply.json(text_completion("original")))
    assert await agent.react("go") == "rewritten"


async def test_response_plugin_makes_a_tool_call(chat):
    def to_tool_call(w):
        if w.content == "first":
            w.response_type = "ToolCall"
            w.tool_name = "lookup"
            w.tool_args = None
            w.tool_id = None
        return w

    agent = make_agent(chat)
    agent.register_plugin(AgentPlugin("resp", on_llm_response=to_tool_call))
    chat.script(Reply.json(text_completion("first")), Reply.json(text_completion("second")))
    assert await agent.react("go") == "second"
    messages = chat.requests[1].body["messages"]
    calls = [c for m in messages if m["role"] == "assistant" for c in m.get("tool_calls") or []]
    assert len(calls) == 1
    assert calls[0]["function"] == {"name": "lookup", "arguments": "{}"}
    assert re.fullmatch(r"call_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", calls[0]["id"])


async def test_response_type_is_case_sensitive(chat):
    def not_quite(w):
        w.response_type = "toolcall"
        w.tool_name = "lookup"
        w.content = "text stays"
        return w

    agent = make_agent(chat)
    agent.register_plugin(AgentPlugin("resp", on_llm_response=not_quite))
    chat.script(Reply.json(text_completion("x")))
    assert await agent.react("go") == "text stays"
    assert len(chat.requests) == 1


async def test_tool_result_plugin(chat):
    cases = [
        (dict(success=True, result='{"x": 1}'), {"x": 1}),
        (dict(success=True, result="plain words"), "plain words"),
        (dict(success=False, error=None), "Plugin error"),
        (dict(success=False, error="custom failure"), "custom failure"),
    ]
    for changes, expected in cases:
        def rewrite(w, changes=changes):
            for k, v in changes.items():
                setattr(w, k, v)
            return w

        agent = make_agent(chat)
        agent.register_plugin(AgentPlugin("res", on_tool_result=rewrite))
        chat.script(Reply.json(tool_call_completion("lookup", {"q": "x"})), Reply.json(text_completion("done")))
        before = len(chat.requests)
        assert await agent.react("go") == "done"
        content = tool_messages(chat.requests[before + 1].body)[0]["content"]
        if isinstance(expected, dict):
            assert json.loads(content) == expected, changes
        else:
            assert expected in content, changes


async def test_tool_call_plugin_args_reach_the_next_plugin(chat):
    received = []

    def rewrite(w):
        w.args = '{"q": "rewritten"}'
        w.name = "ignored"
        return w

    def word(w):
        received.append(w.args)
        w.args = "bare"
        return w

    def last(w):
        received.append(w.args)

    agent = make_agent(chat)
    for p in (AgentPlugin("a", on_tool_call=rewrite), AgentPlugin("b", on_tool_call=word),
              AgentPlugin("c", on_tool_call=last)):
        agent.register_plugin(p)
    chat.script(Reply.json(tool_call_completion("lookup", {"q": "x"})), Reply.json(text_completion("done")))
    assert await agent.react("go") == "done"
    assert received == ['{"q":"rewritten"}', '"bare"']


# ---------------------------------------------------------------- unchanged values and chains


async def run_requests(chat, plugins):
    agent = make_agent(chat)
    for p in plugins:
        agent.register_plugin(p)
    script_tool_run(chat)
    before = len(chat.requests)
    answer = await agent.react("go")
    return answer, [r.body for r in chat.requests[before:]]


async def test_unchanged_wrapper_changes_nothing(chat):
    plain = await run_requests(chat, [])

    def same(w):
        return w

    async def same_async(w):
        return w

    def kept_result(w):
        # A tool result that is an object stays an object.
        if w.success is False:
            w.success, w.result, w.error = True, '{"a":1}', None
        return w

    for plugins in ([AgentPlugin("same", same, same, same, same)],
                    [AgentPlugin("same", same_async, same_async, same_async, same_async)],
                    [AgentPlugin("none", lambda w: None, lambda w: None, lambda w: None, lambda w: None)]):
        assert await run_requests(chat, plugins) == plain

    first = await run_requests(chat, [AgentPlugin("res", on_tool_result=kept_result)])
    again = await run_requests(chat, [AgentPlugin("res", on_tool_result=kept_result),
                                      AgentPlugin("same", same, same, same, same)])
    assert again == first
    assert json.loads(tool_messages(first[1][1])[0]["content"]) == {"a": 1}


async def test_failing_or_absent_callbacks_pass_the_value_on(chat):
    calls = []

    def rewrite(w):
        calls.append("second")
        w.content = "from second"
        return w

    def boom(w):
        raise ValueError("boom")

    async def boom_async(w):
        raise ValueError("boom")

    for first in (AgentPlugin("absent"), AgentPlugin("raises", on_llm_response=boom),
                  AgentPlugin("raises", on_llm_response=boom_async),
                  AgentPlugin("not callable", on_llm_response=42),
                  AgentPlugin("dict", on_llm_response=lambda w: {"content": "x"}),
                  AgentPlugin("other class", on_llm_response=lambda w: tvko_native.PluginRegistry())):
        calls.clear()
        agent = make_agent(chat)
        agent.register_plugin(first)
        agent.register_plugin(AgentPlugin("second", on_llm_response=rewrite))
        chat.script(Reply.json(text_completion("original")))
        assert await agent.react("go") == "from second", first.get_name()
        assert calls == ["second"]


async def test_same_plugin_twice_runs_twice(chat):
    def append(w):
        w.content += "!"
        return w

    agent = make_agent(chat)
    p = AgentPlugin("bang", on_llm_response=append)
    agent.register_plugin(p)
    agent.register_plugin(p)
    del p
    chat.script(Reply.json(text_completion("hi")))
    assert await agent.react("go") == "hi!!"


LOG_SCRIPT = r"""
import asyncio, sys
sys.path.insert(0, sys.argv[1])
import tvko_native
from chat_server import ChatServer, Reply, text_completion

def boom(w):
    raise ValueError("plugin went wrong")

async def main():
    chat = ChatServer([Reply.json(text_completion("answer"))])
    agent = tvko_native.Agent.from_config(tvko_native.AgentConfig(base_url=chat.base_url, api_key="k"))
    agent.register_plugin(tvko_native.AgentPlugin("bad", on_llm_response=boom))
    print(await agent.react("go"))
    chat.close()

tvko_native.init_tracing()
asyncio.run(main())
"""


def test_raising_callback_leaves_one_warn_line(tmp_path):
    fixtures = os.path.join(os.path.dirname(__file__), "..", "fixtures")
    done = run_child(LOG_SCRIPT, fixtures, home=tmp_path, env={"SPDLOG_LEVEL": "warn"}, timeout=60)
    assert done.stdout.strip().splitlines()[-1] == "answer"
    logs = "".join(p.read_text(errors="replace") for p in (tmp_path / ".vko" / "log").iterdir())
    lines = [line for line in logs.splitlines() if "plugin went wrong" in line]
    assert len(lines) == 1, done.stderr
    assert "WARN" in lines[0] and "ValueError: plugin went wrong" in lines[0] and "bad" in lines[0]
