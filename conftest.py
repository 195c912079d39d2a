"""Suite-wide fixtures. The repository root (the package tree with its built modules) is the
import path: pytest puts this file's folder on sys.path."""
import gc
import os
import subprocess
import sys
import tracemalloc
import types

import pytest


# Live blocks are counted by pymalloc. Under PYTHONMALLOC=malloc (the sanitizer run) pymalloc
# counts none and only reference counts are checked. VX_LEAK_TRACE=1 counts them with tracemalloc
# instead, under any allocator, and names where the blocks left behind were allocated (slow, and
# it also sees the caches of other extensions, such as numpy's, fill up).
_TRACE = os.environ.get("VX_LEAK_TRACE") == "1"
_PYMALLOC = sys.getallocatedblocks() > 0
_FRAMES = 4  # frames kept per traced block
# numpy traces its data buffers in a domain of its own (pymalloc counts none of them), and the
# snapshots themselves are no blocks of the code under test.
_TRACES = [tracemalloc.DomainFilter(True, 0), tracemalloc.Filter(False, tracemalloc.__file__)]


class _Blocks:
    """Counts the interpreter's live memory blocks, after a full collection."""

    def __enter__(self):
        self._started = _TRACE and not tracemalloc.is_tracing()
        if self._started:
            tracemalloc.start(_FRAMES)
        self._snapshots = []
        return self

    def __exit__(self, *exc):
        self._snapshots = []
        if self._started:
            tracemalloc.stop()

    def count(self):
        gc.collect()
        if _TRACE:
            snapshot = tracemalloc.take_snapshot().filter_traces(_TRACES)
            self._snapshots = self._snapshots[-1:] + [snapshot]
            return len(snapshot.traces)
        return sys.getallocatedblocks() if _PYMALLOC else 0

    def growth(self):
        """Where the blocks of the last round were allocated (traced counts only)."""
        if len(self._snapshots) < 2:
            return ""
        stats = self._snapshots[1].compare_to(self._snapshots[0], "traceback")[:3]
        return "".join(f"\n  {s.count_diff:+d} blocks at " + " <- ".join(
            f"{f.filename}:{f.lineno}" for f in reversed(s.traceback)) for s in stats)


def _watched(fn, args, kwargs, watch):
    """The objects whose reference counts a call may not change: the callable (and what a bound
    method binds), the arguments, the items of argument lists, tuples and dicts, and `watch`
    (which also gets the result that the callee hands out again, see _kept_result)."""
    objects = [fn]
    if isinstance(fn, types.MethodType):
        objects += [fn.__self__, fn.__func__]
    for value in list(args) + list(kwargs.values()):
        objects.append(value)
        if type(value) in (list, tuple):
            objects += value
        elif type(value) is dict:
            for k, v in value.items():
                objects += [k, v]
    objects += list(watch)
    unique = {}
    for o in objects:
        unique.setdefault(id(o), o)
    return list(unique.values())


def _kept_result(fn, args, kwargs):
    """The result when two calls return the same object (a value that the callee keeps and hands
    out again), whose count a reference left on it moves; else nothing."""
    try:
        first = fn(*args, **kwargs)
        second = fn(*args, **kwargs)
    except Exception:
        return []
    return [first] if first is second else []


def assert_no_leak(fn, *args, warmup=200, repeat=2000, slack=20, watch=(), rounds=3, **kwargs):
    """Calls fn(*args, **kwargs) many times after a warm-up and fails when the interpreter's
    count of live blocks grows with the number of calls, or when the reference count of an
    object involved (see _watched) moves: up for a missing decrement or a reference kept, down
    for an extra decrement. An exception raised by fn counts as a normal outcome, so error
    paths are checked the same way. For a scenario, pass a function of no arguments and the
    objects it works on as `watch`.

    A round that grows is run again, up to `rounds` rounds in all, and the check fails only when
    every one grew: memos and the caches of the interpreter and of other extensions that fill up
    for a while stop growing, a leak grows in each round."""
    outcome = []

    def run(n):
        for _ in range(n):
            try:
                fn(*args, **kwargs)
            except Exception as e:
                outcome[:] = [type(e).__name__]
            else:
                outcome[:] = ["a result"]

    with _Blocks() as blocks:
        run(warmup)
        objects = _watched(fn, args, kwargs, list(watch) + _kept_result(fn, args, kwargs))
        for round_number in range(1, rounds + 1):
            before = blocks.count()
            refs_before = [sys.getrefcount(o) for o in objects]
            run(repeat)
            after = blocks.count()
            refs_after = [sys.getrefcount(o) for o in objects]
            grown = after - before
            moved = [(b - a, o) for o, a, b in zip(objects, refs_before, refs_after) if abs(b - a) > slack]
            if grown <= slack and not moved:
                return
            if round_number == rounds:
                growth = blocks.growth()
    what = f"{repeat} calls of {fn!r} (ending in {outcome[0] if outcome else 'nothing'})"
    assert grown <= slack, f"{grown} blocks left after {what}" + growth
    assert not moved, "; ".join(f"{d:+d} references to {_short(o)}" for d, o in moved) + f" after {what}"


def _short(o):
    try:
        text = repr(o)
    except Exception:
        text = object.__repr__(o)
    return text if len(text) <= 80 else text[:77] + "..."


@pytest.fixture
def leakcheck():
    return assert_no_leak


@pytest.fixture(autouse=True)
def _fresh_log_records():
    """Log records keep texts and tracebacks: start every test with none, so that records
    neither leak between tests nor look like leaks to the leak checks."""
    logger = sys.modules.get("voxtrel.utils.logger")
    if logger is not None:
        logger.clear_all_records()
    yield
    logger = sys.modules.get("voxtrel.utils.logger")
    if logger is not None:
        logger.clear_all_records()


@pytest.fixture(scope="session")
def sample_bundle(tmp_path_factory):
    """Path (a text) of the small synthetic data bundle that tools/make_bundle.py writes (its
    entries and special cases are listed in tools/README.md), made once per session. Shared by
    every test: copy it before changing anything in it."""
    out = tmp_path_factory.mktemp("sample") / "bundle"
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools", "make_bundle.py")
    subprocess.run([sys.executable, script, str(out)], check=True)
    return str(out)


@pytest.fixture(scope="session")
def bcolz_writer():
    """The independent bcolz writer of tools/ (a module), for tests that make entries of their own."""
    tools = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools")
    if tools not in sys.path:
        sys.path.insert(0, tools)
    import bcolz_writer as writer
    return writer


@pytest.fixture
def api_as_imported():
    """The strategy API as its module's import left it, after the test: a run's plug-in adds
    its calls to it for the whole process."""
    from voxtrel.api import core_calls
    names, namespace = list(core_calls.__all__), dict(vars(core_calls))
    yield
    core_calls.__all__[:] = names
    for name in set(vars(core_calls)) - set(namespace):
        delattr(core_calls, name)
