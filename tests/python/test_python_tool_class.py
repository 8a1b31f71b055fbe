"""tvko_native.PythonTool as a value (its runs are tested through an agent)."""
import pytest

from tvko_native import PythonTool
from support import check_final, check_surface, methods


def test_fields():
    t = PythonTool("add", "adds", "ignored", ' { "type" : "object", "properties" : {"a": {"type": "integer"}} } ', print)
    assert t.name() == "add" and t.description() == "adds"
    assert t.schema_json() == '{"properties":{"a":{"type":"integer"}},"type":"object"}'


@pytest.mark.parametrize("schema", ["not json", "", "{} {}", "{"])
def test_schema_that_is_not_one_json_value(schema):
    assert PythonTool("t", "d", "p", schema, None).schema_json() == "null"


@pytest.mark.parametrize("arg", ["name", "description", "parameters", "schema"])
def test_text_arguments(arg):
    kwargs = dict(name="t", description="d", parameters="p", schema="{}", callback=42)
    kwargs[arg] = 1
    with pytest.raises(TypeError, match=f"argument '{arg}'"):
        PythonTool(**kwargs)


def test_surface():
    check_surface([(PythonTool, "(name, description, parameters, schema, callback)",
                    "A Python tool that wraps a Python callback function (supports both sync and async callbacks)")]
                  + methods(PythonTool, dict.fromkeys(("name", "description", "schema_json"), "($self)")))
    with pytest.raises(TypeError):
        PythonTool("t", "d", "p", "{}")
    check_final(PythonTool)
    t = PythonTool("t", "d", "p", "{}", None)
    with pytest.raises(AttributeError):
        t.name = "x"


def test_each_tool_keeps_the_schema_of_its_own_text():
    # Texts of one length, more of them than are remembered, read in turns:
    # every tool answers with its own schema, also once the others are gone.
    texts = [f'{{"k{i:02d}": {i}}}' for i in range(20)]
    tools = [PythonTool("t", "d", "p", text, None) for _ in range(2) for text in texts]
    assert [t.schema_json() for t in tools] == [text.replace(" ", "") for text in texts] * 2
    first = tools[0]
    del tools
    assert first.schema_json() == '{"k00":0}'
    assert PythonTool("t", "d", "p", texts[0], None).schema_json() == '{"k00":0}'
    assert PythonTool("t", "d", "p", texts[0] + " x", None).schema_json() == "null"
