"""Where the MCP test servers live (the fixtures and server-everything),
scripted replies, and server processes on 127.0.0.1."""
import json
import os
import socket
import subprocess
import time
from pathlib import Path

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
