import os
import re
import select
import subprocess
import sys
import textwrap
import time

import pytest

import py_logging
import support
import tvko_native

LEVELS = ["error", "warn", "info", "debug", "trace"]

# Emits one record per level for a few targets through the module's facade,
# after init_tracing from the chosen module.
CHILD = textwrap.dedent(
    """
    import sys
    import {module} as mod
    import _tvko_testing as t
    mod.init_tracing()
    for target in ("agent::agent", "react::engine", "bus::session", "tvko_native::bus", "config::loader", "logging", "zenoh"):
        for n, level in enumerate({levels!r}, start=1):
            t.emit_log(n, target, f"rec {{target}} {{level}}")
    mod.log_test_message("hello")
    {extra}
    """
)


def run_child(home, env=None, module="tvko_native", extra=""):
    pytest.importorskip("_tvko_testing")
    proc = support.run_child(CHILD.format(module=module, levels=LEVELS, extra=extra), home=home, env=env, timeout=60)
    log = home / ".vko" / "log" / "vko.log"
    return proc, (log.read_text() if log.exists() else None)


def levels_seen(text, target):
    return [lvl for lvl in LEVELS if f"rec {target} {lvl}" in (text or "")]


@pytest.mark.parametrize(
    "env, config, expected",
    [
        ({}, None, "error"),
        ({"VKO_LOG": "debug"}, None, "debug"),
        ({"VKO_LOG": "Debug"}, None, "info"),
        ({"VKO_LOG": "bus=trace"}, None, "info"),
        ({"SPDLOG_LEVEL": "warn", "VKO_LOG": "trace"}, None, "warn"),
        ({"SPDLOG_LEVEL": "TRACE"}, None, "info"),
        ({"VKO_LOG": "trace"}, "logging:\n  level: error\n", "trace"),
        ({}, "logging:\n  level: warn\n", "warn"),
        ({}, "logging:\n  level: 5\n", "error"),
        ({}, "logging:\n  level: loud\n", "info"),
    ],
)
def test_level_resolution(tmp_path, env, config, expected):
    if config is not None:
        (tmp_path / ".vko" / "conf").mkdir(parents=True)
        (tmp_path / ".vko" / "conf" / "log.yaml").write_text(config)
    _, text = run_child(tmp_path, env)
    want = LEVELS[: LEVELS.index(expected) + 1]
    assert levels_seen(text, "agent::agent") == want


def test_targets_formats_and_console(tmp_path):
    proc, text = run_child(tmp_path, {"VKO_LOG": "debug"})
    for target in ("agent::agent", "react::engine", "bus::session", "tvko_native::bus"):
        assert levels_seen(text, target) == LEVELS[:4], target
    for target in ("config::loader", "logging", "zenoh"):
        assert levels_seen(text, target) == []
    assert "[TEST]" not in text
    first = text.splitlines()[0]
    assert re.fullmatch(
        r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] ERROR \[agent::agent\] testing_module\.cpp:1 rec agent::agent error", first
    ), first
    assert re.search(
        r"🕒 \d\d:\d\d:\d\d\.\d{3} │ ERROR │ tests/python/ext/testing_module\.cpp:1\nrec agent::agent error\n\n",
        proc.stdout,
    ), proc.stdout[:300]


def test_second_call_fails_across_both_modules(tmp_path):
    extra = "import py_logging, tvko_native\npy_logging.init_tracing()\ntvko_native.init_tracing()\nt.emit_log(1, 'agent', 'after')"
    proc, text = run_child(tmp_path, {"VKO_LOG": "info"}, module="py_logging", extra=extra)
    assert proc.stderr == "logging: failed to init logger: Logger initialization failed\n" * 2
    assert "after" in text
    assert levels_seen(text, "agent::agent") == LEVELS[:3]


def test_unparsable_config_prints_loader_line(tmp_path):
    conf = tmp_path / ".vko" / "conf"
    conf.mkdir(parents=True)
    (conf / "a.json").write_text('{"logging": {"level": "warn"}}')
    (conf / "b.toml").write_text("token = s3cr3t-value\n")
    proc, text = run_child(tmp_path)
    assert proc.stderr.startswith(f"Failed to parse config file '{conf / 'b.toml'}': TOML parse error: ")
    assert "s3cr3t" not in proc.stderr
    assert levels_seen(text, "agent::agent") == ["error", "warn"]


def test_no_log_directory_means_silence(tmp_path):
    home = tmp_path / "file-home"
    home.write_text("not a directory")
    code = "import tvko_native\ntvko_native.init_tracing()\nprint('done')"
    proc = support.run_child(code, home=home, cwd=tmp_path, env={"VKO_LOG": "trace"}, timeout=60)
    assert proc.stdout == "done\n" and proc.stderr == ""


def test_functions_return_none_and_check_arguments():
    assert py_logging.log_test_message("x") is None
    assert tvko_native.log_test_message(message="x") is None
    with pytest.raises(TypeError, match="message"):
        tvko_native.log_test_message(1)


