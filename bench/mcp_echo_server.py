"""A minimal MCP server on standard streams with one tool, "echo": it answers
at once, so a benchmark measures the client rather than the server."""
import json
import sys

TOOL = {
    "name": "echo",
    "description": "Echo the message back",
    "inputSchema": {"type": "object", "properties": {"message": {"type": "string"}}, "required": ["message"]},
}


def result_for(method, params):
    if method == "initialize":
        return {
            "protocolVersion": params.get("protocolVersion", "2025-03-26"),
            "capabilities": {"tools": {"listChanged": False}},
            "serverInfo": {"name": "echo", "version": "1.0.0"},
        }
    if method == "tools/list":
        return {"tools": [TOOL]}
    if method == "tools/call":
        text = params.get("arguments", {}).get("message", "")
        return {"content": [{"type": "text", "text": text}], "isError": False}
    return {}


out = sys.stdout
for line in sys.stdin:
    msg = json.loads(line)
    if "id" not in msg:
        continue
    reply = {"jsonrpc": "2.0", "id": msg["id"], "result": result_for(msg.get("method"), msg.get("params") or {})}
    out.write(json.dumps(reply) + "\n")
    out.flush()
