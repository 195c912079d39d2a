"""The bar map: bars fetched from the data facade once per time, bars without data, user-marked
errors for bad keys, the universe walks, the text form and subclasses."""
import datetime
import gc
import inspect
import weakref

import pytest

from voxtrel.model import bar as bar_module
from voxtrel.data.listing_lookup import ListingLookup
from voxtrel.model.bar import NANDict, BarMap, BarObject
from voxtrel.utils.exception import is_user_exc
from voxtrel.utils.logger import system_log

from market_fakes import daily_bars

D = datetime.datetime
T1, T2 = D(2016, 1, 4, 15), D(2016, 1, 5, 15)


@pytest.fixture
def bar_map(env, gateway):
    gateway.bars["000001.XSHE"] = daily_bars()[0]
    gateway.bars["600000.XSHG"] = daily_bars()[1]
    m = BarMap(gateway, "1d")
    m.update_dt(T1)
    return m


# ---------------------------------------------------------------------------
# construction

def test_constructor_fields(gateway):
    m = BarMap(frequency="1m", market_gateway=gateway)
    assert m._dt is None and m.dt is None and m._market_gateway is gateway and m._frequency == "1m"
    assert m._cache == {} and type(m._cache) is dict
    assert str(inspect.signature(BarMap)) == "(market_gateway, frequency)"


@pytest.mark.parametrize("args", [(), (1,), (1, 2, 3)])
def test_constructor_argument_errors(args):
    with pytest.raises(TypeError):
        BarMap(*args)


def test_dt_is_read_only(gateway):
    with pytest.raises(AttributeError):
        BarMap(gateway, "1d").dt = T1


# ---------------------------------------------------------------------------
# indexing

def test_symbol_and_id_share_one_bar(bar_map, gateway):
    by_symbol = bar_map["平安银行"]
    assert bar_map["000001.XSHE"] is by_symbol and isinstance(by_symbol, BarObject)
    assert by_symbol.close == 10.0
    assert gateway.called("get_bar") == [("000001.XSHE", T1, "1d")]
    assert gateway.called("instruments") == [("平安银行",), ("000001.XSHE",)]
    assert list(bar_map._cache) == ["000001.XSHE"]


def test_moving_on_fetches_again(bar_map, gateway):
    first = bar_map["000001.XSHE"]
    assert bar_map.update_dt(dt=T2) is None
    assert bar_map.dt == T2 and bar_map._cache == {}
    second = bar_map["000001.XSHE"]
    assert second is not first
    assert gateway.called("get_bar") == [("000001.XSHE", T1, "1d"), ("000001.XSHE", T2, "1d")]


def test_a_read_before_the_first_move_asks_with_no_time(env, gateway):
    gateway.bars["000001.XSHE"] = daily_bars()[0]
    BarMap(gateway, "1m")["000001.XSHE"]
    assert gateway.called("get_bar") == [("000001.XSHE", None, "1m")]


def test_missing_bar_gives_a_new_nan_bar_each_time(bar_map, gateway):
    first, second = bar_map["000300.XSHG"], bar_map["000300.XSHG"]
    assert first is not second
    for b in (first, second):
        assert b.isnan and b.datetime == T1 and b["_data"] is NANDict and b.instrument.order_book_id == "000300.XSHG"
    assert len(gateway.called("get_bar")) == 2 and bar_map._cache == {}


@pytest.mark.parametrize("key, message", [
    (123, "invalid key 123 (use order_book_id please)"),
    (None, "invalid key None (use order_book_id please)"),
    (b"000001.XSHE", "invalid key b'000001.XSHE' (use order_book_id please)"),
    ("NOPE.XSHE", "invalid order book id or symbol: NOPE.XSHE"),
])
def test_bad_keys_are_user_errors(bar_map, gateway, key, message):
    with pytest.raises(ValueError) as info:
        bar_map[key]
    assert str(info.value) == message and is_user_exc(info.value)
    assert gateway.called("get_bar") == []


