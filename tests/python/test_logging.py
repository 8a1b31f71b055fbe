import re
import textwrap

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
