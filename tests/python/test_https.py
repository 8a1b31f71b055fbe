"""HTTPS to the model and to MCP servers: a certificate nobody trusts is
refused; one signed by a CA the user names for OpenSSL (SSL_CERT_FILE,
SSL_CERT_DIR) is accepted."""
import json
import ssl
import subprocess
import sys

import pytest

from chat_server import ChatServer, Reply, text_completion
from mcp_support import FIXTURES, Peer, reply
from support import certificates, run_child

CHILD = """
import asyncio, sys
from tvko_native import Agent, AgentConfig, McpClient

async def main(kind, url):
    try:
        if kind == "chat":
            agent = Agent.from_config(AgentConfig(name="a", base_url=url, api_key="k", model="m"))
            print("ok", await asyncio.wait_for(agent.react("hi"), 60))
        else:
            client = McpClient.connect_http(url)
            print("ok", await asyncio.wait_for(client.call_tool("echo", "{}"), 60))
    except Exception as e:
        print("error", e)

asyncio.run(main(sys.argv[1], sys.argv[2]))
"""


@pytest.fixture
def certs(tmp_path):
    return certificates(tmp_path)


@pytest.fixture(params=["chat", "mcp"])
def https_server(request, certs, tmp_path):
    """(kind, URL) of an HTTPS server on 127.0.0.1 with a certificate of the test CA."""
    _, cert, key = certs
    if request.param == "chat":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        with ChatServer(responder=lambda body: Reply.json(text_completion("over tls")), tls=context) as server:
            yield "chat", server.base_url
        return
    script = tmp_path / "script.json"
    body = reply({"content": [{"type": "text", "text": "over tls"}]})
    script.write_text(json.dumps({"tls": [str(cert), str(key)], "routes": {"/mcp": [
        {"status": 200, "headers": [["Content-Type", "application/json"]], "body": body}]}}))
    peer = Peer([sys.executable, str(FIXTURES / "mcp_fake_http.py"), str(script)])
    try:
        yield "mcp", f"https://127.0.0.1:{peer.port}/mcp"
    finally:
        peer.stop()


def trusted_dir(ca, directory):
    """A directory OpenSSL looks CAs up in by subject hash, holding `ca`."""
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(ca)], capture_output=True, text=True,
                            check=True, timeout=60).stdout.strip()
    directory.mkdir()
    (directory / f"{digest}.0").write_bytes(ca.read_bytes())
    return directory


@pytest.mark.parametrize("trust", [None, "SSL_CERT_FILE", "SSL_CERT_DIR"])
def test_https_needs_a_trusted_certificate(https_server, certs, tmp_path, trust):
    kind, url = https_server
    env = {}
    if trust == "SSL_CERT_FILE":
        env[trust] = str(certs[0])
    elif trust == "SSL_CERT_DIR":
        env[trust] = str(trusted_dir(certs[0], tmp_path / "trusted"))
    out = run_child(CHILD, kind, url, home=tmp_path, env=env).stdout.strip()
    if trust is None:
        assert out.startswith("error") and "certificate" in out.lower(), out
    else:
        assert out == "ok over tls" if kind == "chat" else out.startswith("ok") and "over tls" in out, out
