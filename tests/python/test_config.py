import os
import threading

import pytest

import tvko_native
from tvko_native import ConfigLoader
from support import check_surface, methods, run_child


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return str(path)


def test_registered_first_with_text_signatures():
    assert tvko_native.__all__[0] == "ConfigLoader"
    assert ConfigLoader.__module__ == "tvko_native"
    assert ConfigLoader.__text_signature__ == "(strategy=None)"
    expected = {
        "discover": "($self)",
        "add_file": "($self, path)",
        "add_directory": "($self, path)",
        "add_inline": "($self, value)",
        "reset": "($self)",
        "load_sync": "($self)",
        "reload_sync": "($self)",
    }
    check_surface([(fn, sig, "") for fn, sig, _ in methods(ConfigLoader, expected)])


@pytest.mark.parametrize(
    "strategy, expected",
    [
        (None, {"x": {"a": 1, "b": 2, "l": [2]}}),
        ("override", {"x": {"a": 1, "b": 2, "l": [2]}}),
        ("Deep_Merge", {"x": {"a": 1, "b": 2, "l": [2]}}),
        ("DEEPMERGE", {"x": {"a": 1, "b": 2, "l": [2]}}),
        ("accumulate", {"x": {"a": 1, "b": 2, "l": [1, 2]}}),
        ("First", {"x": {"a": 1, "l": [1]}}),
    ],
)
def test_strategies_over_files_and_directory(home, tmp_path, strategy, expected):
    a = write(tmp_path / "a.json", '{"x": {"a": 1, "l": [1]}}')
    b = write(tmp_path / "b.yaml", "x:\n  b: 2\n  l: [2]\n")
    write(tmp_path / "both" / "a.json", '{"x": {"a": 1, "l": [1]}}')
    write(tmp_path / "both" / "b.toml", "[x]\nb = 2\nl = [2]\n")
    loader = ConfigLoader(strategy) if strategy is not None else ConfigLoader()
    loader.add_file(a)
    loader.add_file(b)
    assert loader.load_sync() == expected
    directory = ConfigLoader(strategy=strategy)
    directory.add_directory(str(tmp_path / "both"))
    assert directory.load_sync() == {"x": {"a": 1, "b": 2, "l": [2]}}


def test_strategy_errors():
    with pytest.raises(ValueError) as err:
        ConfigLoader("Bogus")
    assert str(err.value) == (
        "Unsupported merge strategy 'bogus'. Use one of: override, deep_merge, first, accumulate"
    )
    with pytest.raises(TypeError, match="strategy"):
        ConfigLoader(3)


def test_empty_loader_returns_empty_dict():
    assert ConfigLoader().load_sync() == {}


def test_cache_until_sources_change(home, tmp_path):
    path = tmp_path / "c.json"
    write(path, '{"v": 1}')
    loader = ConfigLoader()
    loader.add_file(str(path))
    assert loader.load_sync() == {"v": 1}
    path.write_text('{"v": 2}')
    assert loader.load_sync() == {"v": 1}  # cached: not read again
    loader.reset()
    assert loader.load_sync() == {"v": 2}
    path.write_text('{"v": 3}')
    assert loader.reload_sync() == {"v": 3}
    path.write_text('{"v": 4}')
    loader.add_inline({"w": 1})
    assert loader.load_sync() == {"v": 4, "w": 1}
    path.write_text('{"v": 5}')
    loader.add_directory(str(tmp_path / "c.json"))  # a file path is accepted, fails at load
    assert loader.load_sync() == {"v": 5, "w": 1}
    path.write_text('{"v": 6}')
    loader.discover()
    assert loader.load_sync() == {"v": 6, "w": 1}


def test_missing_sources(home, tmp_path):
    loader = ConfigLoader()
    loader.add_file(str(tmp_path / "missing.json"))  # no check here
    with pytest.raises(RuntimeError) as err:
        loader.load_sync()
    assert type(err.value) is RuntimeError
    assert str(err.value) == "Load error: 所有配置源均加载失败"
    with pytest.raises(RuntimeError) as err:
        loader.reload_sync()
    (tmp_path / "real").mkdir()
    with pytest.raises(RuntimeError, match="Config file not found"):
        loader.add_directory(str(tmp_path / "real") + "\0ignored")
    missing = str(tmp_path / "nowhere")
    with pytest.raises(RuntimeError) as err:
        loader.add_directory(missing)
    assert str(err.value) == f"Config file not found: {missing}"


