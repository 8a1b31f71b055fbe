# examples/agent_on_bus.py: serve an agent on the bus and call it from another
# process. Run as is, it serves and starts itself again as the calling process.
import asyncio
import os
import socket
import sys

from tvko_native import Agent, AgentConfig, AgentRpcClient, Bus, BusConfig

ENDPOINT = "agents/helper"


def config(name: str) -> AgentConfig:
    return AgentConfig(
        name=name,
        model=os.environ.get("OPENAI_MODEL", "gpt-4o-mini"),
        base_url=os.environ.get("OPENAI_BASE_URL", "https://api.openai.com/v1"),
        api_key=os.environ.get("OPENAI_API_KEY", ""),
    )


async def serve() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        link = f"tcp/127.0.0.1:{s.getsockname()[1]}"
    bus = await Bus.create(BusConfig(listen=[link], connect=[]))
    agent = Agent.from_config(config("helper"))
    # Anyone who reaches this bus can now run the agent and call every tool it
    # holds. It serves while `server` is kept.
    server = await agent.as_callable_server(ENDPOINT, bus)
    caller = await asyncio.create_subprocess_exec(sys.executable, __file__, "--call", link)
    code = await caller.wait()
    print("served", server.endpoint(), "- the caller exited with", code)
    return code


async def reachable(client: AgentRpcClient, tries: int = 200) -> None:
    # A call made before the server is known to this session gets "No replies
    # received": ask for the tool list until the server answers.
    for _ in range(tries):
        try:
            await client.list()
            return
        except RuntimeError as error:
            if "No replies received" not in str(error):
                raise
            await asyncio.sleep(0.05)
    raise RuntimeError(f"nobody serves {ENDPOINT}")


async def call(link: str) -> int:
    bus = await Bus.create(BusConfig(listen=[], connect=[link]))
    agent = Agent.from_config(config("caller"))
    client = await agent.rpc_client(ENDPOINT, bus)
    await reachable(client)
    reply = await client.llm_run("Name three prime numbers.")
    print("remote answer:", reply["text"])
    # The served agent as a tool of this one.
    await agent.add_remote_agent_tool("helper", ENDPOINT, bus)
    print("answer with the remote tool:", await agent.react("Ask the helper for three primes."))
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--call"]:
        sys.exit(asyncio.run(call(sys.argv[2])))
    sys.exit(asyncio.run(serve()))
