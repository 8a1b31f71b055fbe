"""Where the MCP test servers live: the fixtures and server-everything."""
import os
from pathlib import Path

FIXTURES = Path(__file__).resolve().parent.parent / "fixtures"
SERVER = str(FIXTURES / "mcp_server.py")
FAKE = str(FIXTURES / "mcp_fake_stdio.py")
CACHE = Path(os.environ.get("TVKO_CACHE", Path.home() / ".cache" / "tvko"))
NODE_DIR = Path(os.environ.get("TVKO_NODE", CACHE / "node"))
EVERYTHING = NODE_DIR / "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js"
