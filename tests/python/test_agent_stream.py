import asyncio
import gc
import json

import pytest

from chat_server import Reply, text_chunks, text_completion, tool_call_chunks, usage_chunk
from tvko_native import Agent, AgentConfig
from support import delivery_pending, make_agent, wait_until


async def drain(iterator, limit=200):
    items = []
    for _ in range(limit):
        try:
            items.append(await asyncio.wait_for(iterator.__anext__(), 10))
        except StopAsyncIteration as stop:
            return items, str(stop)
    raise AssertionError("stream did not end")


async def test_iterator_class_surface(chat):
    chat.script(Reply.stream(text_chunks("x")))
    it = await make_agent(chat).stream("hi")
    cls = type(it)
    assert cls.__name__ == "StreamIterator"
    assert cls.__doc__ == ("Async iterator that yields tokens from the agent stream.\n"
                           "Implements Python's async iteration protocol (__anext__).")
    assert it.__aiter__() is it
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    await drain(it)


async def test_text_pieces_then_complete_then_exhausted(chat):
    # split at awkward byte boundaries, through multi-byte characters
    chat.script(Reply.stream(text_chunks("Hel", "lo, ", "wörld ✓"), pieces=[7, 3, 11, 1], delay=0.001))
    it = await make_agent(chat).stream("hi")
    items, end = await drain(it)
    assert "".join(items) == "Hello, wörld ✓"
    assert end == "Stream complete"
    with pytest.raises(StopAsyncIteration, match="Stream exhausted"):
        await it.__anext__()
    assert chat.requests[0].body["stream"] is True


async def test_structured_items(chat):
    chunks = text_chunks("answer", reasoning=["abc"]) + [usage_chunk(3, 4, 7)]
    chat.script(Reply.stream(chunks, pieces=[5]))
    items, end = await drain(await make_agent(chat).stream("hi"))
    assert '{"text":"abc","type":"thinking"}' in items
    assert "answer" in items
    assert '{"completionTokens":4,"promptTokens":3,"totalTokens":7,"type":"usage"}' in items
    assert end == "Stream complete"


async def test_tool_call_in_fragments_then_answer(chat):
    chat.script(
        Reply.stream(tool_call_chunks("abc", {"q": "wörd", "n": [1, 2]}, call_id="c7", fragments=4), pieces=[9]),
        Reply.stream(text_chunks("final")),
    )
    items, end = await drain(await make_agent(chat).stream("hi"))
    calls = [json.loads(i) for i in items if i.startswith('{"args"')]
    assert calls == [{"args": {"n": [1, 2], "q": "wörd"}, "id": "c7", "name": "abc", "type": "tool_call"}]
    assert items[-1] == "final"
    assert end == "Stream complete"
    assert len(chat.requests) == 2


async def test_run_error_raises_then_completes(chat):
    chat.script(Reply.error(500, "boom"))
    it = await make_agent(chat, rate_limit_max_retries=1).stream("hi")
    with pytest.raises(RuntimeError, match="^Session error: "):
        await asyncio.wait_for(it.__anext__(), 10)
    _, end = await drain(it)
    assert end == "Stream complete"


async def test_a_stream_keeps_at_most_one_step_ahead_of_its_reader(chat):
    from tvko_native import PythonTool
    # Every reply asks for the tool: the run has no end but its reader.
    chat.script(Reply.stream(tool_call_chunks("t", {})))
    agent = make_agent(chat, rate_limit_capacity=1000)
    await agent.add_tool(PythonTool("t", "returns", "", "{}", lambda args: '"ok"'))
    it = await agent.stream("go")
    assert json.loads(await asyncio.wait_for(it.__anext__(), 10))["type"] == "tool_call"
    # The reader stops after one item: one more model call at most.
    await asyncio.sleep(0.5)
    assert len(chat.requests) <= 2
    # Each item taken lets the run go one step further.
    for _ in range(3):
        assert json.loads(await asyncio.wait_for(it.__anext__(), 10))["type"] == "tool_call"
    await asyncio.sleep(0.3)
    assert len(chat.requests) <= 5
    del it
    gc.collect()


