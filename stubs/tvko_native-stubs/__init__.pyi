"""A native multi-agent runtime: agents, tools, MCP client, a Zenoh bus, configuration and logging.

Every method typed `Awaitable[...]` returns an asyncio future bound to the
running event loop: await it, or pass it to `asyncio.gather` or
`asyncio.ensure_future` (`asyncio.create_task` takes coroutines only).
Failures of the native work raise `RuntimeError` with a text saying what failed.
"""

from collections.abc import AsyncIterator, Awaitable, Callable as _Callable, Sequence
from typing import Any, ClassVar, TypeAlias, TypeVar, final, type_check_only

__all__ = [
    "ConfigLoader",
    "BusConfig",
    "Bus",
    "Publisher",
    "Subscriber",
    "Query",
    "Queryable",
    "QueryStreamIterator",
    "StreamSender",
    "Caller",
    "Callable",
    "AgentConfig",
    "Agent",
    "AgentRpcClient",
    "AgentCallableServer",
    "PythonTool",
    "McpClient",
    "LlmMessage",
    "HookEvent",
    "HookDecision",
    "HookContext",
    "HookRegistry",
    "AgentPlugin",
    "PluginRegistry",
    "LlmRequestWrapper",
    "LlmResponseWrapper",
    "ToolCallWrapper",
    "ToolResultWrapper",
    "LlmUsage",
    "PromptTokensDetails",
    "TokenUsage",
    "TokenBudgetReport",
    "BudgetStatus",
    "init_tracing",
    "log_test_message",
]

# The binding layer's metaclass of every class.
@type_check_only
class _pybind11_type(type): ...

# A value made of dicts, lists, str, int, float, bool and None (a JSON value).
_Json = Any
# What a text handler of a "Queryable" or "Callable" returns: a str, directly or
# from a coroutine (bytes and other values fail the query).
_Reply: TypeAlias = str | Awaitable[str]
# What a JSON handler returns: a JSON value, directly or from a coroutine.
_JsonReply: TypeAlias = _Json | Awaitable[_Json]
_W = TypeVar("_W")
# What a plugin callback returns: a replacement or None, directly or from a coroutine.
_Plugged: TypeAlias = _W | None | Awaitable[_W | None]

# ------------------------------------------------------------------ configuration

@final
class ConfigLoader(metaclass=_pybind11_type):
    """Layered configuration: files, directories and inline values merged by a strategy."""

    def __init__(self, strategy: str | None = None) -> None:
        """`strategy`: "override" (default), "deep_merge", "first" or "accumulate"."""
    def discover(self) -> None:
        """Adds the standard configuration directories that exist as sources."""
    def add_file(self, path: str) -> None:
        """Adds a TOML, YAML or JSON file as a source (read at load time)."""
    def add_directory(self, path: str) -> None:
        """Adds every configuration file of a directory as a source."""
    def add_inline(self, value: _Json) -> None:
        """Adds a Python value (dicts, lists, scalars) as a source."""
    def reset(self) -> None:
        """Forgets the cached result; the sources stay."""
    def load_sync(self) -> _Json:
        """Reads the sources (once; later calls return the cached result) and returns the merged value."""
    def reload_sync(self) -> _Json:
        """Reads the sources again and returns the merged value."""

# ------------------------------------------------------------------------- bus

@final
class BusConfig(metaclass=_pybind11_type):
    """Settings of one bus session: "peer" or "router" mode and the endpoints."""

    def __init__(
        self,
        mode: str = ...,
        connect: Sequence[str] | None = None,
        listen: Sequence[str] | None = None,
        peer: str | None = None,
    ) -> None: ...
    @property
    def mode(self) -> str: ...
    @mode.setter
    def mode(self, value: str) -> None: ...
    @property
    def connect(self) -> list[str] | None: ...
    @connect.setter
    def connect(self, value: Sequence[str] | None) -> None: ...
    @property
    def listen(self) -> list[str] | None: ...
    @listen.setter
    def listen(self, value: Sequence[str] | None) -> None: ...
    @property
    def peer(self) -> str | None: ...
    @peer.setter
    def peer(self, value: str | None) -> None: ...

@final
class Bus(metaclass=_pybind11_type):
    """An open bus session; it stays open while it or anything made from it lives."""

    @staticmethod
    def create(config: BusConfig | None = None) -> Awaitable[Bus]:
        """Opens a session; without `config` the `bus.*` keys of the configuration files are used."""
    def publish_text(self, topic: str, payload: str) -> Awaitable[None]:
        """Publishes a text on `topic`."""
    def publish_json(self, topic: str, data: _Json) -> Awaitable[None]:
        """Publishes a Python value as JSON text on `topic`."""

