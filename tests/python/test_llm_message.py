"""tvko_native.LlmMessage and the message dict, both directions."""
import json
import math

import pytest

from tvko_native import LlmMessage
from support import check_final, check_surface, methods

ROLES = "Expected one of: system, user, assistant, assistant_tool_call, tool_result"


def binary(content_type, source):
    return {"type": "binary", "binary": {"content_type": content_type, "source": source, "name": "n"}}


@pytest.mark.parametrize(
    "message, expected",
    [
        (LlmMessage.system("be brief"), {"role": "system", "content": "be brief"}),
        (LlmMessage.assistant("ok"), {"role": "assistant", "content": "ok"}),
        (LlmMessage.user("hello"), {"role": "user", "content": "hello"}),
        # a text that is no content part stays text, also JSON that is not a part
        (LlmMessage.user('{"a": 1}'), {"role": "user", "content": '{"a": 1}'}),
        (LlmMessage.user(json.dumps([{"type": "text", "text": "hi"}])),
         {"role": "user", "content": [{"text": "hi", "type": "text"}]}),
        (LlmMessage.user(json.dumps({"type": "text", "text": "one"})),
         {"role": "user", "content": [{"text": "one", "type": "text"}]}),
        (LlmMessage.from_py({"role": "tool_result", "tool_call_id": "c1", "content": "42"}),
         {"role": "tool_result", "tool_call_id": "c1", "content": "42"}),
        (LlmMessage.from_py({"role": "assistant_tool_call", "tool_call_id": "c1", "name": "f",
                             "args": {"b": [1, 2.5, None], "a": True}}),
         {"role": "assistant_tool_call", "tool_call_id": "c1", "name": "f",
          "args": {"a": True, "b": [1, 2.5, None]}}),
        (LlmMessage.from_py({"role": "assistant_tool_call", "tool_call_id": "c1", "name": "f"}),
         {"role": "assistant_tool_call", "tool_call_id": "c1", "name": "f", "args": None}),
        (LlmMessage.from_py({"role": "user"}), {"role": "user", "content": ""}),
        # other keys are ignored; a tool result reads no name
        (LlmMessage.from_py({"role": "assistant", "content": "x", "name": 5, "extra": object()}),
         {"role": "assistant", "content": "x"}),
    ],
)
def test_to_py(message, expected):
    out = message.to_py()
    assert out == expected
    assert list(out) == list(expected)  # "role" first, then the kind's keys in order


@pytest.mark.parametrize(
    "part, expected",
    [
        (binary("image/png", {"base64": "QUJD"}), {"image_url": {"url": "data:image/png;base64,QUJD"}, "type": "image_url"}),
        (binary("image/png", {"url": "https://x/y.png"}), {"image_url": {"url": "https://x/y.png"}, "type": "image_url"}),
        (binary("audio/wav", {"base64": "UklG"}), {"audio_url": {"url": "data:audio/wav;base64,UklG"}, "type": "audio_url"}),
        (binary("application/pdf", {"base64": "JVBE"}), {"binary": {"url": "data:application/pdf;base64,JVBE"}, "type": "binary"}),
        (binary("Image/png", {"url": "u"}), {"binary": {"url": "u"}, "type": "binary"}),  # case-sensitive prefix
        (binary("image", {"url": "u"}), {"binary": {"url": "u"}, "type": "binary"}),  # shorter than the prefix
    ],
)
def test_binary_part_dicts(part, expected):
    content = LlmMessage.user(json.dumps([{"type": "text", "text": "see"}, part])).to_py()["content"]
    assert content == [{"text": "see", "type": "text"}, expected]
    assert list(content[1]) == sorted(expected)


def test_each_call_gives_a_new_dict():
    m = LlmMessage.system("s")
    a = m.to_py()
    a["content"] = "changed"
    assert m.to_py() == {"role": "system", "content": "s"}


class Shadowing(dict):
    def __getitem__(self, key):
        return "assistant"

    def get(self, key, default=None):
        return "assistant"


@pytest.mark.parametrize(
    "obj, exc, text",
    [
        ({}, ValueError, f"Invalid role: . {ROLES}"),
        ({"role": "System", "content": "x"}, ValueError, f"Invalid role: System. {ROLES}"),
        ({"role": "tool"}, ValueError, f"Invalid role: tool. {ROLES}"),
        ([("role", "user")], TypeError, "'list' object cannot be converted to 'PyDict'"),
        ({"role": 1}, TypeError, "'int' object is not an instance of 'str'"),
        ({"role": "user", "content": ["x"]}, TypeError, "'list' object is not an instance of 'str'"),
        # content is read before the role is looked at
        ({"role": "assistant_tool_call", "content": 3}, TypeError, "'int' object is not an instance of 'str'"),
        ({"role": "nope", "content": 3}, TypeError, "'int' object is not an instance of 'str'"),
        ({"role": "tool_result", "tool_call_id": 7}, TypeError, "'int' object is not an instance of 'str'"),
        ({"role": "assistant_tool_call", "name": b"f"}, TypeError, "'bytes' object is not an instance of 'str'"),
        ({"role": "assistant_tool_call", "args": math.nan}, ValueError, "Float must be a finite number for JSON conversion"),
        ({"role": "assistant_tool_call", "args": {1, 2}}, ValueError, "Unsupported Python value for JSON conversion"),
    ],
)
def test_from_py_refusals(obj, exc, text):
    with pytest.raises(exc, match=None) as info:
        LlmMessage.from_py(obj)
    assert text in str(info.value)


def test_from_py_reads_the_dicts_own_storage():
    m = LlmMessage.from_py(Shadowing(role="system", content="own"))
    assert m.to_py() == {"role": "system", "content": "own"}


def test_user_parts_do_not_read_back():
    parts = LlmMessage.user(json.dumps([{"type": "text", "text": "hi"}])).to_py()
    with pytest.raises(TypeError):
        LlmMessage.from_py(parts)


def test_class_surface():
    assert LlmMessage.__doc__ == "Python wrapper for LlmMessage"
    check_final(LlmMessage)
    check_surface(methods(LlmMessage, {"system": "(content)", "user": "(content)", "assistant": "(content)",
                                       "from_py": "(obj)", "to_py": "($self)"}))
    assert LlmMessage.system(content="k").to_py()["content"] == "k"
    with pytest.raises(TypeError, match="argument 'content'"):
        LlmMessage.user(3)
    with pytest.raises(TypeError):
        LlmMessage.assistant()
