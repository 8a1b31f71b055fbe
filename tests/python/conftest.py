import os
import sys

import pytest

# The test-only extension module is built beside the package, not installed.
_ext_dir = os.environ.get("TVKO_TEST_EXT_DIR")
if _ext_dir and _ext_dir not in sys.path:
    sys.path.insert(0, _ext_dir)

# Servers and peers shared by the tests (the scripted chat-completions server).
_fixtures = os.path.join(os.path.dirname(__file__), "..", "fixtures")
if _fixtures not in sys.path:
    sys.path.insert(0, os.path.abspath(_fixtures))


@pytest.fixture
def chat():
    from chat_server import ChatServer

    server = ChatServer()
    yield server
    server.close()


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A fresh home and working directory for each test."""
    home = tmp_path / "home"
    work = tmp_path / "work"
    home.mkdir()
    work.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)
    return home