def console_child(home, code):
    """Starts `code` logging at warn, its standard output a pipe for the test."""
    return subprocess.Popen([sys.executable, "-c", code], env=support.child_env(home, {"VKO_LOG": "warn"}), cwd=home,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def read_slowly(proc, chunk, pause, timeout=180):
    """Reads the child's standard output `chunk` bytes at a time with `pause`
    seconds between reads, until end of file; what it read."""
    out = bytearray()
    deadline = time.monotonic() + timeout
    time.sleep(0.5)  # the child fills the pipe first
    while time.monotonic() < deadline:
        data = os.read(proc.stdout.fileno(), chunk)
        if not data:
            break
        out += data
        time.sleep(pause)
    support.end_child(proc)
    return out.decode(errors="replace")


@pytest.mark.parametrize(
    "setup, lines, long_at, pause",
    [
        # as asyncio's connect_write_pipe leaves it
        ("os.set_blocking(1, False)", 1500, None, 0.002),
        # one line far longer than the pipe holds, read slowly but steadily
        ("", 51, 48, 0.04),
    ],
    ids=["non-blocking stdout", "long line to a slow pipe"],
)
def test_console_keeps_every_line_for_a_slow_reader(tmp_path, setup, lines, long_at, pause):
    pytest.importorskip("_tvko_testing")
    code = f"""
import os
import tvko_native
import _tvko_testing as t
{setup}
tvko_native.init_tracing()
for i in range({lines}):
    t.emit_log(2, "agent::agent", f"rec {{i}} " + ("x" * 300_000 if i == {long_at} else "y" * 100))
"""
    proc = console_child(tmp_path, code)
    out = read_slowly(proc, 2048, pause)
    assert proc.returncode == 0
    assert "log lines were left out" not in out
    assert [int(n) for n in re.findall(r"\nrec (\d+) ", out)] == list(range(lines))


def test_lines_a_stuck_console_never_took_are_counted_in_the_file(tmp_path):
    # Nobody reads the console until the child has exited: its exit gives up
    # on the console after a while, and the log file counts what it left.
    pytest.importorskip("_tvko_testing")
    lines = 2000
    code = f"""
import tvko_native
import _tvko_testing as t
tvko_native.init_tracing()
for i in range({lines}):
    t.emit_log(2, "agent::agent", f"rec {{i}} " + "y" * 200)
"""
    proc = console_child(tmp_path, code)
    try:
        assert proc.wait(timeout=60) == 0
        out = proc.stdout.read().decode(errors="replace")
    finally:
        support.end_child(proc)
    written = len(re.findall(r"\nrec (\d+) y+\n", "\n" + out))
    notes = support.log_lines(tmp_path, "log lines were not written to the console")
    assert len(notes) == 1, notes
    left = int(re.search(r"(\d+) log lines were not written", notes[0]).group(1))
    # The line the writer was in the middle of may be counted and partly shown.
    assert written < lines and written + left in (lines, lines + 1), (written, left)


def test_daemon_style_child_keeps_no_descriptor_of_the_console(tmp_path):
    # The child has written to its console in place and through its writer
    # thread, then forks a grandchild that points 0-2 at /dev/null and stays.
    # The reader of the console sees end of file once the child has exited.
    pytest.importorskip("_tvko_testing")
    code = """
import os, time
import tvko_native
import _tvko_testing as t
tvko_native.init_tracing()
t.emit_log(2, "agent::agent", "short")
t.emit_log(2, "agent::agent", "long " + "x" * 10_000)
pid = os.fork()
if pid == 0:
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    os.close(null)
    deadline = time.monotonic() + 120
    while not os.path.exists("release") and time.monotonic() < deadline:
        time.sleep(0.05)
    os._exit(0)
"""
    proc = console_child(tmp_path, code)
    try:
        assert proc.wait(timeout=60) == 0
        out = b""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 1)
            if ready:
                data = os.read(proc.stdout.fileno(), 65536)
                if not data:
                    break
                out += data
        else:
            pytest.fail("the console stayed open in the grandchild")
        assert b"long xxx" in out
    finally:
        (tmp_path / "release").touch()
        support.end_child(proc)


def test_lines_lost_to_a_closed_console_are_counted_in_the_file(tmp_path):
    # The reader of the console's pipe goes away; the lines logged after that
    # (short ones written in place, long ones through the writer thread) are
    # counted in a drop line in the log file.
    pytest.importorskip("_tvko_testing")
    code = """
import os, sys
import tvko_native
import _tvko_testing as t
tvko_native.init_tracing()
t.emit_log(2, "agent::agent", "before the reader left")
os.write(1, b"ready\\n")
sys.stdin.readline()
for i in range(30):
    t.emit_log(2, "agent::agent", f"rec {i} " + ("x" * 10_000 if i % 3 == 0 else "y" * 100))
"""
    proc = subprocess.Popen([sys.executable, "-c", code], env=support.child_env(tmp_path, {"VKO_LOG": "warn"}),
                            cwd=tmp_path, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out = b""
        deadline = time.monotonic() + 60
        while b"ready\n" not in out and time.monotonic() < deadline:
            if select.select([proc.stdout], [], [], 1)[0]:
                data = os.read(proc.stdout.fileno(), 65536)
                if not data:
                    break
                out += data
        assert b"ready\n" in out, out
        proc.stdout.close()
        proc.stdin.write(b"go\n")
        proc.stdin.close()
        assert proc.wait(timeout=60) == 0, proc.stderr.read()
    finally:
        support.end_child(proc)
    assert len(support.log_lines(tmp_path, "] WARN [agent::agent]")) == 31
    notes = support.log_lines(tmp_path, "log lines were not written to the console")
    assert len(notes) == 1 and "30 log lines were not written to the console: writing failed (Broken pipe)" in notes[0], notes
