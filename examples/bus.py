# examples/bus.py: publish and subscribe, query and answer, call and serve on
# the bus, between two sessions linked over loopback TCP.
import asyncio
import socket
from collections.abc import Awaitable, Callable as Fn

from tvko_native import (Bus, BusConfig, Callable, Caller, Publisher, Query, Queryable, StreamSender,
                         Subscriber)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port: int = s.getsockname()[1]
        return port


async def when_served(ask: Fn[[], Awaitable[str]], tries: int = 200) -> str:
    # A query or call made before the serving side is known to the asking
    # session gets "No replies received": ask again until it is.
    for _ in range(tries):
        try:
            return await ask()
        except RuntimeError as error:
            if "No replies received" not in str(error):
                raise
            await asyncio.sleep(0.05)
    raise RuntimeError("nobody serves this key")


async def main() -> None:
    endpoint = f"tcp/127.0.0.1:{free_port()}"
    server = await Bus.create(BusConfig(listen=[endpoint], connect=[]))

    # Publish and subscribe. A publication reaches only the subscriptions its
    # session knows of, and a subscription made after the sessions link may
    # hear one early publication and miss the next few: subscribe before the
    # publishing side links, then publish a probe until the subscriber hears it.
    subscriber = await Subscriber.create(server, "demo/news")
    client = await Bus.create(BusConfig(listen=[], connect=[endpoint]))
    publisher = await Publisher.create(client, "demo/news")
    for _ in range(200):
        await publisher.publish_text("probe")
        if await subscriber.recv_with_timeout_ms(50) == "probe":
            break
    else:
        raise RuntimeError("the subscription never reached the publisher")
    await publisher.publish_json({"headline": "ready"})
    while (text := await subscriber.recv_with_timeout_ms(1000)) == "probe":
        pass  # probes still on their way
    print("subscriber got:", text)

    # Query and answer: the queryable serves while this program keeps it.
    queryable = await Queryable.create(server, "demo/double")
    await queryable.run(lambda text: text * 2)
    query = await Query.create(client, "demo/double")
    print("query got:", await when_served(lambda: query.query_text("ab")))

    # Several replies to one query.
    def count(text: str, sender: StreamSender) -> None:
        for i in range(1, int(text) + 1):
            sender.send(str(i))

    counter = await Queryable.create(server, "demo/count")
    await counter.run_stream(count)
    counting = await Query.create(client, "demo/count")
    await when_served(lambda: counting.query_text("1"))
    print("stream got:", [item async for item in await counting.stream_text("3")])

    # Call and serve by name.
    upper = await Callable.create(server, "demo/upper")
    await upper.run(lambda text: text.upper())
    caller = await Caller.create(client, "demo/upper")
    print("caller got:", await when_served(lambda: caller.call_text("hello")))
    del queryable, counter, upper  # serving stops with the last reference


asyncio.run(main())
