# examples/stream_run.py: a streamed run, item by item.
import asyncio
import json
import os

from tvko_native import Agent, AgentConfig


async def main() -> None:
    agent = Agent.from_config(AgentConfig(
        model=os.environ.get("OPENAI_MODEL", "gpt-4o-mini"),
        base_url=os.environ.get("OPENAI_BASE_URL", "https://api.openai.com/v1"),
        api_key=os.environ.get("OPENAI_API_KEY", ""),
    ))
    # Each item is answer text, or a JSON text whose "type" is "thinking",
    # "tool_call" or "usage" (usage only when the service sends it).
    async for item in await agent.stream("Count to five."):
        if item.startswith("{"):
            event = json.loads(item)
            if event.get("type") == "usage":
                print(f"\nusage: {event['totalTokens']} tokens")
                continue
            if event.get("type") in ("thinking", "tool_call"):
                print(f"\n[{event['type']}]")
                continue
        print(item, end="", flush=True)
    print()


asyncio.run(main())
