"""Where the MCP test servers live (the fixtures and server-everything),
scripted replies, and server processes on 127.0.0.1."""
import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

from support import free_port

FIXTURES = Path(__file__).resolve().parent.parent / "fixtures"
SERVER = str(FIXTURES / "mcp_server.py")
FAKE = str(FIXTURES / "mcp_fake_stdio.py")
CACHE = Path(os.environ.get("TVKO_CACHE", Path.home() / ".cache" / "tvko"))
NODE_DIR = Path(os.environ.get("TVKO_NODE", CACHE / "node"))
EVERYTHING = NODE_DIR / "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js"


def reply(result):
    return '{"jsonrpc":"2.0","id":{id},"result":%s}' % json.dumps(result)


def error_reply(code, message):
    return '{"jsonrpc":"2.0","id":{id},"error":{"code":%d,"message":"%s"}}' % (code, message)


class Peer:
    """A server process on 127.0.0.1, stopped with the test."""

    def __init__(self, argv, env=None, port=None):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, env=env, start_new_session=True)
        if port is None:
            line = self.proc.stdout.readline().decode()
            assert line.startswith("PORT "), line
            port = int(line.split()[1])
        else:
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                with socket.socket() as s:
                    if s.connect_ex(("127.0.0.1", port)) == 0:
                        break
                time.sleep(0.05)
        self.port = port

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class HttpServer:
    """An MCP server over HTTP on a port of its own, which `restart` stops and
    starts again there (knowing none of its old sessions): "everything"
    (server-everything, which refuses an unknown session with 400), "python"
    (the `mcp` package, 404) or "stateless" (the `mcp` package without
    sessions)."""

    def __init__(self, kind):
        self.kind = kind
        self.port = free_port()
        self.peer = None
        self.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/mcp"

    def start(self):
        if self.kind == "everything":
            env = dict(os.environ, PORT=str(self.port))
            argv = ["node", str(FIXTURES / "mcp_node_loopback.mjs"), str(EVERYTHING), "streamableHttp"]
            self.peer = Peer(argv, env, self.port)
        else:
            argv = [sys.executable, "-W", "ignore", SERVER, "http", str(self.port)]
            self.peer = Peer(argv + (["stateless"] if self.kind == "stateless" else []))

    def restart(self):
        self.peer.stop()
        self.start()

    def stop(self):
        self.peer.stop()

    def echo(self, text):
        """The echo tool's name and arguments for `text`, and the text it answers."""
        if self.kind == "everything":
            return "echo", {"message": text}, "Echo: " + text
        return "echo", {"text": text}, text