async def test_two_pending_anext_get_consecutive_items(chat):
    chat.script(Reply.stream(text_chunks("a", "b", "c", "d"), delay=0.01))
    it = await make_agent(chat).stream("hi")
    first, second = await asyncio.gather(it.__anext__(), it.__anext__())
    rest, _ = await drain(it)
    assert [first, second] + rest == ["a", "b", "c", "d"]


async def test_stream_started_without_awaiting_and_session_untouched(chat):
    chat.script(Reply.stream(text_chunks("x")))
    agent = make_agent(chat)
    pending = agent.stream("hi")  # the start task runs without being awaited
    assert await wait_until(lambda: chat.requests)
    items, _ = await drain(await pending)
    assert items == ["x"]
    chat.script(Reply.json(text_completion("y")))
    await agent.react("next")
    users = [m for m in chat.bodies()[0]["messages"] if m["role"] == "user"]
    assert [u["content"] for u in users] == ["next"]


async def test_dropped_iterator_stops_the_run(chat):
    # The model's stream stays open after its first pieces: only a run that
    # stops closes the connection.
    chat.script(Reply.stream(text_chunks("t0 ", "t1 ")[:-1], hold=True), Reply.json(text_completion("never")))
    it = await make_agent(chat).stream("hi")
    assert await asyncio.wait_for(it.__anext__(), 10) == "t0 "
    del it
    gc.collect()
    assert await asyncio.to_thread(chat.wait_closed, 10)
    assert chat.closed_while_pending == 1 and len(chat.requests) == 1


async def test_a_stream_has_no_time_out_and_wait_for_bounds_it(chat):
    # timeout_secs bounds the model calls of react, not of a stream: a service
    # that stops sending is bounded by the caller, with asyncio.wait_for.
    chat.script(Reply.stream(text_chunks("t0 ", "t1 ")[:-1], hold=True))
    it = await make_agent(chat, timeout_secs=1).stream("hi")
    assert [await asyncio.wait_for(it.__anext__(), 10) for _ in range(2)] == ["t0 ", "t1 "]
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(it.__anext__(), 3)
    del it
    gc.collect()
    assert await asyncio.to_thread(chat.wait_closed, 10)


async def test_cancelled_anext_keeps_items(chat):
    chat.script(Reply.stream(text_chunks("a", "b"), delay=0.2))
    it = await make_agent(chat).stream("hi")
    waiting = asyncio.ensure_future(it.__anext__())
    await asyncio.sleep(0)
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    items, end = await drain(it)
    assert "".join(items) == "ab" and end == "Stream complete"


async def test_cancelled_anext_whose_item_was_taken_keeps_it(chat):
    # The item is taken while the loop is blocked; the call is cancelled
    # before its delivery: the next call gets it.
    chat.script(Reply.stream(text_chunks("a", "b")))
    it = await make_agent(chat).stream("hi")
    waiting = it.__anext__()
    assert delivery_pending()
    waiting.cancel()
    items, end = await drain(it)
    assert "".join(items) == "ab" and end == "Stream complete"


async def test_stream_needs_running_loop_for_anext(chat):
    chat.script(Reply.stream(text_chunks("a")))
    it = await make_agent(chat).stream("hi")
    await drain(it)

    def outside():
        with pytest.raises(RuntimeError):
            it.__anext__()

    await asyncio.get_running_loop().run_in_executor(None, outside)


async def test_many_concurrent_streams(chat):
    chat.script(Reply.stream(text_chunks("x", "y")))
    agent = make_agent(chat, rate_limit_capacity=1000)  # the default admits 40 calls a minute
    its = await asyncio.gather(*(agent.stream(f"q{i}") for i in range(50)))
    results = await asyncio.gather(*(drain(i) for i in its))
    assert all("".join(items) == "xy" and end == "Stream complete" for items, end in results)


async def test_stream_tool_call_in_json_mode_reply(chat):
    # A non-streamed step inside the stream is never asked for: every step streams.
    chat.script(Reply.stream(tool_call_chunks("t", {}, fragments=1)), Reply.stream(text_chunks("ok")))
    items, _ = await drain(await make_agent(chat).stream("hi"))
    assert '{"args":{},"id":"call_1","name":"t","type":"tool_call"}' in items
    assert all(r.body["stream"] is True for r in chat.requests)


