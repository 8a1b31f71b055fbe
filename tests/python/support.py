"""Helpers shared by the Python tests: agents on the scripted chat server,
free loopback ports, bounded waits on observable state, child interpreters
and checks of the module's surface."""
import asyncio
import contextlib
import os
import re
import select
import socket
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import tvko_native
from tvko_native import Agent, AgentConfig

TESTS = Path(__file__).resolve().parent
FIXTURES = TESTS.parent / "fixtures"
LOG_SETTINGS = ("SPDLOG_LEVEL", "VKO_LOG", "RUST_LOG")

# An address nothing answers on, for agents that never reach a model.
NOWHERE = "http://127.0.0.1:9/v1"


def make_agent(server=None, name="agent", **fields):
    """An agent talking to the chat server `server` (or to `base_url`); any
    other configuration field may be given by keyword."""
    config = AgentConfig(name=name, base_url=server.base_url if server else NOWHERE, api_key="sk-test-key")
    for key, value in fields.items():
        setattr(config, key, value)
    return Agent.from_config(config)


def check_shell_parameters(parameters):
    """The shell tool is offered with its one argument: the required string "command"."""
    assert parameters["type"] == "object" and parameters["required"] == ["command"]
    assert list(parameters["properties"]) == ["command"]
    assert parameters["properties"]["command"]["type"] == "string"
    assert parameters["properties"]["command"]["description"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=30.0):
    """Polls `predicate` from a plain thread until it holds or `timeout` passes."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


async def wait_until(predicate, timeout=30.0):
    """Polls `predicate` on the running loop until it holds or `timeout` passes."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.01)
    return True


async def poll_until(call, timeout=10.0):
    """Awaits `call()` until it gives something other than None or `timeout`
    passes; every value it gave, in order."""
    deadline = time.monotonic() + timeout
    values = []
    while True:
        values.append(await call())
        if values[-1] is not None or time.monotonic() > deadline:
            return values
        await asyncio.sleep(0.01)


def delivery_pending(timeout=10.0):
    """Blocks the running loop until a native completion is queued for it (the
    bridge's wake-up descriptor is readable); false if none came in `timeout`."""
    loop = asyncio.get_running_loop()
    own = loop._ssock.fileno()
    readers = [fd for fd, key in loop._selector.get_map().items() if key.data[0] is not None and fd != own]
    if not readers:
        return False
    ready, _, _ = select.select(readers, [], [], timeout)
    return bool(ready)


def child_env(home=None, env=None):
    """This interpreter's environment for a child: the package, the test-only
    module, these helpers and the fixtures importable, no log level unless
    `env` sets one, and with `home` its logs under home/.vko/log."""
    full = {k: v for k, v in os.environ.items() if k not in LOG_SETTINGS}
    paths = [os.environ.get("TVKO_TEST_EXT_DIR"), os.path.dirname(tvko_native.__file__), str(TESTS), str(FIXTURES),
             full.get("PYTHONPATH")]
    full["PYTHONPATH"] = os.pathsep.join(p for p in paths if p)
    if home is not None:
        full["HOME"] = str(home)
    full.update(env or {})
    return full


def run_child(code, *args, home=None, env=None, cwd=None, timeout=120, check=True):
    """Runs `code` (dedented) in a fresh interpreter with `child_env`, in `cwd`
    or else `home`; the finished process. With `check` it must exit with 0."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=child_env(home, env),
                          cwd=str(cwd or home or os.getcwd()), capture_output=True, text=True, timeout=timeout)
    if check:
        assert proc.returncode == 0, proc.stderr[-4000:]
    return proc



async def cancel_beside_a_forked_child(task):
    """Forks a child that holds a copy of every descriptor for 10 s, then
    cancels `task` and waits for it to end; the child's pid. For a child
    interpreter (`child_env` makes this module importable)."""
    pid = os.fork()
    if pid == 0:
        time.sleep(10)
        os._exit(0)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    return pid

def end_child(proc, timeout=30):
    """Lets a child process end: closes its stdin (when it has one and still
    runs), waits `timeout` seconds, then kills it. Its exit code, or None when
    it had to be killed."""
    if proc.stdin is not None and proc.poll() is None:
        proc.stdin.close()
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)
        return None


def alive(pid):
    """Whether `pid` runs (a zombie does not count)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:  # gone, also between the open and the read (ESRCH)
        return False
    return ")" in stat and stat[stat.rindex(")") + 2] != "Z"


def log_lines(home, containing=""):
    """The lines of the log under `home` that contain `containing`."""
    log = Path(home) / ".vko" / "log" / "vko.log"
    return [line for line in log.read_text(errors="replace").splitlines() if containing in line] if log.exists() else []


def certificates(directory):
    """A CA and a certificate it signed for 127.0.0.1, as PEM files in
    `directory`: (CA certificate, server certificate, server key)."""
    import datetime

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)

    def build(subject, issuer, public_key, signing_key, ca):
        builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(public_key)
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
                   .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
        if ca:
            builder = builder.add_extension(x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False, data_encipherment=False,
                key_agreement=False, key_cert_sign=True, crl_sign=True, encipher_only=False, decipher_only=False),
                critical=True).add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
        else:
            import ipaddress
            builder = builder.add_extension(
                x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            builder = builder.add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_public_key(signing_key.public_key()), critical=False)
        return builder.sign(signing_key, hashes.SHA256())

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "tvko test CA")])
    ca = build(ca_name, ca_name, ca_key.public_key(), ca_key, True)
    key = ec.generate_private_key(ec.SECP256R1())
    cert = build(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]), ca_name, key.public_key(), ca_key,
                 False)
    directory = Path(directory)
    paths = directory / "ca.pem", directory / "server.pem", directory / "server.key"
    paths[0].write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    paths[1].write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    paths[2].write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                           serialization.NoEncryption()))
    return paths


