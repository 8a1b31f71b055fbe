"""The README's programs: each is a file of examples/ that the README shows
whole, and each runs to its end against the local chat-completions server.
Also what the shipped type stubs tell a type checker about a user's script."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from chat_server import ChatServer, example_json_responder, example_responder, json_answer_tokens

ROOT = Path(__file__).resolve().parent.parent.parent
EXAMPLES = ROOT / "examples"
README = ROOT / "README.md"

# Each example and lines its output must hold.
RUNS = {
    "agent_run.py": ["answer: You asked: Name three prime numbers."],
    "stream_run.py": ["You asked: Count to five.", "usage: "],
    "python_tool.py": ['answer: The tool said: {"city":"Paris",'],
    "hooks.py": ["hook: BeforeToolCall", "hook: AfterToolCall", "'tool_name': 'get_time'",
                 'answer: The tool said: {"time":"12:00"}'],
    "plugin.py": ['answer: The tool said: {"city":"Paris","degrees":21,"unit":"celsius"}'],
    "mcp_servers.py": ["MCP tools: ['clock_now']", "12:00 in Paris"],
    "bus.py": ['subscriber got: {"headline":"ready"}', "query got: abab", "stream got: ['1', '2', '3']",
               "caller got: HELLO"],
    "agent_on_bus.py": ["remote answer: You asked: Name three prime numbers.",
                        'answer with the remote tool: The tool said: {"text":"You asked: Name three prime numbers."}',
                        "the caller exited with 0"],
}

# The README's first program, which it names but does not show: run as is,
# with no service given, it starts its own scripted one.
MAIN = {
    "main.py": ["react -> It is noon in Paris.", "answer: It is noon in Oslo.",
                "usage: 51 prompt + 9 completion = 60 tokens", 'merged settings: {"agent": {"model": "gpt-4"',
                "echo -> Echo: hello 0", "health:"],
}


# What the examples that talk to a model print when the service answers in
# JSON, split into tokens (json_answer_tokens): the JSON text, whole.
def json_answer(text=""):
    whole = "".join(json_answer_tokens(text))
    return whole if text else whole[:whole.index('"text": "') + len('"text": "')]


JSON_RUNS = {
    "agent_run.py": ["answer: " + json_answer("You asked: Name three prime numbers.")],
    "stream_run.py": [json_answer("You asked: Count to five.") + "\nusage: "],
    "python_tool.py": ["answer: " + json_answer() + "The tool said: "],
    "hooks.py": ["hook: BeforeToolCall", "answer: " + json_answer() + "The tool said: "],
    "plugin.py": ["answer: " + json_answer() + "The tool said: "],
    "mcp_servers.py": ["answer: " + json_answer() + "The tool said: ", "12:00 in Paris"],
    "agent_on_bus.py": ["remote answer: " + json_answer("You asked: Name three prime numbers."),
                        "answer with the remote tool: " + json_answer() + "The tool said: ",
                        "the caller exited with 0"],
    "main.py": ["react -> " + json_answer() + "The tool said: ", "  tool_call: ",
                "  answer: " + json_answer() + "The tool said: ", "  usage: 20 prompt + "],
}


def readme_programs():
    """The README's python blocks that are example files: {name: text}."""
    blocks = re.findall(r"^```python\n(.*?)^```$", README.read_text(), flags=re.S | re.M)
    found = {}
    for block in blocks:
        first = block.splitlines()[0]
        m = re.match(r"# examples/(\w+\.py)\b", first)
        if m:
            found[m.group(1)] = block
    return found


def test_readme_shows_every_example_whole():
    shown = readme_programs()
    assert sorted(shown) == sorted(RUNS)
    for name, text in shown.items():
        assert text == (EXAMPLES / name).read_text(), f"README block of {name} differs from the file"


@pytest.fixture(scope="module")
def model():
    with ChatServer(responder=example_responder) as server:
        yield server


@pytest.fixture(scope="module")
def json_model():
    with ChatServer(responder=example_json_responder) as server:
        yield server