def test_add_inline_conversion_errors_leave_sources(home):
    loader = ConfigLoader()
    with pytest.raises(ValueError):
        loader.add_inline({"a": {1, 2}})
    with pytest.raises(TypeError):
        loader.add_inline({1: "x"})
    with pytest.raises(OverflowError):
        loader.add_inline(2**64)
    assert loader.load_sync() == {}
    loader.add_inline([1, (2, None)])
    assert loader.load_sync() == [1, [2, None]]


def test_argument_types(home):
    loader = ConfigLoader()
    for method in (loader.add_file, loader.add_directory):
        with pytest.raises(TypeError, match="path"):
            method(5)

    class Path(str):
        pass

    # A str subclass is a path like any other: relative to the working directory.
    write(home.parent / "work" / "x.json", '{"from": "x"}')
    assert loader.add_file(Path("x.json")) is None
    assert loader.load_sync() == {"from": "x"}


def test_values_and_key_order(home, tmp_path):
    f = write(tmp_path / "v.yaml", "b: 1\na: [true, null, 2.5, 18446744073709551615]\n")
    loader = ConfigLoader()
    loader.add_file(f)
    value = loader.load_sync()
    assert value == {"a": [True, None, 2.5, 18446744073709551615], "b": 1}
    assert list(value) == ["a", "b"]


def test_discover_standard_directories(home, tmp_path):
    write(home / ".vko" / "conf" / "a.toml", "name = 'home'\nl = [1]\n")
    write(home / ".config" / "vko" / "conf" / "b.json", '{"name": "xdg", "l": [2]}')
    write(tmp_path / "work" / "vko" / "conf" / "c.yml", "l: [3]\nlocal: true\n")
    loader = ConfigLoader("accumulate")
    loader.discover()
    value = loader.load_sync()
    assert value["name"] == "xdg" and value["local"] is True
    assert value["l"][-3:] == [1, 2, 3]
    loader.discover()
    assert len(loader.load_sync()["l"]) == 2 * len(value["l"])


def test_first_with_empty_discovered_directory(home):
    (home / ".vko" / "conf").mkdir(parents=True)
    loader = ConfigLoader("first")
    loader.discover()
    loader.add_inline({"hidden": True})
    assert loader.load_sync() == {}


def test_broken_file_reports_position_without_content(home, tmp_path, capfd):
    good = write(tmp_path / "good.json", '{"ok": 1}')
    bad = write(tmp_path / "bad.toml", 'password = hunter2-secret\n')
    two = write(tmp_path / "two.yaml", "a: 1\n---\nb: 2\n")
    loader = ConfigLoader()
    for path in (bad, two, good):
        loader.add_file(path)
    assert loader.load_sync() == {"ok": 1}
    err = capfd.readouterr().err
    lines = err.splitlines()
    assert lines[0].startswith(f"Failed to parse config file '{bad}': TOML parse error: ")
    assert " at line 1 column " in lines[0]
    assert lines[1].startswith(f"Failed to parse config file '{two}': YAML parse error: ")
    assert "hunter2" not in err and "secret" not in err


def test_concurrent_use_from_threads(home, tmp_path):
    loader = ConfigLoader("accumulate")
    errors = []

    def work(i):
        try:
            for _ in range(50):
                loader.add_inline({"l": [i]})
                loader.load_sync()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not errors
    assert sorted(loader.load_sync()["l"]) == sorted(i for i in range(4) for _ in range(50))


def test_failed_stderr_write_poisons_the_loader(tmp_path):
    # With standard error closed, reporting a broken file fails unrecoverably;
    # the loader refuses every later call.
    bad = write(tmp_path / "bad.json", "{")
    code = f"""
import os, tvko_native
loader = tvko_native.ConfigLoader()
loader.add_file({bad!r})
os.close(2)
try:
    loader.load_sync()
except BaseException as exc:
    print(type(exc).__name__)
for call in (loader.reset, loader.load_sync, lambda: loader.add_inline(1)):
    try:
        call()
    except RuntimeError as exc:
        print(exc)
other = tvko_native.ConfigLoader()
print(other.load_sync())
"""
    proc = run_child(code, timeout=60, check=False)
    assert proc.stdout.splitlines() == ["PanicException"] + ["ConfigLoader lock poisoned"] * 3 + ["{}"]


def alias_bomb():
    lines = ["a0: &a0 [x, x, x, x, x, x, x, x, x]"]
    for i in range(1, 10):
        lines.append(f"a{i}: &a{i} [" + ", ".join([f"*a{i - 1}"] * 9) + "]")
    return "\n".join(lines) + "\n"