@final
class Publisher(metaclass=_pybind11_type):
    """Publishes on one topic."""

    @staticmethod
    def create(bus: Bus, topic: str) -> Awaitable[Publisher]:
        """Makes a publisher for `topic` on `bus`."""
    def topic(self) -> str:
        """The topic this publisher publishes on."""
    def publish_text(self, payload: str) -> Awaitable[None]:
        """Publishes a text."""
    def publish_json(self, data: _Json) -> Awaitable[None]:
        """Publishes a Python value as JSON text."""

@final
class Subscriber(metaclass=_pybind11_type):
    """Receives what is published on one topic (a key expression)."""

    @staticmethod
    def create(bus: Bus, topic: str) -> Awaitable[Subscriber]:
        """Subscribes to `topic` on `bus`."""
    def recv(self) -> Awaitable[str | None]:
        """The next text; None when the subscription ended."""
    def recv_with_timeout_ms(self, timeout_ms: int) -> Awaitable[str | None]:
        """The next text, or None after `timeout_ms` milliseconds without one."""
    def recv_json_with_timeout_ms(self, timeout_ms: int) -> Awaitable[_Json | None]:
        """The next text read as JSON, or None after `timeout_ms` milliseconds without one."""
    def run(self, callback: _Callable[[str], object]) -> Awaitable[None]:
        """Calls `callback` with each text until the subscription ends or the callback raises; a
        coroutine it returns runs to its end, on a fresh event loop, before the next text."""
    def run_json(self, callback: _Callable[[_Json], object]) -> Awaitable[None]:
        """Calls `callback` with each text read as JSON until the subscription ends or the callback
        raises; a coroutine it returns runs to its end, on a fresh event loop, before the next value."""

@final
class Query(metaclass=_pybind11_type):
    """Asks whoever serves a key expression (a "Queryable" or "Callable")."""

    @staticmethod
    def create(bus: Bus, topic: str) -> Awaitable[Query]:
        """Makes a query for `topic` on `bus`."""
    def topic(self) -> str:
        """The key expression this query asks."""
    def query_text(self, payload: str) -> Awaitable[str]:
        """The first reply; RuntimeError "Query error: No replies received ..." when nobody answered."""
    def query_text_timeout_ms(self, payload: str, timeout_ms: int) -> Awaitable[str]:
        """As `query_text`, waiting at most `timeout_ms` milliseconds."""
    def stream_text(self, payload: str) -> Awaitable[QueryStreamIterator]:
        """Every reply, one at a time, as an async iterator."""

@final
class QueryStreamIterator(metaclass=_pybind11_type):
    def __aiter__(self) -> QueryStreamIterator: ...
    def __anext__(self) -> Awaitable[str]: ...

@final
class Queryable(metaclass=_pybind11_type):
    """Answers queries on one key expression; serves while a reference to it is kept."""

    @staticmethod
    def create(bus: Bus, topic: str, handler: _Callable[[str], _Reply] | None = None) -> Awaitable[Queryable]:
        """Declares the queryable; the handler (default: echo) is used once `start` is awaited."""
    def start(self) -> Awaitable[None]:
        """Starts serving with the handler given to `create`."""
    def run(self, handler: _Callable[[str], _Reply]) -> Awaitable[None]:
        """Starts serving: each request text is answered with what `handler` returns; a coroutine it
        returns runs to its end, on a fresh event loop, and its value is the answer."""
    def run_json(self, handler: _Callable[[_Json], _JsonReply]) -> Awaitable[None]:
        """Starts serving: each request is read as JSON and answered with `handler`'s value as JSON
        (a coroutine's value, as `run`)."""
    def run_stream(self, handler: _Callable[[str, StreamSender], object]) -> Awaitable[None]:
        """Starts serving: `handler` sends any number of replies through its sender; a coroutine it
        returns runs to its end, on a fresh event loop, before the replies end. A handler or
        coroutine that raises ends them with an error reply after the chunks it sent."""

@final
class StreamSender(metaclass=_pybind11_type):
    def send(self, chunk: str) -> None:
        """Sends one reply."""
    def close(self) -> None:
        """Ends this sender's replies."""