def test_failing_facade_gives_a_user_key_error_and_logs_the_cause(bar_map, gateway):
    cause = RuntimeError("store closed")
    gateway.bars["600000.XSHG"] = cause
    with pytest.raises(KeyError) as info:
        bar_map["浦发银行"]
    assert info.value.args == ("id_or_symbols 浦发银行 does not exist",) and is_user_exc(info.value)
    assert info.value.__context__ is cause
    (record,) = system_log.records
    assert record.level == "ERROR" and record.exc_info[1] is cause
    assert bar_map._cache == {}


def test_failure_message_is_translated_then_filled(bar_map, gateway, monkeypatch):
    seen = []
    monkeypatch.setattr(bar_module, "_", lambda text: seen.append(text) or "<{}>")
    gateway.bars["600000.XSHG"] = RuntimeError()
    with pytest.raises(KeyError) as info:
        bar_map["600000.XSHG"]
    assert seen == ["id_or_symbols {} does not exist"] and info.value.args == ("<600000.XSHG>",)


def test_interrupts_and_lookup_errors_pass_unchanged(bar_map, gateway):
    class Stop(BaseException):
        pass

    gateway.bars["600000.XSHG"] = Stop()
    with pytest.raises(Stop):
        bar_map["600000.XSHG"]

    def broken(key):
        raise LookupError(key)

    gateway.instruments = broken
    with pytest.raises(LookupError) as info:
        bar_map["000001.XSHE"]
    assert not is_user_exc(info.value)
    assert system_log.records == []


def test_facade_changing_the_map_while_it_runs(bar_map, gateway):
    """The facade rebinds the map's fields during get_bar; the read stays sound and the bar is
    kept in the cache the map holds afterwards."""
    new_cache = {}

    class Rebinding(type(gateway)):
        def get_bar(self, order_book_id, dt, frequency="1d"):
            bar_map._market_gateway = gateway
            bar_map._cache = new_cache
            bar_map.update_dt(T2)
            gc.collect()
            return super().get_bar(order_book_id, dt, frequency)

    rebinding = Rebinding()
    rebinding.bars = gateway.bars
    bar_map._market_gateway = rebinding
    del rebinding
    b = bar_map["000001.XSHE"]
    assert new_cache == {"000001.XSHE": b} and bar_map._market_gateway is gateway


def test_cache_must_stay_a_dict(bar_map):
    with pytest.raises(TypeError):
        bar_map._cache = []
    with pytest.raises(AttributeError):
        del bar_map._market_gateway


# ---------------------------------------------------------------------------
# the universe

def test_walks_over_the_universe(bar_map, env, gateway):
    env.update_universe(["000001.XSHE"])
    assert list(bar_map.keys()) == ["000001.XSHE"]
    assert list(bar_map.values()) == [bar_map["000001.XSHE"]]
    assert list(bar_map.items()) == [("000001.XSHE", bar_map["000001.XSHE"])]
    assert len(bar_map) == 1 and "000001.XSHE" in bar_map
    assert "平安银行" not in bar_map and "600000.XSHG" not in bar_map
    assert bar_map["600000.XSHG"].close == 11.0  # readable, though not subscribed


def test_walks_ask_for_the_universe_at_their_first_step(bar_map, env):
    env.update_universe(["000001.XSHE"])
    keys = bar_map.keys()
    env.update_universe(["600000.XSHG"])
    assert list(keys) == ["600000.XSHG"] and list(keys) == []


def test_an_error_ends_a_walk(bar_map, env, gateway):
    env.update_universe(["600000.XSHG"])
    gateway.bars["600000.XSHG"] = RuntimeError()
    values = bar_map.values()
    with pytest.raises(KeyError):
        next(values)
    with pytest.raises(StopIteration):
        next(values)


def test_environment_errors_propagate(gateway):
    from voxtrel.environment import Environment
    previous, Environment._env = Environment._env, None
    try:
        m = BarMap(gateway, "1d")
        for step in (len, lambda m: "x" in m, lambda m: next(m.keys()), repr):
            with pytest.raises(RuntimeError, match="Environment has not been created"):
                step(m)
    finally:
        Environment._env = previous


