# examples/mcp_servers.py: give an agent the tools of MCP servers.
# Run as is, it starts itself a second time as a small MCP server over stdio
# (made with release 2 of the `mcp` package: pip install "mcp>=2").
import asyncio
import os
import sys

from tvko_native import Agent, AgentConfig


def serve() -> None:
    from mcp.server.mcpserver import MCPServer

    server = MCPServer("clock", log_level="ERROR")

    @server.tool(description="The local time in a city.")
    def now(city: str) -> str:
        return f"12:00 in {city}"

    server.run("stdio")


async def main() -> None:
    agent = Agent.from_config(AgentConfig(
        model=os.environ.get("OPENAI_MODEL", "gpt-4o-mini"),
        base_url=os.environ.get("OPENAI_BASE_URL", "https://api.openai.com/v1"),
        api_key=os.environ.get("OPENAI_API_KEY", ""),
    ))
    # Starts the server as a child process; its tools join as "clock_<tool>".
    # An HTTP server is added with agent.add_mcp_server_http(namespace, url).
    await agent.add_mcp_server("clock", sys.executable, [__file__, "--serve"])
    print("MCP tools:", [tool["name"] for tool in await agent.list_mcp_tools()])
    print("answer:", await agent.react("What time is it in Paris?"))


if __name__ == "__main__":
    if "--serve" in sys.argv:
        serve()
    else:
        asyncio.run(main())