@final
class Caller(metaclass=_pybind11_type):
    """Calls a "Callable" by name."""

    @staticmethod
    def create(bus: Bus, name: str) -> Awaitable[Caller]:
        """Makes a caller for `name` on `bus`."""
    def call_text(self, payload: str) -> Awaitable[str]:
        """The first reply; RuntimeError "Query error: No replies received ..." when nobody answered."""

@final
class Callable(metaclass=_pybind11_type):
    """Serves a name for "Caller"s; serves while a reference to it is kept."""

    @staticmethod
    def create(bus: Bus, uri: str, handler: _Callable[[str], _Reply] | None = None) -> Awaitable[Callable]:
        """Declares the name; the handler (default: echo) is used once `start` is awaited."""
    def start(self) -> Awaitable[None]:
        """Starts serving with the handler given to `create`."""
    def is_started(self) -> Awaitable[bool]:
        """Whether it serves."""
    def run(self, handler: _Callable[[str], _Reply]) -> Awaitable[None]:
        """Starts serving: each request text is answered with what `handler` returns; a coroutine it
        returns runs to its end, on a fresh event loop, and its value is the answer."""
    def run_json(self, handler: _Callable[[_Json], _JsonReply]) -> Awaitable[None]:
        """Starts serving: each request is read as JSON and answered with `handler`'s value as JSON
        (a coroutine's value, as `run`)."""

# ----------------------------------------------------------------------- agent

@final
class AgentConfig(metaclass=_pybind11_type):
    """Settings of one agent. Nothing is read from the environment (no OPENAI_* variables)."""

    def __init__(
        self,
        name: str | None = None,
        model: str | None = None,
        base_url: str | None = None,
        api_key: str | None = None,
        system_prompt: str | None = None,
        temperature: float | None = None,
        max_tokens: int | None = None,
        timeout_secs: int | None = None,
    ) -> None: ...
    @property
    def name(self) -> str: ...
    @name.setter
    def name(self, value: str) -> None: ...
    @property
    def model(self) -> str: ...
    @model.setter
    def model(self, value: str) -> None: ...
    @property
    def base_url(self) -> str: ...
    @base_url.setter
    def base_url(self, value: str) -> None: ...
    @property
    def api_key(self) -> str: ...
    @api_key.setter
    def api_key(self, value: str) -> None: ...
    @property
    def system_prompt(self) -> str: ...
    @system_prompt.setter
    def system_prompt(self, value: str) -> None: ...
    @property
    def temperature(self) -> float: ...
    @temperature.setter
    def temperature(self, value: float) -> None: ...
    @property
    def max_tokens(self) -> int | None: ...
    @max_tokens.setter
    def max_tokens(self, value: int | None) -> None: ...
    @property
    def timeout_secs(self) -> int: ...
    @timeout_secs.setter
    def timeout_secs(self, value: int) -> None: ...
    @property
    def max_steps(self) -> int:
        """Model calls one `react` may make (default 10); a run that uses them up returns "". A
        `stream` has no step limit: it goes on while the model asks for tools."""
    @max_steps.setter
    def max_steps(self, value: int) -> None: ...
    @property
    def circuit_breaker_max_failures(self) -> int | None:
        """Failed model calls in a row that open the agent's circuit breaker (None: 5). Every failed
        attempt counts, retries and 429 replies too; an open breaker refuses every call ("Circuit
        breaker is open") for `circuit_breaker_cooldown_secs`, also once the service has recovered."""
    @circuit_breaker_max_failures.setter
    def circuit_breaker_max_failures(self, value: int | None) -> None: ...
    @property
    def circuit_breaker_cooldown_secs(self) -> int | None:
        """Seconds an open circuit breaker refuses every call (None: 30)."""
    @circuit_breaker_cooldown_secs.setter
    def circuit_breaker_cooldown_secs(self, value: int | None) -> None: ...
    @property
    def rate_limit_capacity(self) -> int | None:
        """Model calls allowed per window (None: 40 per 60 seconds)."""
    @rate_limit_capacity.setter
    def rate_limit_capacity(self, value: int | None) -> None: ...
    @property
    def rate_limit_window_secs(self) -> int | None: ...
    @rate_limit_window_secs.setter
    def rate_limit_window_secs(self, value: int | None) -> None: ...
    @property
    def rate_limit_max_retries(self) -> int | None:
        """Attempts (not retries) per model call of `react` (None: 3; 0 and 1 both mean one). Retried
        are failures whose text holds "429", "502", "503", "504", "Too Many Requests", "rate limit",
        "timeout", "timed out", "connection refused" or "service unavailable" (so not a plain 500),
        after 0.5 s, then 1 s, doubling; Retry-After is not read, and `stream` is never retried."""
    @rate_limit_max_retries.setter
    def rate_limit_max_retries(self, value: int | None) -> None: ...
    @property
    def rate_limit_retry_backoff_secs(self) -> int | None:
        """Kept with the settings; the pauses between attempts do not read it."""
    @rate_limit_retry_backoff_secs.setter
    def rate_limit_retry_backoff_secs(self, value: int | None) -> None: ...
    @property
    def rate_limit_auto_wait(self) -> bool | None: ...
    @rate_limit_auto_wait.setter
    def rate_limit_auto_wait(self, value: bool | None) -> None: ...

