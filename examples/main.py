"""tvko_native at work: an agent run and a streamed run against a chat-completions
service, layered configuration, and an MCP server driven through awaitable calls
on the module's own runtime.

With OPENAI_BASE_URL and OPENAI_API_KEY set (and OPENAI_MODEL, default
gpt-4o-mini) the agent talks to that OpenAI-compatible service; otherwise the
example starts a scripted local chat-completions server on 127.0.0.1.

The MCP part runs the npm server @modelcontextprotocol/server-everything with
`node`: scripts/run.sh installs it under ~/.cache/tvko/node ($TVKO_CACHE/node
when TVKO_CACHE is set) and runs this file. Run directly, the example looks for
that server there (and `node` on PATH), or in TVKO_NODE, the folder that holds
its node_modules, when that is set.
"""
import asyncio
import json
import os
import shutil
import sys
import tempfile
from pathlib import Path
from typing import Any

import tvko_native
from tvko_native import Agent, AgentConfig, ConfigLoader, McpClient, PythonTool

ROOT = Path(__file__).resolve().parent.parent


def event_of(item: str) -> dict[str, Any] | None:
    """The event a stream item is (a JSON object whose "type" is "thinking",
    "tool_call" or "usage"), or None for answer text, which may be JSON too."""
    if not item.startswith("{"):
        return None
    try:
        value = json.loads(item)
    except ValueError:
        return None
    if isinstance(value, dict) and value.get("type") in ("thinking", "tool_call", "usage"):
        return value
    return None


def local_service() -> Any:
    """The scripted server of the tests: a tool call, then streamed answers."""
    sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
    from chat_server import (ChatServer, Reply, text_chunks, text_completion,  # type: ignore[import-not-found]
                             tool_call_chunks, tool_call_completion, usage_chunk)

    server = ChatServer()
    server.script(
        # react: the model asks for a tool, then answers
        Reply.json(tool_call_completion("get_time", {"city": "Paris"})),
        Reply.json(text_completion("It is noon in Paris.", usage=(42, 7, 49))),
        # stream: a tool call in fragments, then the answer in pieces with usage
        Reply.stream(tool_call_chunks("get_time", {"city": "Oslo"}, fragments=3), pieces=[17]),
        Reply.stream(text_chunks("It is ", "noon ", "in Oslo.", reasoning=["The tool says noon."])
                     + [usage_chunk(51, 9, 60)], pieces=[23]),
    )
    return server


async def run_agent() -> None:
    server: Any = None
    base_url, api_key = os.environ.get("OPENAI_BASE_URL"), os.environ.get("OPENAI_API_KEY")
    model = os.environ.get("OPENAI_MODEL", "gpt-4o-mini")
    if not (base_url and api_key):
        server = local_service()
        base_url, api_key = server.base_url, "local-key"
        print("agent: using the local chat-completions server at", base_url)
    try:
        config = AgentConfig("demo", model, base_url, api_key, "You are brief.", 0.2, 256, 30)
        config.max_steps = 4
        agent = Agent.from_config(config)
        await agent.add_tool(PythonTool(
            "get_time", "The local time in a city.", "",
            '{"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}',
            lambda args: json.dumps({"city": args.get("city"), "time": "12:00"}),
        ))
        view = agent.config()
        print("agent config:", {k: v for k, v in view.items() if k != "api_key"})

        answer = await agent.react("What time is it in Paris?")
        print("react ->", answer)

        print("stream ->")
        in_text = False
        async for item in await agent.stream("And in Oslo?"):
            event = event_of(item)
            if event is None:
                print(item if in_text else f"  answer: {item}", end="", flush=True)
                in_text = True
                continue
            if in_text:
                print()
                in_text = False
            if event["type"] == "usage":
                print(f"  usage: {event['promptTokens']} prompt + {event['completionTokens']} completion "
                      f"= {event['totalTokens']} tokens")
            else:
                print(f"  {event['type']}: {item}")
        if in_text:
            print()
    finally:
        if server:
            server.close()


def load_settings(workdir: Path) -> dict[str, Any]:
    (workdir / "base.toml").write_text('[agent]\nmodel = "gpt-4"\nsteps = 10\n[logging]\nlevel = "info"\n')
    (workdir / "local.yaml").write_text("agent:\n  steps: 4\n  persona: terse\n")
    loader = ConfigLoader("deep_merge")
    loader.add_file(str(workdir / "base.toml"))
    loader.add_file(str(workdir / "local.yaml"))
    loader.add_inline({"agent": {"temperature": 0.2}})
    settings: dict[str, Any] = loader.load_sync()
    return settings


def everything_server() -> tuple[str, list[str]]:
    cache = Path(os.environ.get("TVKO_CACHE") or Path.home() / ".cache/tvko")
    node_root = Path(os.environ.get("TVKO_NODE") or cache / "node")
    script = node_root / "node_modules/@modelcontextprotocol/server-everything/dist/index.js"
    return shutil.which("node") or "node", [str(script), "stdio"]


async def use_mcp_server() -> None:
    command, args = everything_server()
    client = await McpClient.spawn(command, args)
    capabilities = await client.initialize()
    print("server capabilities:", sorted(k for k, v in capabilities.items() if v is not None))
    tools = await client.list_tools()
    print(f"{len(tools)} tools, for example:", ", ".join(t["name"] for t in tools[:5]))
    # Several calls in flight at once; the client keeps one request on the wire at a time.
    replies = await asyncio.gather(
        *(client.call_tool("echo", json.dumps({"message": f"hello {i}"})) for i in range(3))
    )
    for reply in replies:
        print("echo ->", reply["content"][0]["text"])
    print("health:", client.health_status())


async def main() -> None:
    print("tvko_native exports:", ", ".join(tvko_native.__all__))
    await run_agent()
    with tempfile.TemporaryDirectory() as tmp:
        settings = load_settings(Path(tmp))
    print("merged settings:", json.dumps(settings, sort_keys=True))
    await use_mcp_server()


if __name__ == "__main__":
    asyncio.run(main())