def run_example(name, server, timeout=120, given_service=False):
    """Runs an example; main.py starts its own service unless `given_service`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("OPENAI_")}
    if name not in MAIN or given_service:
        env.update(OPENAI_BASE_URL=server.base_url, OPENAI_API_KEY="local-key", OPENAI_MODEL="gpt-4o-mini")
    return subprocess.run([sys.executable, str(EXAMPLES / name)], cwd=EXAMPLES, env=env,
                          capture_output=True, text=True, timeout=timeout)


@pytest.mark.timeout(300)
@pytest.mark.parametrize("name", sorted(RUNS | MAIN))
def test_example_runs(name, model):
    done = run_example(name, model)
    assert done.returncode == 0, done.stderr[-3000:]
    for line in (RUNS | MAIN)[name]:
        assert line in done.stdout, done.stdout


@pytest.mark.timeout(300)
def test_main_finds_the_mcp_server_under_the_cache_folder(tmp_path):
    """Run directly with TVKO_CACHE set (and no TVKO_NODE), the example looks
    for the npm server where scripts/run.sh put it: $TVKO_CACHE/node."""
    node = Path(os.environ.get("TVKO_NODE") or Path(os.environ["TVKO_CACHE"]) / "node")
    (tmp_path / "node").symlink_to(node)
    env = {k: v for k, v in os.environ.items() if k != "TVKO_NODE" and not k.startswith("OPENAI_")}
    # A home of its own: the default cache folder holds no server.
    env.update(TVKO_CACHE=str(tmp_path), HOME=str(tmp_path / "home"))
    done = subprocess.run([sys.executable, str(EXAMPLES / "main.py")], cwd=EXAMPLES, env=env,
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "echo -> Echo: hello 0" in done.stdout, done.stdout


@pytest.mark.timeout(300)
@pytest.mark.parametrize("name", sorted(JSON_RUNS))
def test_example_runs_against_a_service_answering_in_json(name, json_model):
    done = run_example(name, json_model, given_service=True)
    assert done.returncode == 0, done.stderr[-3000:]
    for line in JSON_RUNS[name]:
        assert line in done.stdout, done.stdout


@pytest.mark.timeout(600)
@pytest.mark.parametrize("name", ["bus.py", "agent_on_bus.py"])
def test_bus_examples_succeed_every_time(name, model):
    # Each run opens fresh sessions and asks before the serving side is known.
    for _ in range(20):
        done = run_example(name, model)
        assert done.returncode == 0, done.stderr[-3000:]


def mypy(tmp_path, *files):
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                           "--cache-dir", str(tmp_path / "mypy-cache"), *map(str, files)],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path)


def mypy_error_lines(tmp_path, name, text):
    """The lines of the script `name` (written with `text`) that mypy refuses."""
    script = tmp_path / name
    script.write_text(text)
    out = mypy(tmp_path, script).stdout
    return {int(m.group(1)) for m in re.finditer(re.escape(name) + r":(\d+): error: ", out)}, out


@pytest.mark.timeout(300)
def test_stubs_catch_a_users_mistakes(tmp_path):
    script = tmp_path / "user.py"
    script.write_text(
        "import asyncio\n"
        "from tvko_native import Agent, AgentConfig, Bus\n"
        "async def main() -> None:\n"
        "    config = AgentConfig('a', 'm', 'http://127.0.0.1:1/v1', 'k')\n"
        "    config.max_steps = '4'\n"
        "    agent = Agent.from_config(config)\n"
        "    print(await agent.reactt('hi'))\n"
        "    task = asyncio.create_task(agent.react('hi'))\n"
        "    bus: Bus = await Bus.create(None)\n"
        "    answer: int = await agent.react('hi')\n"
        "asyncio.run(main())\n")
    out = mypy(tmp_path, script).stdout
    lines = {int(m.group(1)): m.group(2) for m in re.finditer(r"user\.py:(\d+): error: (.*)", out)}
    assert sorted(lines) == [5, 7, 8, 10], out
    assert "has type \"str\", variable has type \"int\"" in lines[5]
    assert "has no attribute \"reactt\"" in lines[7]
    assert "create_task" in lines[8]
    assert "has type \"str\", variable has type \"int\"" in lines[10]


@pytest.mark.timeout(300)
def test_stubs_take_plugin_callbacks_sync_or_async(tmp_path):
    lines, out = mypy_error_lines(
        tmp_path, "plugged.py",
        "from tvko_native import (AgentPlugin, LlmRequestWrapper, LlmResponseWrapper, ToolCallWrapper,\n"
        "                         ToolResultWrapper)\n"
        "async def on_request(request: LlmRequestWrapper) -> None:\n"
        "    return None\n"
        "async def on_response(response: LlmResponseWrapper) -> LlmResponseWrapper:\n"
        "    return response\n"
        "def on_call(call: ToolCallWrapper) -> ToolCallWrapper | None:\n"
        "    return call\n"
        "async def counted(result: ToolResultWrapper) -> int:\n"
        "    return 1\n"
        "AgentPlugin('p', on_llm_request=on_request, on_llm_response=on_response, on_tool_call=on_call)\n"
        "AgentPlugin('q', on_tool_result=counted)\n")
    assert lines == {12}, out


@pytest.mark.timeout(300)
def test_stubs_take_bus_handlers_sync_or_async(tmp_path):
    lines, out = mypy_error_lines(
        tmp_path, "served.py",
        "from typing import Any\n"
        "from tvko_native import Bus, Callable, Queryable, StreamSender\n"
        "async def upper(text: str) -> str:\n"
        "    return text.upper()\n"
        "async def wrap(value: Any) -> dict[str, Any]:\n"
        "    return {'got': value}\n"
        "async def count(text: str, sender: StreamSender) -> None:\n"
        "    sender.send(text)\n"
        "async def number(text: str) -> int:\n"
        "    return 1\n"
        "async def serve(bus: Bus) -> None:\n"
        "    q = await Queryable.create(bus, 'k', upper)\n"
        "    await q.run(upper)\n"
        "    await q.run(str.upper)\n"
        "    await q.run_json(wrap)\n"
        "    await q.run_stream(count)\n"
        "    c = await Callable.create(bus, 'c', upper)\n"
        "    await c.run(upper)\n"
        "    await c.run_json(wrap)\n"
        "    await c.run(number)\n"
        "    await c.run(lambda text: text.encode())\n")
    assert lines == {20, 21}, out


@pytest.mark.timeout(300)
def test_examples_type_check(tmp_path):
    done = mypy(tmp_path, *(EXAMPLES / name for name in sorted(RUNS | MAIN)))
    assert done.returncode == 0, done.stdout