@type_check_only
@final
class StreamIterator(metaclass=_pybind11_type):
    """What `Agent.stream` gives: answer text, or events. An item is an event when it begins with "{",
    parses as JSON and is an object whose "type" is "thinking", "tool_call" or "usage"; anything else
    is answer text, which may be JSON itself (a model in a JSON mode)."""

    def __aiter__(self) -> StreamIterator: ...
    def __anext__(self) -> Awaitable[str]: ...

class Agent(metaclass=_pybind11_type):
    """An LLM agent that reasons and acts with tools. A run remembers earlier runs only through the session methods."""

    @staticmethod
    def from_config(config: AgentConfig) -> Agent:
        """A new agent with `config`."""
    @staticmethod
    def create(config: AgentConfig, _bus: Bus) -> Awaitable[Agent]:
        """A new agent with `config` (the bus is not used)."""
    def add_remote_agent_tool(self, tool_name: str, endpoint: str, bus: Bus) -> Awaitable[None]:
        """Adds a tool `tool_name` that runs the agent served at `endpoint` on `bus`."""
    def add_python_tool(self, tool_name: str, server_endpoint: str, bus: Bus) -> Awaitable[None]:
        """Adds a tool `tool_name` that runs the agent served at the endpoint "{server_endpoint}/{tool_name}"
        (one leading "zenoh/" of `server_endpoint` left out), as `add_remote_agent_tool` does. It does not
        call a tool of the agent served at `server_endpoint`: serve an agent at that longer endpoint."""
    def react(self, task: str) -> Awaitable[str]:
        """Runs `task` to the final answer, calling tools as the model asks. The run starts at the call
        and the result is an asyncio future, not a coroutine: `asyncio.create_task(agent.react(...))`
        raises TypeError while the run goes on. Use `asyncio.ensure_future(agent.react(...))`, or a
        coroutine of your own that awaits it."""
    def run_simple(self, task: str) -> Awaitable[str]:
        """The same as `react`."""
    def stream(self, task: str) -> Awaitable[StreamIterator]:
        """Runs `task` and yields answer text and JSON event texts as they come (see StreamIterator).
        A stream has no step limit (`max_steps` counts for `react` only): it asks the model again after
        each tool call for as long as the model asks for tools. Each next model call waits until the
        items of the step before have been taken, so a reader that stops costs at most one more call."""
    def config(self) -> dict[str, Any]:
        """The agent's settings as a dict."""
    def rpc_client(self, endpoint: str, bus: Bus) -> Awaitable[AgentRpcClient]:
        """A client for the agent served at `endpoint` on `bus`."""
    def as_callable_server(self, endpoint: str, bus: Bus) -> Awaitable[AgentCallableServer]:
        """Serves a copy of this agent (its runs and every tool it holds) at `endpoint` on `bus`. The
        copy takes the agent's settings, tools, skills and session as they stand when serving begins:
        tools, skills and messages added later are not served, and each served run starts from that
        session and adds nothing to it. The copy shares the agent's hook and plugin registries (as a
        run's own copy does), so hooks and plugins registered later run in served runs too, and its
        model calls count against the agent's rate limit and circuit breaker."""
    def list_tools(self) -> list[str]:
        """The names of the agent's shell, MCP and remote-agent tools. Python tools (added with
        `add_tool`) are not among them, nor is "load_skill", which every run offers the model."""
    def register_skills_from_dir(self, dir_path: str) -> Awaitable[None]:
        """Adds the skills found in `dir_path`."""
    def add_tool(self, tool: PythonTool) -> Awaitable[None]:
        """Adds a Python tool."""
    def add_mcp_server(self, namespace: str, command: str, args: Sequence[str]) -> Awaitable[None]:
        """Starts an MCP server over stdio and adds its tools as "{namespace}_{tool}". `args` is a list of
        texts, one per argument (["server.py"], not "server.py", which raises TypeError). It has no
        time-out: a server that does not answer keeps it waiting, so bound it with `asyncio.wait_for`.
        If the server's process ends, the next call of one of its tools starts it again (once per
        call)."""
    def add_mcp_server_http(self, namespace: str, url: str) -> Awaitable[None]:
        """Connects to an MCP server over HTTP and adds its tools as "{namespace}_{tool}". It has no
        time-out: a server that does not answer keeps it waiting, so bound it with `asyncio.wait_for`."""
    def add_bash_tool(self, name: str, workspace_root: str | None) -> Awaitable[None]:
        """Adds the shell tool `name`, which runs the model's {"command": str} with `sh -c` in this
        process's working directory and environment, without a time-out, and returns "stdout",
        "stderr", "exit_code" and "success". A stream over 2 MiB is cut to its first and last MiB
        with "[... N bytes of output left out ...]" between. When the program reaps every child
        itself or ignores SIGCHLD, a shell reaped before the module could read its status reports
        "exit_code" 0 and "success" True, as `subprocess` does. A cancel (or time-out) of the run,
        and the program's exit, end the command and every process still in its session.
        `workspace_root` is not a working directory: any text (even "") only turns on a screen
        refusing commands whose lower-cased text contains one of a few patterns ("rm -r", "sudo",
        "format", ...); None runs every command."""
    def list_mcp_tools(self) -> Awaitable[list[dict[str, Any]]]:
        """The MCP tools of the agent: dicts with "name" and "description"."""
    def list_mcp_resources(self, namespace: str) -> Awaitable[list[dict[str, Any]]]:
        """As `list_mcp_tools`, for every tool whose name starts with `namespace` and "_"."""
    def list_mcp_prompts(self) -> list[str]:
        """The names of the agent's MCP tools."""
    def add_message(self, message: dict[str, Any]) -> None:
        """Appends a message dict to the session (and fires the OnMessage hooks). Roles and keys:
        "system", "user", "assistant" with "content"; "tool_result" with "tool_call_id" and
        "content"; "assistant_tool_call" with "tool_call_id", "name" and "args". Any other role
        ("tool" too) raises ValueError; a missing text key reads as ""."""
    def get_messages(self) -> list[dict[str, Any]]:
        """The session's messages, oldest first, as dicts of the roles and keys of `add_message`
        (a user message's "content" is a str, or a list of content-part dicts)."""
    def save_message_log(self, path: str) -> None:
        """The same as `save_session`."""
    def restore_message_log(self, path: str) -> None:
        """The same as `restore_session`."""
    def session_context(self) -> _Json:
        """The session's context value."""
    def set_session_context(self, context: _Json) -> None:
        """Replaces the session's context value."""
    def clear_session_context(self) -> None:
        """Sets the session's context to None."""
    def session_state(self) -> dict[str, Any]:
        """A snapshot of the session."""
    def save_session(self, path: str) -> None:
        """Writes the session to a file."""
    def restore_session(self, path: str) -> None:
        """Replaces the session with the one in a file."""
    def compact_message_log(self) -> None:
        """Compacts the session's messages."""
    def register_hook(self, event: HookEvent | str | Any, callback: _Callable[[HookEvent, HookContext], object]) -> None:
        """Calls `callback(event, context)` at `event` ("BeforeToolCall", "OnComplete", ...) during runs;
        a name that is not one of the seven events raises ValueError. Only a HookDecision "Abort" or
        "Error", or the exact text "Abort" or "Error(why)", stops the run; None, any other text (a
        misspelled "abort" too), any other value and a callback that raises let it go on. A `react`
        fires "OnMessage" and "OnComplete" twice: as its last step ends ({"thought": answer},
        {"answer": answer}), and as it returns ({}, {"total_tokens": "0"}, always "0")."""
    def register_plugin(self, plugin: AgentPlugin) -> None:
        """Adds a plugin to the agent's runs."""

