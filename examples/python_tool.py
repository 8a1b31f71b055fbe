# examples/python_tool.py: give an agent tools written in Python.
import asyncio
import json
import os

from tvko_native import Agent, AgentConfig, PythonTool

CITY = '{"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}'


def local_time(args: dict[str, str]) -> str:
    # Gets the call's arguments as a dict and returns JSON text.
    return json.dumps({"city": args["city"], "time": "12:00"})


async def weather(args: dict[str, str]) -> str:
    # A coroutine function works too; it runs on a fresh event loop of its
    # own, on another thread, so it cannot use this program's loop or objects
    # bound to it.
    await asyncio.sleep(0.01)
    return json.dumps({"city": args["city"], "sky": "clear"})


async def main() -> None:
    agent = Agent.from_config(AgentConfig(
        model=os.environ.get("OPENAI_MODEL", "gpt-4o-mini"),
        base_url=os.environ.get("OPENAI_BASE_URL", "https://api.openai.com/v1"),
        api_key=os.environ.get("OPENAI_API_KEY", ""),
    ))
    await agent.add_tool(PythonTool("get_time", "The local time in a city.", "", CITY, local_time))
    await agent.add_tool(PythonTool("get_weather", "The weather in a city.", "", CITY, weather))
    # list_tools() names the built-in and MCP tools; Python tools are not among them.
    print("answer:", await agent.react("What time is it in Paris?"))


asyncio.run(main())
