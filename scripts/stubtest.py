"""Checks the shipped type stubs against the installed modules with mypy's
stubtest; any difference fails.

pybind11 ties every function it binds to its function record, so `inspect`
takes the "$self" of its text signature for an already bound argument and
drops it; here the signature keeps it, as a plain Python method's would.
"""
import inspect
import sys
from pathlib import Path

_fromstr = inspect._signature_fromstr  # type: ignore[attr-defined]


def _keep_self(cls, obj, s, skip_bound_arg=True):
    record = type(getattr(obj, "__self__", None)).__name__
    if s.startswith("($self") and record.startswith("pybind11_detail_function_record"):
        skip_bound_arg = False
    return _fromstr(cls, obj, s, skip_bound_arg)


inspect._signature_fromstr = _keep_self  # type: ignore[attr-defined]

from mypy.stubtest import main  # noqa: E402

if __name__ == "__main__":
    allowlist = Path(__file__).resolve().parent.parent / "stubs" / "allowlist.txt"
    sys.argv[1:] = ["--allowlist", str(allowlist), "tvko_native", "py_logging", *sys.argv[1:]]
    sys.exit(main())
