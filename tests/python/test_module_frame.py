import inspect
import os
import pydoc
import subprocess
import sys
import textwrap

import py_logging
import pytest
import tvko_native
from tvko_native import AgentPlugin, HookContext, HookRegistry, PluginRegistry
from support import run_child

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


def test_methods_take_self_first_through_the_class_and_keywords_after():
    ctx = HookContext("a")
    HookContext.set(ctx, key="k", value="v")
    assert HookContext.get(ctx, "k") == "v"
    assert ctx.get(key="k") == "v"
    ctx.set("k", value="w")
    assert vars(HookContext)["get"].__get__(ctx)("k") == "w"


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: HookContext.get(), "unbound method HookContext.get() needs an argument"),
        (lambda: HookContext.get(key="k"), "unbound method HookContext.get() needs an argument"),
        (lambda: HookContext.get(1, "k"), "'int' object cannot be converted to 'HookContext'"),
        (lambda: HookContext.get(HookRegistry(), "k"),
         "'tvko_native.HookRegistry' object cannot be converted to 'HookContext'"),
        (lambda: vars(HookContext)["get"].__get__(None, HookContext)(None, "k"),
         "'NoneType' object cannot be converted to 'HookContext'"),
        (lambda: vars(HookContext)["get"].__get__("x")("k"), "'str' object cannot be converted to 'HookContext'"),
        (lambda: HookContext.get(HookContext.__new__(HookContext), "k"),
         "'tvko_native.HookContext' object was made without its constructor"),
        (lambda: HookContext.get(HookContext("a")), "HookContext.get() missing 1 required positional argument: 'key'"),
        (lambda: HookContext("a").get("k", "v"), "HookContext.get() takes 1 positional argument but 2 were given"),
        (lambda: HookContext("a").get("k", key="k"), "HookContext.get() got multiple values for argument 'key'"),
        (lambda: HookContext("a").get(self=1), "HookContext.get() got an unexpected keyword argument 'self'"),
        (lambda: HookContext("a").get(1), "argument 'key': 'int' object is not an instance of 'str'"),
    ],
)
def test_method_call_errors(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


@pytest.mark.parametrize(
    "method, signature",
    [
        (HookContext.set, "(self, /, key, value)"),
        (HookContext("a").set, "(key, value)"),
        (PluginRegistry.list_plugins, "(self, /)"),
        (PluginRegistry().list_plugins, "()"),
        (AgentPlugin("p").get_name, "()"),
    ],
)
def test_method_signatures_drop_self_once_bound(method, signature):
    assert str(inspect.signature(method)) == signature


def test_methods_read_like_builtin_methods():
    for method in (HookContext.set, HookContext("a").set):
        assert (method.__name__, method.__qualname__) == ("set", "HookContext.set")
        assert method.__text_signature__ == "($self, key, value)"
        assert method.__doc__ is None
    assert "\n |  set(self, /, key, value)\n" in pydoc.render_doc(HookContext, renderer=pydoc.plaintext)

    class Plugin(AgentPlugin):
        def get_name(self):
            return "sub:" + super().get_name()

    plugin = Plugin("p")
    assert plugin.get_name() == "sub:p"
    assert AgentPlugin.get_name(plugin) == "p"
    assert repr(HookContext("a").get).startswith("<bound method HookContext.get of <tvko_native.HookContext")


# Classes Python code may construct; every other class has no constructor.
CONSTRUCTIBLE = {
    "AgentConfig", "BusConfig", "ConfigLoader", "HookEvent", "HookDecision", "HookContext", "HookRegistry",
    "LlmUsage", "TokenUsage", "PromptTokensDetails", "TokenBudgetReport", "AgentPlugin", "PluginRegistry",
    "PythonTool",
}

# Made with __new__ and then used through every method and property: each use
# raises a Python exception; the process never dies. Run apart, since a
# failure here is a crash.
SWEEP = textwrap.dedent(
    """
    import asyncio, inspect, sys, tvko_native

    CONSTRUCTIBLE = set(sys.argv[1].split(","))

    def note(*parts):
        print(*parts, flush=True)

    def expect_raise(what, f):
        try:
            result = f()
        except BaseException as e:
            return type(e).__name__
        if inspect.isawaitable(result):
            try:
                asyncio.run(asyncio.wait_for(result, 5))
            except BaseException as e:
                return type(e).__name__
        note("RETURNED", what)
        return None

    bad = []
    classes = [getattr(tvko_native, n) for n in tvko_native.__all__ if isinstance(getattr(tvko_native, n), type)]
    for cls in classes:
        name = cls.__name__
        try:
            bare = cls.__new__(cls)
        except TypeError:
            if name in CONSTRUCTIBLE:
                bad.append(f"{name}.__new__ refused")
            try:
                cls()
                bad.append(f"{name}() made an instance")
            except TypeError:
                pass
            continue
        if name not in CONSTRUCTIBLE:
            bad.append(f"{name}.__new__ made an instance")
        for attr in sorted(vars(cls)):
            if attr.startswith("__") and attr not in ("__str__", "__repr__", "__eq__", "__hash__", "__aiter__", "__anext__"):
                continue
            member = vars(cls)[attr]
            note("try", name, attr)
            if isinstance(member, property):
                if expect_raise(f"{name}.{attr} get", lambda: getattr(bare, attr)) is None:
                    bad.append(f"{name}.{attr} get")
                if member.fset is not None:
                    for value in ("x", 1, None):
                        if expect_raise(f"{name}.{attr} set", lambda: setattr(bare, attr, value)) is None:
                            bad.append(f"{name}.{attr} set {value!r}")
                continue
            if isinstance(member, staticmethod) or not callable(getattr(bare, attr, None)):
                continue
            for n in range(4):
                args = ("x",) * n
                if expect_raise(f"{name}.{attr}{args}", lambda: getattr(bare, attr)(*args)) is None:
                    bad.append(f"{name}.{attr}{args}")
        note("pass", name)
    # handed to a method that takes such an instance
    registry = tvko_native.PluginRegistry()
    plugin = tvko_native.AgentPlugin.__new__(tvko_native.AgentPlugin)
    if expect_raise("register", lambda: registry.register(plugin)) is None:
        bad.append("PluginRegistry.register took a bare plugin")

    class Sub(tvko_native.AgentPlugin):
        def __new__(cls, *args):
            return super().__new__(cls)

        def __init__(self, *args):
            pass

    if expect_raise("Sub.get_name", lambda: Sub("p").get_name()) is None:
        bad.append("a subclass without the base constructor answered")
    note("BAD", bad)
    """
)


def test_instances_made_by_new_are_refused_or_unusable():
    out = run_child(SWEEP, ",".join(sorted(CONSTRUCTIBLE)), timeout=120, check=False)
    last = out.stdout.strip().splitlines()[-1:] or [""]
    assert out.returncode == 0, f"died after {last[0]!r}: {out.stderr[-2000:]}"
    assert last[0] == "BAD []", out.stdout[-3000:]
