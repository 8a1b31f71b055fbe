# examples/agent_run.py: run an agent to its answer.
import asyncio
import os

from tvko_native import Agent, AgentConfig


async def main() -> None:
    # AgentConfig reads no environment variables: pass the service in.
    config = AgentConfig(
        name="helper",
        model=os.environ.get("OPENAI_MODEL", "gpt-4o-mini"),
        base_url=os.environ.get("OPENAI_BASE_URL", "https://api.openai.com/v1"),
        api_key=os.environ.get("OPENAI_API_KEY", ""),
        system_prompt="You are brief.",
    )
    config.max_steps = 4  # model calls per run; a run that uses them all up returns ""
    agent = Agent.from_config(config)
    answer = await agent.react("Name three prime numbers.")
    print("answer:", answer)


asyncio.run(main())
