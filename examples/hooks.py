# examples/hooks.py: watch a run, and stop tool calls, with hooks.
import asyncio
import json
import os

from tvko_native import Agent, AgentConfig, HookContext, HookDecision, HookEvent, PythonTool

CITY = '{"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}'


def log_event(event: HookEvent, context: HookContext) -> None:
    # Called at each hook point; returning None lets the run go on.
    print("hook:", event.value, dict(sorted(context.data.items())))


def guard(event: HookEvent, context: HookContext) -> HookDecision | None:
    # "Abort", or "Error(why)", stops the run; the run then raises RuntimeError.
    if "London" in (context.get("tool_args") or ""):
        return HookDecision("Error", "no calls about London")
    return None


async def main() -> None:
    agent = Agent.from_config(AgentConfig(
        model=os.environ.get("OPENAI_MODEL", "gpt-4o-mini"),
        base_url=os.environ.get("OPENAI_BASE_URL", "https://api.openai.com/v1"),
        api_key=os.environ.get("OPENAI_API_KEY", ""),
    ))
    await agent.add_tool(PythonTool("get_time", "The local time in a city.", "", CITY,
                                    lambda args: json.dumps({"time": "12:00"})))
    for event in ("BeforeToolCall", "AfterToolCall", "OnComplete"):
        agent.register_hook(event, log_event)
    agent.register_hook("BeforeToolCall", guard)
    print("answer:", await agent.react("What time is it in Paris?"))


asyncio.run(main())
