"""tvko_native at work: layered configuration, logging, and an MCP server driven
through awaitable calls on the module's own runtime."""
import asyncio
import json
import os
import shutil
import tempfile
from pathlib import Path

import tvko_native
from tvko_native import ConfigLoader, McpClient


def load_settings(workdir: Path) -> dict:
    (workdir / "base.toml").write_text('[agent]\nmodel = "gpt-4"\nsteps = 10\n[logging]\nlevel = "info"\n')
    (workdir / "local.yaml").write_text("agent:\n  steps: 4\n  persona: terse\n")
    loader = ConfigLoader("deep_merge")
    loader.add_file(str(workdir / "base.toml"))
    loader.add_file(str(workdir / "local.yaml"))
    loader.add_inline({"agent": {"temperature": 0.2}})
    return loader.load_sync()


def everything_server() -> tuple[str, list[str]]:
    node_root = Path(os.environ.get("TVKO_NODE", Path.home() / ".cache/tvko/node"))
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
    with tempfile.TemporaryDirectory() as tmp:
        settings = load_settings(Path(tmp))
    print("merged settings:", json.dumps(settings, sort_keys=True))
    await use_mcp_server()


if __name__ == "__main__":
    asyncio.run(main())