@final
class AgentRpcClient(metaclass=_pybind11_type):
    """Calls an agent served on the bus."""

    def endpoint(self) -> str:
        """The endpoint this client calls."""
    def list(self) -> Awaitable[_Json]:
        """The served agent's tools: {"tools": [{"name", "description", "parameters"}, ...]}. Its Python
        tools (added with `add_tool`) are not listed; `call` runs them all the same."""
    def call(self, tool_name: str, args_json: str) -> Awaitable[_Json]:
        """Runs a tool of the served agent with JSON arguments; its output value."""
    def llm_run(self, task: str) -> Awaitable[_Json]:
        """Runs `task` on the served agent: {"text": answer}."""

@final
class AgentCallableServer(metaclass=_pybind11_type):
    """Serves an agent on the bus while a reference to it is kept."""

    def endpoint(self) -> str:
        """The endpoint being served."""
    def is_started(self) -> bool:
        """Always True."""

@final
class PythonTool(metaclass=_pybind11_type):
    def __init__(
        self,
        name: str,
        description: str,
        parameters: str,
        schema: str,
        callback: _Callable[[dict[str, Any]], str | Awaitable[str]],
    ) -> None:
        """`schema`: the JSON schema text of the arguments, offered to the model as the tool's
        "parameters" (a text that is not one JSON value is sent as "parameters": null); `parameters`
        is not used. `callback(args)` returns JSON text (may be async)."""
    def name(self) -> str:
        """The tool's name."""
    def description(self) -> str:
        """The tool's description."""
    def schema_json(self) -> str:
        """The arguments' JSON schema text."""