def test_iterating_the_map_is_an_invalid_key(bar_map):
    with pytest.raises(ValueError, match=r"^invalid key 0 \(use order_book_id please\)$") as info:
        list(bar_map)
    assert is_user_exc(info.value)


# ---------------------------------------------------------------------------
# text form and subclasses

@pytest.mark.parametrize("count, shown, tail", [(0, 0, ""), (10, 10, ""), (11, 10, " ...")])
def test_repr(bar_map, env, count, shown, tail):
    ids = ["%06d.XSHE" % i for i in range(count)]
    env.update_universe(ids)
    keys = list(bar_map.keys())
    assert repr(bar_map) == "BarMap(" + ", ".join(keys[:shown]) + tail + ")"


class Renaming(BarMap):
    """Answers every key with a marker in place of a bar and lists the universe in reverse order."""

    def __getitem__(self, key):
        return ("bar of", key)

    def keys(self):
        return reversed(sorted(super().keys()))


def test_subclass_overrides_are_honoured(env, gateway):
    env.update_universe(["000001.XSHE", "600000.XSHG"])
    m = Renaming(gateway, "1d")
    assert repr(m) == "Renaming(600000.XSHG, 000001.XSHE)"
    assert sorted(m.values()) == [("bar of", "000001.XSHE"), ("bar of", "600000.XSHG")]
    assert m[5] == ("bar of", 5)


def test_instances_take_attributes_weak_references_and_are_collected(gateway):
    m = Renaming(gateway, "1d")
    m.note = m  # a cycle through the instance dict
    plain = BarMap(gateway, "1d")
    plain.own = plain
    keys = plain.keys()
    refs = [weakref.ref(m), weakref.ref(plain), weakref.ref(keys)]
    assert plain.__dict__ == {"own": plain}
    del m, plain, keys
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


# ---------------------------------------------------------------------------
# the facade's instruments() as its class and instance give it

class LookupFacade(ListingLookup):
    """A facade whose instruments() is the lookup's own and that forwards what it lacks, as the
    engine's facade does (its __getattr__ routes attribute reads through its hook)."""

    def __init__(self, gateway):
        super().__init__([gateway.instrument(i) for i in ("000001.XSHE", "600000.XSHG")])
        self._gateway = gateway

    def __getattr__(self, name):
        return getattr(self.__dict__["_gateway"], name)


def _other(gateway):
    return gateway.instrument("600000.XSHG")


def _shadow_on_instance(facade, gateway):
    facade.instruments = lambda key: _other(gateway)


def _replace_on_class(facade, gateway):
    type(facade).instruments = lambda self, key: _other(gateway)


def _own_getattribute(facade, gateway):
    def getattribute(self, name):
        if name == "instruments":
            return lambda key: _other(gateway)
        return object.__getattribute__(self, name)
    type(facade).__getattribute__ = getattribute


def _subclass_override(facade, gateway):
    class Derived(type(facade)):
        def instruments(self, key):
            return _other(gateway)
    facade.__class__ = Derived


@pytest.mark.parametrize("change", [None, _shadow_on_instance, _replace_on_class, _own_getattribute,
                                    _subclass_override])
def test_the_facade_answers_the_instrument_as_its_attribute_would(env, gateway, change):
    gateway.bars["000001.XSHE"] = daily_bars()[0]
    gateway.bars["600000.XSHG"] = daily_bars()[1]
    facade = type("Facade", (LookupFacade,), {})(gateway)
    m = BarMap(facade, "1d")
    m.update_dt(T1)
    assert m["平安银行"].order_book_id == "000001.XSHE"  # the class look-up is now cached
    if change is not None:
        change(facade, gateway)
    m.update_dt(T2)
    expected = facade.instruments("000001.XSHE").order_book_id
    assert expected == ("000001.XSHE" if change is None else "600000.XSHG")
    assert m["000001.XSHE"].order_book_id == expected