HOSTILE = [
    ("dotted.toml", "a" + ".a" * 30000 + " = 1\n", "TOML parse error: recursion limit exceeded"),
    ("header.toml", "[a" + ".a" * 30000 + "]\n", "TOML parse error: recursion limit exceeded"),
    ("comma.yaml", ",", "YAML parse error: "),
    ("comma_a.yaml", ", a", "YAML parse error: "),
    ("tag_comma.yaml", "! ,", "YAML parse error: "),
    ("bomb.yaml", alias_bomb(), "YAML parse error: repetition limit exceeded"),
    ("huge_int.yaml", "a: " + "9" * 100000 + "\n", "YAML parse error: number out of range"),
    ("nul.yaml", 'a: "x\\0y"\n', "YAML parse error: NUL character in a scalar"),
    ("nul_key.yaml", '"k\\x00": 1\n', "YAML parse error: NUL character in a scalar"),
]

LOAD_ONE = """
import sys, tvko_native
loader = tvko_native.ConfigLoader()
loader.add_file(sys.argv[1])
try:
    print(loader.load_sync())
except RuntimeError as exc:
    print(exc)
"""


@pytest.mark.parametrize("name, text, reason", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_file_ends_with_parse_error(tmp_path, name, text, reason):
    path = write(tmp_path / name, text)
    proc = run_child(LOAD_ONE, path, timeout=30, check=False)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout == "Load error: 所有配置源均加载失败\n"
    assert proc.stderr.startswith(f"Failed to parse config file '{path}': {reason}")


def test_init_tracing_survives_hostile_files_in_working_directory(tmp_path):
    # init_tracing reads ./vko/conf without being told to.
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    for name, text, _ in HOSTILE:
        write(work / "vko" / "conf" / name, text)
    write(work / "vko" / "conf" / "z.yaml", "logging: {level: warn}\n")
    code = "import tvko_native; tvko_native.init_tracing(); print('done')"
    proc = run_child(code, home=home, cwd=work, timeout=60, check=False)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.endswith("done\n")
    assert proc.stderr.count("Failed to parse config file ") == len(HOSTILE)


def test_special_files_are_refused_not_read(tmp_path):
    fifo = tmp_path / "pipe.json"
    os.mkfifo(fifo)
    (tmp_path / "link.toml").symlink_to(fifo)
    (tmp_path / "zero.yaml").symlink_to("/dev/zero")
    for path in (str(fifo), str(tmp_path / "link.toml"), str(tmp_path / "zero.yaml")):
        proc = run_child(LOAD_ONE, path, timeout=30, check=False)
        assert proc.stdout == "Load error: 所有配置源均加载失败\n", path
        assert proc.stderr == f"Failed to read config file '{path}': not a regular file\n"


def test_load_runs_without_the_interpreter_lock(tmp_path):
    # A thread keeps counting while another thread loads a large file.
    big = write(tmp_path / "big.json", "[" + ",".join(['{"k": "' + "v" * 64 + '"}'] * 200000) + "]")
    code = """
import sys, threading, time, tvko_native
loader = tvko_native.ConfigLoader()
loader.add_file(sys.argv[1])
ticks, done = [0], threading.Event()
def count():
    while not done.is_set():
        ticks[0] += 1
        time.sleep(0)
sys.setswitchinterval(5.0)  # the GIL is handed over only when released
t = threading.Thread(target=count)
t.start()
before = ticks[0]
loader.load_sync()
during = ticks[0] - before
done.set()
t.join()
print(during)
"""
    proc = run_child(code, big, timeout=60, check=False)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert int(proc.stdout) > 0


def test_reentrant_call_from_finaliser_fails_instead_of_deadlocking(tmp_path):
    code = """
import gc, tvko_native
loader = tvko_native.ConfigLoader()
loader.add_inline({"a": [{"b": 1}] * 1000})
seen = []
class Cycle:
    def __del__(self):
        try:
            loader.add_inline({"late": 1})
            seen.append("added")
        except RuntimeError as exc:
            seen.append(str(exc))
def garbage():
    c = Cycle()
    c.self = c
# The collection falls inside the conversion of the loaded value.
gc.collect()
garbage()
gc.set_threshold(200)
value = loader.load_sync()
gc.collect()
print(len(value["a"]), seen)
"""
    proc = run_child(code, timeout=30, check=False)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "1000 ['ConfigLoader is already in use on this thread']"


def test_paths_with_nul_are_refused(home, tmp_path):
    write(tmp_path / "real.json", '{"a": 1}')
    (tmp_path / "d").mkdir()
    loader = ConfigLoader()
    with pytest.raises(RuntimeError, match="^Config file not found: "):
        loader.add_directory(str(tmp_path / "d") + "\0x")
    loader.add_file(str(tmp_path / "real.json") + "\0.txt")
    with pytest.raises(RuntimeError, match="所有配置源均加载失败"):
        loader.load_sync()