@final
class McpClient(metaclass=_pybind11_type):
    @staticmethod
    def spawn(command: str, args: Sequence[str]) -> Awaitable[McpClient]:
        """Starts an MCP server process over stdio; the client is not yet initialised. `args` is a list
        of texts, one per argument: spawn("python", ["server.py"]). A single str passes a type checker
        (a str is a sequence of texts) and raises TypeError."""
    @staticmethod
    def connect_http(url: str) -> McpClient:
        """A client of an MCP server over streamable HTTP; nothing is sent until `initialize`."""
    def initialize(self) -> Awaitable[dict[str, Any]]:
        """The handshake; the server's capabilities ("tools", "resources", "prompts"). It has no time-out
        (nor has any call of the client): a server that does not answer keeps it waiting, so bound it
        with `asyncio.wait_for(client.initialize(), 30)`."""
    def list_tools(self) -> Awaitable[list[dict[str, Any]]]:
        """The server's tools: dicts with "name", "description" and "input_schema"."""
    def call_tool(self, name: str, arguments: str) -> Awaitable[_Json]:
        """Calls a tool; `arguments` is JSON text (not a dict). The tool's result value. A client
        carries one request at a time: calls made at once on the same client wait in line, each
        until the one before has its reply (use a client per line of work that must not wait)."""
    def list_resources(self) -> Awaitable[list[dict[str, Any]]]:
        """The server's resources: dicts with "uri", "name", "description" and "mime_type"."""
    def read_resource(self, uri: str) -> Awaitable[dict[str, Any]]:
        """A resource: {"contents": [{"uri", "mime_type", "text"}, ...]}."""
    def list_prompts(self) -> Awaitable[list[dict[str, Any]]]:
        """The server's prompts: dicts with "name", "description" and "arguments"."""
    def restart(self) -> Awaitable[dict[str, Any]]:
        """Repeats the handshake on the same connection (the same process, or the same URL); the
        server's capabilities. It starts nothing: once a stdio server's process has ended, it fails
        with that end (exit status or signal), as every call does. Over HTTP it starts a new session, which the server's reply names."""
    def health_status(self) -> dict[str, Any]:
        """"state", "error" (only while "state" is "failed"), "initialized", "last_ping", "last_error",
        "restart_count", "idle_duration". "last_ping" and "idle_duration" are always None: the client
        neither pings the server nor times idleness. "state"
        and "last_error" are as the last `initialize`, `restart` or session renewal left them: over
        HTTP, a call whose session the server no longer knows (it answered 404, or 400 naming the
        session) first sets up a new session by itself. Each `restart` and each renewal adds one to
        "restart_count"; a failed one leaves "state" "failed" with its error, a renewal that succeeds
        leaves "connected" and no "last_error". Once a stdio server's process has ended, "state" is
        "failed" and "error" names the end (e.g. "Transport error: IO error: server process killed by
        signal 9")."""

@final
class LlmMessage(metaclass=_pybind11_type):
    @staticmethod
    def system(content: str) -> LlmMessage:
        """A system message."""
    @staticmethod
    def user(content: str) -> LlmMessage:
        """A user message; a JSON text of content parts becomes those parts."""
    @staticmethod
    def assistant(content: str) -> LlmMessage:
        """An assistant message."""
    @staticmethod
    def from_py(obj: dict[str, Any]) -> LlmMessage:
        """Reads a message dict ("role" and its keys)."""
    def to_py(self) -> dict[str, Any]:
        """The message as a dict."""

