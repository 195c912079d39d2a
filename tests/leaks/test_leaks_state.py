"""No reference or memory is left behind by the state round trips and the record text form:
watch-list members of mixed types saved and restored, refused states, stores that remove
left-over temporary files or write through a link, refused keys, text forms over pairs of any
shape, and the core-objects state of a member that drops its pairs. Each case first checks
that it ends the way it is meant to, so that an error case really runs its error path."""
import datetime
import gc
import os
import types

import pytest

from voxtrel.core import watch_list
from voxtrel.environment import Environment
from voxtrel.execution_context import ExecutionContext
from voxtrel.model import instrument
from voxtrel.utils import file_state_store, state_keeper

from leak_cases import CASE_FIELDS, case, check


@pytest.fixture(autouse=True)
def quiet_logs(monkeypatch):
    # records kept by the loggers would look like leaks
    for module, name in [(watch_list, "user_system_log"), (state_keeper, "system_log")]:
        monkeypatch.setattr(module, name, types.SimpleNamespace(warn=lambda *args: None))


# ---------------------------------------------------------------------------
# instrument text form and dates

class Pairs:
    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


def record_over(items):
    class Record(instrument.Instrument):
        @property
        def __dict__(self):
            return Pairs(items)

    return Record.__new__(Record)


class Text(str):
    def split(self, sep):
        return ["2016", "05", "03"]


INSTRUMENT = [
    case(repr, record_over([["a", 1], ("b", "x")]), id="repr-list-pairs"),
    case(repr, record_over([("a",)]), raises=ValueError, id="repr-short-pair"),
    case(repr, record_over([("a", 1, 2)]), raises=ValueError, id="repr-long-pair"),
    case(repr, record_over([5]), raises=TypeError, id="repr-not-a-pair"),
    case(repr, record_over(5), raises=TypeError, id="repr-items-not-iterable"),
    case(instrument.Instrument._fix_date, Text("2016-05-03"), None, id="fix-date-own-split"),
]


@pytest.mark.parametrize(CASE_FIELDS, INSTRUMENT)
def test_instrument(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)


# ---------------------------------------------------------------------------
# watch list state

@pytest.fixture
def wl():
    previous = Environment._env
    phases = list(ExecutionContext._stack)
    config = types.SimpleNamespace(base=types.SimpleNamespace(
        start_date=datetime.date(2017, 1, 3), end_date=datetime.date(2017, 1, 10), frequency="1d",
        accounts={"STOCK": 1000000}, benchmark="000300.XSHG", margin_multiplier=1, run_type=None))
    Environment(config)
    yield watch_list.WatchList()
    Environment._env = previous
    ExecutionContext._stack[:] = phases


@pytest.mark.parametrize("members, method, args, raises", [
    (["b", 10, 9, None, 1.5, "a"], "get_state", (), None),
    (["b", "a"], "get_state", (), None),
    (["a", (1, 2)], "get_state", (), TypeError),
    (["a", frozenset()], "get_state", (), TypeError),
    (["a"], "set_state", (b'[1, 2, null, "a"]',), None),
    (["a"], "set_state", (b"[[1]]",), ValueError),
    (["a"], "set_state", (b'"a"',), ValueError),
    (["a"], "set_state", (b'{"a": 1}',), ValueError),
], ids=["get-state-mixed", "get-state-texts", "get-state-array-member", "get-state-unwritable",
        "set-state-mixed", "set-state-array-member", "set-state-text", "set-state-object"])
def test_watch_list_state(leakcheck, wl, members, method, args, raises):
    wl.update(members)
    check(leakcheck, getattr(wl, method), args, {}, raises, {})


# ---------------------------------------------------------------------------
# file state store

@pytest.fixture
def folder(tmp_path):
    (tmp_path / "persist").mkdir()
    (tmp_path / "elsewhere").mkdir()
    return tmp_path


def store_over_left_over(folder, key):
    s = file_state_store.FileStateStore(str(folder / "persist"))

    def run():
        (folder / "persist" / ".{}.4242.1.tmp".format(key)).write_bytes(b"left over")
        s.store(key, b"value")
    return run


def store_through(folder, link_to):
    s = file_state_store.FileStateStore(str(folder / "persist"))
    os.symlink(link_to, str(folder / "persist" / "k"))
    return lambda: s.store("k", b"value")


def bare_store(folder):
    return file_state_store.FileStateStore(str(folder / "persist"))


@pytest.mark.parametrize("make, raises", [
    (lambda f: store_over_left_over(f, "k"), None),
    (lambda f: store_over_left_over(f, "x" * 230), None),
    (lambda f: store_through(f, str(f / "elsewhere" / "state")), None),
    (lambda f: store_through(f, "../elsewhere/state"), None),
    (lambda f: store_through(f, "k"), OSError),
    (lambda f: store_through(f, str(f / "elsewhere")), OSError),
    (lambda f: lambda: bare_store(f).store(".k.1.2.tmp", b"v"), ValueError),
    (lambda f: lambda: bare_store(f).load(".k.1.2.tmp"), ValueError),
], ids=["store-removes-left-over", "store-long-key-left-over", "store-through-link", "store-through-relative-link",
        "store-link-loop", "store-link-to-folder", "store-temporary-name-key", "load-temporary-name-key"])
def test_file_state_store(leakcheck, folder, make, raises):
    check(leakcheck, make(folder), (), {}, raises, {"warmup": 50, "repeat": 300})


# ---------------------------------------------------------------------------
# core-objects state

class Dropping:
    """A member that empties what holds its state and name, then refuses the state."""

    def get_state(self):
        return None

    def set_state(self, state):
        for holder in gc.get_referrers(state):
            if type(holder) is dict:
                holder.clear()
        raise KeyError("slot")


PROXY = [
    case(lambda: state_keeper.CoreObjectsPersistProxy(Dropping()).set_state(b'{"scheduler": [1, 2]}'),
         options={"warmup": 1000, "slack": 200}, id="proxy-member-drops-its-state"),
]


@pytest.mark.parametrize(CASE_FIELDS, PROXY)
def test_proxy(leakcheck, fn, args, kwargs, raises, options):
    check(leakcheck, fn, args, kwargs, raises, options)
