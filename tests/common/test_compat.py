"""Memoised functions with a process-wide registry, and the UTF-8 text helpers."""
import functools

import pytest

from voxtrel.utils import compat


def counted(log):
    def fn(x):
        log.append(x)
        return [x]  # a new object per run, so a memo hit is visible by identity
    return fn


# ---------------------------------------------------------------------------
# lru_cache

def test_names_at_load():
    assert compat.origin_lru_cache is functools.lru_cache
    assert isinstance(compat.cached_functions, list)
    import six
    assert compat.six is six


def test_decorator_defers_the_standard_factory(monkeypatch):
    calls = []

    def fake_factory(*args, **kwargs):
        calls.append((args, kwargs))
        return lambda f: f

    monkeypatch.setattr(compat, "origin_lru_cache", fake_factory)
    registry = []
    monkeypatch.setattr(compat, "cached_functions", registry)
    decorator = compat.lru_cache(128, typed=True)
    assert callable(decorator) and calls == []

    def f():
        pass

    assert decorator(f) is f
    assert calls == [((128,), {"typed": True})]
    assert registry == [f]


def test_memo_is_the_standard_one():
    log = []
    memo = compat.lru_cache(None)(counted(log))
    assert type(memo) is type(functools.lru_cache(None)(lambda: None))
    assert memo.cache_parameters() == {"maxsize": None, "typed": False}
    assert memo.__name__ == "fn"
    assert memo(1) is memo(1)
    assert log == [1]
    assert memo.cache_info().hits == 1
    assert compat.cached_functions[-1] is memo


def test_clear_all_recomputes():
    log = []
    memo = compat.lru_cache(None)(counted(log))
    first = memo(1)
    assert compat.clear_all_cached_functions() is None
    again = memo(1)
    assert log == [1, 1]
    assert again == first and again is not first
    assert memo in compat.cached_functions  # clearing keeps the registration


def test_registration_order_and_one_clear_empties_all():
    log_a, log_b = [], []
    shared = compat.lru_cache(8)
    a = shared(counted(log_a))
    b = shared(counted(log_b))
    assert a is not b
    assert compat.cached_functions[-2:] == [a, b]
    a(1)
    b(1)
    b(2)
    assert (a.cache_info().currsize, b.cache_info().currsize) == (1, 2)  # a table each
    compat.clear_all_cached_functions()
    assert (a.cache_info().currsize, b.cache_info().currsize) == (0, 0)


@pytest.mark.parametrize("size, calls, runs", [
    (2, [1, 2, 3, 1], 4),
    (2, [1, 2, 1, 3, 1], 3),      # 1 was used last, 2 is dropped
    (None, [1, 2, 3, 1, 2, 3], 3),
    (0, [1, 1], 2),
])
def test_bounded_and_unbounded_tables(size, calls, runs):
    log = []
    memo = compat.lru_cache(size)(counted(log))
    for x in calls:
        memo(x)
    assert len(log) == runs


def test_typed_is_passed_on():
    log = []
    memo = compat.lru_cache(None, typed=True)(counted(log))
    memo(1)
    memo(1.0)
    assert log == [1, 1.0]


def test_memoised_method_shares_one_table():
    log = []

    class Store:
        def __init__(self, name):
            self.name = name

        @compat.lru_cache(None)
        def get(self, x):
            log.append((self.name, x))
            return x * 2

    a, b = Store("a"), Store("b")
    assert (a.get(2), b.get(2), a.get(2)) == (4, 4, 4)
    assert log == [("a", 2), ("b", 2)]
    assert Store.get.cache_info().currsize == 2
    compat.clear_all_cached_functions()
    assert Store.get.cache_info().currsize == 0
    a.get(2)
    b.get(2)
    assert len(log) == 4


def test_unhashable_argument_and_failing_call():
    log = []

    @compat.lru_cache(None)
    def fails(x):
        log.append(x)
        raise KeyError(x)

    with pytest.raises(TypeError):
        fails([1])
    for _ in range(2):
        with pytest.raises(KeyError):
            fails(1)
    assert log == [1, 1]
    assert fails.cache_info().currsize == 0


def test_bad_size_fails_when_applied_and_registers_nothing():
    decorator = compat.lru_cache("x")  # kept, not checked, until applied
    before = list(compat.cached_functions)
    with pytest.raises(TypeError):
        decorator(lambda: None)
    assert compat.cached_functions == before


def test_clear_all_stops_at_first_error(monkeypatch):
    log = []
    first = functools.lru_cache(None)(counted(log))
    last = functools.lru_cache(None)(counted(log))
    first(1)
    last(1)

    class Broken:
        def cache_clear(self):
            raise RuntimeError("cannot clear")

    monkeypatch.setattr(compat, "cached_functions", [first, Broken(), last])
    with pytest.raises(RuntimeError, match="cannot clear"):
        compat.clear_all_cached_functions()
    assert first.cache_info().currsize == 0
    assert last.cache_info().currsize == 1


def test_lru_cache_leaves_no_reference_behind(leakcheck, monkeypatch):
    monkeypatch.setattr(compat, "cached_functions", _Discard())
    leakcheck(lambda: compat.lru_cache(4, typed=False)(len))


class _Discard:
    def append(self, item):
        pass


# ---------------------------------------------------------------------------
# text helpers

@pytest.mark.parametrize("value, expected", [
    ("日本".encode("utf-8"), "日本"),
    (b"plain", "plain"),
    (bytearray(b"abc"), "abc"),
])
def test_from_utf8_decodes(value, expected):
    assert compat.from_utf8(value) == expected


@pytest.mark.parametrize("value", ["already text", 42, None])
def test_from_utf8_passes_objects_without_decode(value):
    assert compat.from_utf8(value) is value


def test_from_utf8_invalid_bytes():
    with pytest.raises(UnicodeDecodeError):
        compat.from_utf8(b"\xff\xfe")


@pytest.mark.parametrize("value", ["text", b"bytes", None, 1.5])
def test_to_utf8_is_identity(value):
    assert compat.to_utf8(value) is value


def test_text_helpers_leave_no_reference_behind(leakcheck):
    leakcheck(compat.from_utf8, b"\xff")
    leakcheck(compat.from_utf8, "x")
    leakcheck(compat.from_utf8, b"ok")