# ----------------------------------------------------------------------- hooks

@final
class HookEvent(metaclass=_pybind11_type):
    def __init__(self, value: str) -> None:
        """`value`: "BeforeToolCall", "AfterToolCall", "BeforeLlmCall", "AfterLlmCall", "OnMessage",
        "OnComplete" or "OnError"; any other text raises ValueError."""
    @property
    def value(self) -> str: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

@final
class HookDecision(metaclass=_pybind11_type):
    def __init__(self, value: str, msg: str | None) -> None:
        """`value`: "Continue", "Abort" or "Error" (with `msg`), compared exactly: any other value
        ("abort", "Stop") is taken without an error and reads as Continue."""

@final
class HookContext(metaclass=_pybind11_type):
    def __init__(self, agent_id: str) -> None: ...
    @property
    def agent_id(self) -> str: ...
    @agent_id.setter
    def agent_id(self, value: str) -> None: ...
    @property
    def data(self) -> dict[str, str]: ...
    @data.setter
    def data(self, value: dict[str, str]) -> None: ...
    def get(self, key: str) -> str | None:
        """The value of `key` in `data`, or None."""
    def set(self, key: str, value: str) -> None:
        """Sets `key` in `data` (the run does not read it back)."""

class HookRegistry(metaclass=_pybind11_type):
    """A free-standing hook table; agents do not read it (use `Agent.register_hook`)."""

    def __init__(self) -> None: ...
    def register(self, event: HookEvent, callback: object) -> None:
        """Adds a hook to this table."""

# --------------------------------------------------------------------- plugins

class AgentPlugin(metaclass=_pybind11_type):
    def __init__(
        self,
        name: str,
        on_llm_request: _Callable[[LlmRequestWrapper], _Plugged[LlmRequestWrapper]] | None = None,
        on_llm_response: _Callable[[LlmResponseWrapper], _Plugged[LlmResponseWrapper]] | None = None,
        on_tool_call: _Callable[[ToolCallWrapper], _Plugged[ToolCallWrapper]] | None = None,
        on_tool_result: _Callable[[ToolResultWrapper], _Plugged[ToolResultWrapper]] | None = None,
    ) -> None:
        """Each callback gets a wrapper and returns a replacement (or None to keep it); it may be a
        coroutine function, run on a fresh event loop of its own on another thread."""
    def get_name(self) -> str:
        """The plugin's name."""

class PluginRegistry(metaclass=_pybind11_type):
    """A free-standing plugin list; agents do not read it (use `Agent.register_plugin`)."""

    def __init__(self) -> None: ...
    def register(self, plugin: AgentPlugin) -> None:
        """Adds a plugin to this list."""
    def list_plugins(self) -> list[str]:
        """The names of the plugins, in the order added."""

@final
class LlmRequestWrapper(metaclass=_pybind11_type):
    @property
    def model(self) -> str: ...
    @model.setter
    def model(self, value: str) -> None: ...
    @property
    def temperature(self) -> float | None: ...
    @temperature.setter
    def temperature(self, value: float | None) -> None: ...
    @property
    def max_tokens(self) -> int | None: ...
    @max_tokens.setter
    def max_tokens(self, value: int | None) -> None: ...
    @property
    def top_p(self) -> float | None: ...
    @top_p.setter
    def top_p(self, value: float | None) -> None: ...
    @property
    def top_k(self) -> int | None: ...
    @top_k.setter
    def top_k(self, value: int | None) -> None: ...
    @property
    def input(self) -> str:
        """The run's task as JSON text (a JSON string, or the list of content parts), not the messages
        sent: the model receives the run's messages, which a changed `input` leaves as they are."""
    @input.setter
    def input(self, value: str) -> None: ...

@final
class LlmResponseWrapper(metaclass=_pybind11_type):
    @property
    def response_type(self) -> str:
        """"ToolCall", "Text" or "Done"."""
    @response_type.setter
    def response_type(self, value: str) -> None: ...
    @property
    def content(self) -> str | None: ...
    @content.setter
    def content(self, value: str | None) -> None: ...
    @property
    def tool_name(self) -> str | None: ...
    @tool_name.setter
    def tool_name(self, value: str | None) -> None: ...
    @property
    def tool_args(self) -> str | None: ...
    @tool_args.setter
    def tool_args(self, value: str | None) -> None: ...
    @property
    def tool_id(self) -> str | None: ...
    @tool_id.setter
    def tool_id(self, value: str | None) -> None: ...

