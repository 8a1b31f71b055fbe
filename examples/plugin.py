# examples/plugin.py: rewrite what passes through a run with a plugin.
import asyncio
import json
import os

from tvko_native import (Agent, AgentConfig, AgentPlugin, LlmRequestWrapper, PythonTool,
                         ToolResultWrapper)

CITY = '{"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}'


def cooler(request: LlmRequestWrapper) -> LlmRequestWrapper:
    # Each callback gets a wrapper and returns it changed, or None to keep it.
    request.temperature = 0.0
    return request


def in_celsius(result: ToolResultWrapper) -> ToolResultWrapper:
    value = json.loads(result.result)  # the tool's output as JSON text
    value["unit"] = "celsius"
    result.result = json.dumps(value)
    return result


async def main() -> None:
    agent = Agent.from_config(AgentConfig(
        model=os.environ.get("OPENAI_MODEL", "gpt-4o-mini"),
        base_url=os.environ.get("OPENAI_BASE_URL", "https://api.openai.com/v1"),
        api_key=os.environ.get("OPENAI_API_KEY", ""),
    ))
    await agent.add_tool(PythonTool("get_temperature", "The temperature in a city.", "", CITY,
                                    lambda args: json.dumps({"city": args["city"], "degrees": 21})))
    agent.register_plugin(AgentPlugin("units", on_llm_request=cooler, on_tool_result=in_celsius))
    print("answer:", await agent.react("How warm is it in Paris?"))


asyncio.run(main())
