# examples/stream_run.py: a streamed run, item by item.
import asyncio
import json
import os
from typing import Any

from tvko_native import Agent, AgentConfig


def event_of(item: str) -> dict[str, Any] | None:
    # An item is an event when it is a JSON object whose "type" is "thinking",
    # "tool_call" or "usage"; anything else is answer text, which may be JSON
    # too (a model answering in a JSON mode).
    if not item.startswith("{"):
        return None
    try:
        value = json.loads(item)
    except ValueError:
        return None
    if isinstance(value, dict) and value.get("type") in ("thinking", "tool_call", "usage"):
        return value
    return None


async def main() -> None:
    agent = Agent.from_config(AgentConfig(
        model=os.environ.get("OPENAI_MODEL", "gpt-4o-mini"),
        base_url=os.environ.get("OPENAI_BASE_URL", "https://api.openai.com/v1"),
        api_key=os.environ.get("OPENAI_API_KEY", ""),
    ))
    # Usage comes only when the service sends it.
    async for item in await agent.stream("Count to five."):
        event = event_of(item)
        if event is None:
            print(item, end="", flush=True)
        elif event["type"] == "usage":
            print(f"\nusage: {event['totalTokens']} tokens")
        else:
            print(f"\n[{event['type']}]")
    print()


asyncio.run(main())
