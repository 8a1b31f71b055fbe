import os
import subprocess
import sys
import textwrap

import py_logging
import tvko_native

CLASSES_SO_FAR = [name for name in tvko_native.__all__ if name not in ("init_tracing", "log_test_message")]


def test_all_lists_classes_then_functions():
    assert tvko_native.__all__[-2:] == ["init_tracing", "log_test_message"]
    for name in tvko_native.__all__:
        assert hasattr(tvko_native, name)
    assert not hasattr(tvko_native, "StreamIterator")
    assert not hasattr(tvko_native, "py_logging")
    assert py_logging.__all__ == ["init_tracing", "log_test_message"]


def test_functions_signatures_and_owners():
    for module in (tvko_native, py_logging):
        assert module.init_tracing.__module__ == module.__name__
        assert module.init_tracing.__text_signature__ == "()"
        assert module.log_test_message.__text_signature__ == "(message)"
        assert module.init_tracing.__doc__ is None
        assert module.log_test_message.__doc__ is None
    assert tvko_native.init_tracing is not py_logging.init_tracing


def test_reimport_shares_class_objects():
    before = {name: getattr(tvko_native, name) for name in CLASSES_SO_FAR}
    del sys.modules["tvko_native"]
    import tvko_native as again

    assert again is not tvko_native
    for name, cls in before.items():
        assert getattr(again, name) is cls
    sys.modules["tvko_native"] = tvko_native


def test_import_touches_nothing(tmp_path):
    # No home, no config, no environment: import stays silent and starts no thread.
    code = textwrap.dedent(
        """
        import threading, tvko_native, py_logging
        assert threading.active_count() == 1
        print("ok")
        """
    )
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path / "missing")}
    if "PYTHONPATH" in os.environ:  # a build tree instead of the installed module
        env["PYTHONPATH"] = os.environ["PYTHONPATH"]
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok\n"
    assert out.stderr == ""
    assert list(tmp_path.iterdir()) == []