@final
class ToolCallWrapper(metaclass=_pybind11_type):
    @property
    def name(self) -> str: ...
    @name.setter
    def name(self, value: str) -> None: ...
    @property
    def args(self) -> str:
        """The call's arguments as JSON text."""
    @args.setter
    def args(self, value: str) -> None: ...
    @property
    def id(self) -> str | None: ...
    @id.setter
    def id(self, value: str | None) -> None: ...

@final
class ToolResultWrapper(metaclass=_pybind11_type):
    @property
    def result(self) -> str:
        """The tool's output as JSON text."""
    @result.setter
    def result(self, value: str) -> None: ...
    @property
    def success(self) -> bool: ...
    @success.setter
    def success(self, value: bool) -> None: ...
    @property
    def error(self) -> str | None: ...
    @error.setter
    def error(self, value: str | None) -> None: ...

# ----------------------------------------------------------------------- usage

@final
class LlmUsage(metaclass=_pybind11_type):
    def __init__(self, prompt_tokens: int, completion_tokens: int, total_tokens: int) -> None: ...
    @property
    def prompt_tokens(self) -> int: ...
    @prompt_tokens.setter
    def prompt_tokens(self, value: int) -> None: ...
    @property
    def completion_tokens(self) -> int: ...
    @completion_tokens.setter
    def completion_tokens(self, value: int) -> None: ...
    @property
    def total_tokens(self) -> int: ...
    @total_tokens.setter
    def total_tokens(self, value: int) -> None: ...

@final
class PromptTokensDetails(metaclass=_pybind11_type):
    def __init__(self, audio_tokens: int | None, cached_tokens: int | None) -> None: ...
    @property
    def audio_tokens(self) -> int | None: ...
    @audio_tokens.setter
    def audio_tokens(self, value: int | None) -> None: ...
    @property
    def cached_tokens(self) -> int | None: ...
    @cached_tokens.setter
    def cached_tokens(self, value: int | None) -> None: ...

@final
class TokenUsage(metaclass=_pybind11_type):
    def __init__(self, prompt_tokens: int, completion_tokens: int, total_tokens: int) -> None: ...
    @property
    def prompt_tokens(self) -> int: ...
    @prompt_tokens.setter
    def prompt_tokens(self, value: int) -> None: ...
    @property
    def completion_tokens(self) -> int: ...
    @completion_tokens.setter
    def completion_tokens(self, value: int) -> None: ...
    @property
    def total_tokens(self) -> int: ...
    @total_tokens.setter
    def total_tokens(self, value: int) -> None: ...

@final
class TokenBudgetReport(metaclass=_pybind11_type):
    def __init__(
        self,
        prompt_tokens: int,
        completion_tokens: int,
        total_tokens: int,
        status: str,
        usage_percent: float,
        remaining_tokens: int,
    ) -> None: ...
    @property
    def prompt_tokens(self) -> int: ...
    @prompt_tokens.setter
    def prompt_tokens(self, value: int) -> None: ...
    @property
    def completion_tokens(self) -> int: ...
    @completion_tokens.setter
    def completion_tokens(self, value: int) -> None: ...
    @property
    def total_tokens(self) -> int: ...
    @total_tokens.setter
    def total_tokens(self, value: int) -> None: ...
    @property
    def status(self) -> str: ...
    @status.setter
    def status(self, value: str) -> None: ...
    @property
    def usage_percent(self) -> float: ...
    @usage_percent.setter
    def usage_percent(self, value: float) -> None: ...
    @property
    def remaining_tokens(self) -> int: ...
    @remaining_tokens.setter
    def remaining_tokens(self, value: int) -> None: ...

@final
class BudgetStatus(metaclass=_pybind11_type):
    Normal: ClassVar[BudgetStatus]
    Warning: ClassVar[BudgetStatus]
    Exceeded: ClassVar[BudgetStatus]
    Critical: ClassVar[BudgetStatus]
    def __int__(self) -> int:
        """0 to 3, in the order Normal, Warning, Exceeded, Critical."""

# --------------------------------------------------------------------- logging

def init_tracing() -> None:
    """Installs file and console logging from the configuration; later calls change nothing."""

def log_test_message(message: str) -> None:
    """Emits the info record "[TEST] {message}" with target "logging" (not enabled by init_tracing's filter)."""