# ---- hostile replies -----------------------------------------------------------

LIMIT_TEXT = "the response body is larger than request limit: 10485760"
SENT_CAP = 64 * 1024 * 1024  # what a hostile reply sends at most, so that the test ends by itself


def _endless_content():
    event = ("data: " + json.dumps({"choices": [{"index": 0, "delta": {"content": "x" * 4000}}]}) + "\n\n").encode()
    block = event * 256
    for _ in range(SENT_CAP // len(block)):
        yield block


def _never_closing_event():
    yield b'data: {"choices":[{"index":0,"delta":{"content":"'
    block = b"a" * (1024 * 1024)
    for _ in range(SENT_CAP // len(block)):
        yield block


def _peak_rss_reset():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident set size


def _peak_rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


async def _until_error(it):
    """Items up to the first error; the error."""
    texts = 0
    for _ in range(100000):
        try:
            item = await asyncio.wait_for(it.__anext__(), 60)
        except StopAsyncIteration:
            return texts, None
        except RuntimeError as e:
            return texts, e
        texts += len(item)
    raise AssertionError("stream did not end")


def _chunk_events(*deltas):
    return "".join("data: " + json.dumps({"id": "c", "object": "chat.completion.chunk", "created": 1, "model": "m",
                                          "choices": [{"index": 0, "delta": d}]}) + "\n\n" for d in deltas)


HOSTILE = [
    # name, reply, text the error must carry
    ("endless content", Reply.raw(_endless_content), LIMIT_TEXT),
    ("event that never closes", Reply.raw(_never_closing_event), LIMIT_TEXT),
    ("error event", Reply.raw((_chunk_events({"content": "a"}) +
                               'data: {"error":{"message":"model overloaded","type":"server_error"}}\n\n'
                               "data: [DONE]\n\n").encode()), "service error: model overloaded"),
    ("JSON body without choices", Reply.json({"id": "r", "object": "chat.completion", "model": "m"}),
     "missing field `choices`"),
    ("JSON error body", Reply.json({"error": "quota exceeded"}), "service error: quota exceeded"),
    ("invalid JSON body", Reply.raw(b"this is no JSON", "application/json"), "the reply held no event"),
    ("cut JSON body", Reply.raw(b'{"choices":[{"index":0,"delta":{"content":"a"}}', "application/json"),
     "the reply ended inside an event"),
    ("unterminated event, then valid ones",
     Reply.raw(('data: {"choices":[{"index":0,"delta":{"content":"cut\n\n' +
                _chunk_events({"content": "b"}, {"content": "c"}) + "data: [DONE]\n\n").encode()),
     "error decoding response body"),
]


@pytest.mark.parametrize("reply,text", [(r, t) for _, r, t in HOSTILE], ids=[n for n, _, _ in HOSTILE])
async def test_hostile_reply_raises_with_bounded_memory(chat, reply, text):
    chat.script(reply, Reply.stream(text_chunks("never")))
    it = await make_agent(chat).stream("hi")
    _peak_rss_reset()
    before = _peak_rss()
    _, error = await _until_error(it)
    assert error is not None, "the stream ended as a success"
    assert text in str(error)
    assert str(error).startswith("Session error: ") and "Stream error: " in str(error)
    assert _peak_rss() - before < 256 * 1024 * 1024
    _, end = await drain(it)  # the run closes its step and ends
    assert end == "Stream complete"
    assert len(chat.requests) == 1


async def test_chunk_without_unused_fields_keeps_its_content(chat):
    body = (_chunk_events({"role": "assistant", "content": "kept "}) +
            'data: {"choices":[{"delta":{"content":"too"},"finish_reason":null}]}\n\n' +
            'data: {"id":"c","choices":[{"delta":{},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n')
    chat.script(Reply.raw(body.encode()))
    items, end = await drain(await make_agent(chat).stream("hi"))
    assert items == ["kept ", "too"] and end == "Stream complete"


# Chunk members a run does not need, null or of another type: the content stays.
ODD_MEMBERS = [
    ("id, object and model null", {"id": None, "object": None, "model": None}, {}, {}),
    ("id, object and model of other types", {"id": 7, "object": [], "model": {"a": 1}}, {}, {}),
    ("created null", {"created": None}, {}, {}),
    ("created negative", {"created": -5}, {}, {}),
    ("created a string", {"created": "now"}, {}, {}),
    ("usage null", {"usage": None}, {}, {}),
    ("usage a string", {"usage": "lots"}, {}, {}),
    ("usage without its totals", {"usage": {"prompt_tokens": 1}}, {}, {}),
    ("choice index null", {}, {"index": None}, {}),
    ("choice index a string", {}, {"index": "0"}, {}),
    ("logprobs of another type", {}, {"logprobs": 3}, {}),
    ("finish_reason a number", {}, {"finish_reason": 1}, {}),
    ("role null", {}, {}, {"role": None}),
    ("role a number", {}, {}, {"role": 1}),
]


@pytest.mark.parametrize("top,choice,delta", [c[1:] for c in ODD_MEMBERS], ids=[c[0] for c in ODD_MEMBERS])
async def test_chunk_members_the_run_does_not_need_may_be_null_or_odd(chat, top, choice, delta):
    def event(content):
        body = {"id": "c", "object": "chat.completion.chunk", "created": 1, "model": "m",
                "choices": [{"index": 0, "delta": {"content": content, **delta}, **choice}], **top}
        return "data: " + json.dumps(body) + "\n\n"
    chat.script(Reply.raw((event("a") + event("b") + "data: [DONE]\n\n").encode()))
    items, end = await drain(await make_agent(chat).stream("hi"))
    assert items == ["a", "b"] and end == "Stream complete"


async def test_tool_arguments_past_the_limit_raise(chat):
    # What a run keeps of one reply is bounded even when every event is small.
    def arguments():
        first = {"index": 0, "id": "c1", "function": {"name": "t", "arguments": '{"a":"'}}
        yield _chunk_events({"tool_calls": [first]}).encode()
        block = _chunk_events(*[{"tool_calls": [{"index": 0, "function": {"arguments": "y" * 4000}}]}] * 256)
        for _ in range(SENT_CAP // len(block)):
            yield block.encode()
    chat.script(Reply.raw(arguments), Reply.stream(text_chunks("never")))
    it = await make_agent(chat).stream("hi")
    texts, error = await _until_error(it)
    assert error is not None and LIMIT_TEXT in str(error)
    assert texts == 0



async def test_an_unread_stream_holds_no_more_than_its_channel():
    from chat_server import ChatServer
    from tvko_native import PythonTool

    def steps(n, *pieces):
        """Replies of `pieces` each ending in a tool call, then after `n` tool results the answer."""
        talk = Reply.stream(text_chunks(*pieces)[:-1] + tool_call_chunks("t", {}))
        answer = Reply.stream(text_chunks("end"))
        return lambda body: answer if sum(m["role"] == "tool" for m in body["messages"]) >= n else talk

    async def agent(server):
        a = make_agent(server)
        await a.add_tool(PythonTool("t", "returns", "", "{}", lambda args: '"ok"'))
        return a

    async def read_run(server):
        it, items = await (await agent(server)).stream("go"), 0
        while True:
            try:
                await asyncio.wait_for(it.__anext__(), 60)
                items += 1
            except StopAsyncIteration as stop:
                return str(stop)

    # Unread, a run would get twenty replies of about 8 MB of text each.
    piece = "y" * 4000
    with ChatServer(responder=steps(20, *[piece] * 2000)) as big, \
            ChatServer(responder=steps(1, *[piece] * 2000)) as same:
        assert await read_run(same) == "Stream complete"  # settles the process's memory
        _peak_rss_reset()
        before = _peak_rss()
        unread = await (await agent(big)).stream("go")
        # Twice a run that reads the same first reply, calls the tool and asks
        # again, read to its end, beside the unread run.
        for _ in range(2):
            assert await read_run(same) == "Stream complete"
        # Meanwhile the unread run stayed in its first reply, its memory bounded.
        assert len(big.requests) == 1
        assert _peak_rss() - before < 128 * 1024 * 1024
        assert [await asyncio.wait_for(unread.__anext__(), 60) for _ in range(3)] == [piece] * 3
        del unread