# ---- the module's surface -------------------------------------------------------


def methods(cls, signatures):
    """Rows for `check_surface`: {name: text signature} of `cls`'s methods,
    class and static methods taken from the class body."""
    rows = []
    for name, sig in signatures.items():
        raw = cls.__dict__.get(name, getattr(cls, name))
        rows.append((raw.__func__ if isinstance(raw, (classmethod, staticmethod)) else raw, sig, None))
    return rows


def check_surface(rows):
    """Each row (object, text signature, docstring): the object shows that
    text signature, and the docstring when the row gives one ("" stands for
    nothing beyond the signature). Every mismatch is reported at once."""
    bad = []
    for obj, sig, doc in rows:
        name = getattr(obj, "__qualname__", repr(obj))
        if obj.__text_signature__ != sig:
            bad.append(f"{name}: signature {obj.__text_signature__!r}, not {sig!r}")
        if doc == "" and obj.__doc__:
            bad.append(f"{name}: docstring {obj.__doc__!r}")
        elif doc and obj.__doc__ != doc:
            bad.append(f"{name}: docstring {obj.__doc__!r}, not {doc!r}")
    assert not bad, "\n".join(bad)


def check_final(*classes, constructible=False):
    """Each class refuses subclasses and, unless `constructible`, instances
    made without arguments."""
    import pytest

    for cls in classes:
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        if not constructible:
            with pytest.raises(TypeError):
                cls()


def check_exported(*names):
    """The names are in the module's __all__ in this order, each an attribute
    of the module that says it comes from it."""
    everything = list(tvko_native.__all__)
    assert all(n in everything for n in names), [n for n in names if n not in everything]
    assert sorted(names, key=everything.index) == list(names), names
    for name in names:
        obj = getattr(tvko_native, name)
        assert getattr(obj, "__module__", "tvko_native") == "tvko_native", name


def pool_threads():
    """Threads of the runtime's blocking pool."""
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                count += f.read().strip() == "tvko-blocking"
        except OSError:
            pass  # ended meanwhile
    return count


def stated_thread_ceiling():
    """The most threads the module starts at once, as RESOURCES.md states it."""
    text = (Path(__file__).resolve().parents[2] / "RESOURCES.md").read_text()
    return int(re.search(r"^Thread ceiling: (\d+)", text, re.M).group(1))


@contextlib.contextmanager
def chat_server_process(*args):
    """The scripted chat server in a process of its own (see chat_server's
    main); its base URL. Ends it on the way out."""
    proc = subprocess.Popen([sys.executable, "-m", "chat_server", *args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=child_env())
    try:
        yield proc.stdout.readline().strip()
    finally:
        end_child(proc)


# A neighbour whose threads spin and sleep in turn: every core busy in short
# bursts, so the runtime's threads are preempted at any point (what exposes
# races between a cancel and the work it stops). Hashing a large buffer
# lets go of the interpreter lock, so its threads spin in parallel. It ends
# when its input closes, or after `lifetime` seconds at the latest.
NEIGHBOUR = r"""
import hashlib, select, sys, threading, time

threads, lifetime = int(sys.argv[1]), float(sys.argv[2])
data = b"x" * 65536

def spin():
    while True:
        hashlib.sha256(data).digest()
        time.sleep(0.0005)

for _ in range(threads):
    threading.Thread(target=spin, daemon=True).start()
print("ready", flush=True)
select.select([sys.stdin], [], [], lifetime)
"""


@contextlib.contextmanager
def busy_neighbour(threads=600, lifetime=600):
    """A process of `threads` threads that spin and sleep, for as long as the
    block runs."""
    proc = subprocess.Popen([sys.executable, "-c", NEIGHBOUR, str(threads), str(lifetime)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        yield proc
    finally:
        end_child(proc)


def _live(marker, parent=None):
    """Live processes (whose parent is `parent`, when given) whose command line holds `marker`."""
    out = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        # The status line is read first, and the command line only of a live
        # process (and a child of `parent`, when given): reading a process's
        # command line waits for the lock of its memory
        # map, which a process busy with its memory holds or queues for
        # seconds at a time (on a busy machine a scan of every command line
        # outlasted any budget), while its status line is read without it.
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] == "Z" or (parent is not None and int(fields[1]) != parent):
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if marker in cmdline:
            out.append(int(entry.name))
    return out


def live_children(pid, marker):
    """Live processes whose parent is `pid` and whose command line holds `marker`."""
    return _live(marker, parent=pid)


def live_marked(marker):
    """Live processes, anywhere on the machine, whose command line holds `marker`."""
    return _live(marker)


def reap_children_as(how):
    """Who reaps this program's children: "ignored" (SIGCHLD ignored: the
    system, at once), "reaper" (a thread of the program that reaps every
    child, as process managers do) or "default". Returns the call that stops
    the reaper thread."""
    import signal
    import threading
    if how == "ignored":
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    stop = threading.Event()

    def reap_every_child():
        while not stop.is_set():
            try:
                os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                pass
            time.sleep(0.001)

    reaper = threading.Thread(target=reap_every_child)
    if how == "reaper":
        reaper.start()

    def stop_reaping():
        stop.set()
        if reaper.is_alive():
            reaper.join()
    return stop_reaping
