import os
import sys

import pytest

# The test-only extension module is built beside the package, not installed.
_ext_dir = os.environ.get("TVKO_TEST_EXT_DIR")
if _ext_dir and _ext_dir not in sys.path:
    sys.path.insert(0, _ext_dir)

# With TVKO_NO_SKIPS=1 (the test command) a skipped test fails the run.
_no_skips = os.environ.get("TVKO_NO_SKIPS") == "1"
_skipped = []


def _has_test_module():
    return bool(_ext_dir) and os.path.isdir(_ext_dir) and any(
        n.startswith("_tvko_testing") for n in os.listdir(_ext_dir))


def pytest_configure(config):
    if _no_skips and not _has_test_module():
        pytest.exit(f"the test-only module is missing from TVKO_TEST_EXT_DIR={_ext_dir!r} "
                    "(build with scripts/build.sh --tests)", returncode=4)


def pytest_runtest_logreport(report):
    if report.skipped and not hasattr(report, "wasxfail"):
        _skipped.append(report.nodeid)


def pytest_sessionfinish(session, exitstatus):
    if _no_skips and _skipped and session.exitstatus == 0:
        session.exitstatus = 1


def pytest_terminal_summary(terminalreporter):
    if _no_skips and _skipped:
        terminalreporter.write_line(f"FAILED: {len(_skipped)} test(s) skipped, none may be: " + ", ".join(_skipped),
                                    red=True)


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
