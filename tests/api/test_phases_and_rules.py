"""Each exported call runs only in its phases and only with arguments its rules accept; a
refused call never reaches its body."""
import datetime

import pytest

from voxtrel.const import EXC_TYPE, EXECUTION_PHASE as P
from voxtrel.execution_context import PhaseError
from voxtrel.model.instrument import SectorCode, IndustryCode
from voxtrel.utils.exception import VXInvalidArgument, VXUserError, get_exc_from_type

TRADING = [P.BEFORE_TRADING, P.OPEN_AUCTION, P.ON_BAR, P.ON_TICK, P.AFTER_TRADING, P.SCHEDULED]
WITH_INIT = [P.ON_INIT] + TRADING
WITH_GLOBAL = TRADING + [P.GLOBAL]
PLOT = [P.ON_BAR, P.ON_TICK, P.SCHEDULED]

# call: (arguments that pass its rules, its phases)
CALLS = {
    "get_order": (("an order",), TRADING),
    "get_open_orders": ((), TRADING),
    "cancel_order": (("an order",), WITH_GLOBAL),
    "update_universe": (("600000.XSHG",), WITH_INIT),
    "subscribe": (("600000.XSHG",), WITH_INIT),
    "unsubscribe": (("000001.XSHE",), WITH_INIT),
    "get_yield_curve": ((), WITH_INIT),
    "history_bars": (("000001.XSHE", 5, "1d"), TRADING),
    "all_instruments": ((), WITH_INIT),
    "instruments": (("000001.XSHE",), WITH_INIT),
    "sector": (("Financials",), WITH_INIT),
    "industry": (("J66",), WITH_INIT),
    "get_trading_dates": (("2017-01-03", "2017-01-05"), WITH_INIT),
    "get_previous_trading_date": (("2017-01-04",), WITH_INIT),
    "get_next_trading_date": (("2017-01-04",), WITH_INIT),
    "get_dividend": (("000001.XSHE", "2016-12-01"), WITH_INIT),
    "plot": (("series", 1.5), PLOT),
    "current_snapshot": (("000001.XSHE",), TRADING),
}


class SideEffects(object):
    """What the bodies of the calls touch, watched."""

    def __init__(self, api):
        self.api = api
        self.universe_changes = []
        self.plots = []
        self.cancel_asks = []
        api.env.update_universe = self.universe_changes.append
        api.env.get_universe = lambda: {"000001.XSHE"}
        api.env.add_plot = lambda name, value: self.plots.append((name, value))
        api.env.can_cancel_order = lambda order: self.cancel_asks.append(order) or True
        self.broker_reads = []
        api.broker.get_open_orders = lambda: self.broker_reads.append(1) or []

    def any(self):
        return (self.api.gateway.calls or self.universe_changes or self.plots or self.cancel_asks
                or self.broker_reads or self.api.broker.cancelled)


@pytest.fixture
def effects(api):
    return SideEffects(api)


def _cases(allowed):
    return [(name, phase) for name, (_, phases) in CALLS.items() for phase in P if (phase in phases) == allowed]


@pytest.mark.parametrize("name, phase", _cases(True))
def test_allowed_phases(api, calls, effects, name, phase):
    args, _ = CALLS[name]
    with api.phase(phase):
        getattr(calls, name)(*args)
    assert name in ("get_order",) or effects.any()


@pytest.mark.parametrize("name, phase", _cases(False))
def test_refused_phases(api, calls, effects, name, phase):
    args, _ = CALLS[name]
    with api.phase(phase):
        with pytest.raises(PhaseError) as info:
            getattr(calls, name)(*args)
    assert isinstance(info.value, VXUserError)
    assert get_exc_from_type(info.value) is EXC_TYPE.USER_EXC
    assert str(info.value).startswith("{} cannot be called in {}".format(name, phase.value))
    assert not effects.any()


def test_phase_is_read_at_every_call(api, calls, effects, monkeypatch):
    from voxtrel.execution_context import ExecutionContext
    monkeypatch.setattr(ExecutionContext, "phase", classmethod(lambda cls: P.ON_BAR))
    calls.plot("s", 1)
    monkeypatch.setattr(ExecutionContext, "phase", classmethod(lambda cls: P.ON_INIT))
    with pytest.raises(PhaseError, match="plot cannot be called in"):
        calls.plot("s", 2)
    assert effects.plots == [("s", 1)]


def test_a_wrong_phase_wins_over_bad_arguments(api, calls, effects):
    with api.phase(P.ON_INIT):
        with pytest.raises(PhaseError):
            calls.history_bars(12, "five", "2w")


# ---------------------------------------------------------------------------------------
# argument rules

BAD = [
    ("update_universe", (5,), {}, "id_or_symbols"),
    ("update_universe", (["000001.XSHE", "NOPE"],), {}, "id_or_symbols"),
    ("subscribe", ("NOPE",), {}, "id_or_symbols"),
    ("subscribe", ([1],), {}, "id_or_symbols"),
    ("unsubscribe", (None,), {}, "id_or_symbols"),
    ("get_yield_curve", ("not a date",), {}, "date"),
    ("get_yield_curve", (), {"tenor": "11Y"}, "tenor"),
    ("get_yield_curve", (20170103,), {}, "date"),
    ("history_bars", ("NOPE", 5, "1d"), {}, "order_book_id"),
    ("history_bars", (12, 5, "1d"), {}, "order_book_id"),
    ("history_bars", ("000001.XSHE", 0, "1d"), {}, "bar_count"),
    ("history_bars", ("000001.XSHE", 5.0, "1d"), {}, "bar_count"),
    ("history_bars", ("000001.XSHE", "5", "1d"), {}, "bar_count"),
    ("history_bars", ("000001.XSHE", 5, "1w"), {}, "frequency"),
    ("history_bars", ("000001.XSHE", 5, "1d", "closing"), {}, "fields"),
    ("history_bars", ("000001.XSHE", 5, "1d", ["close", 3]), {}, "fields"),
    ("history_bars", ("000001.XSHE", 5, "1d"), {"skip_suspended": 1}, "skip_suspended"),
    ("history_bars", ("000001.XSHE", 5, "1d", None, True, "yes"), {}, "include_now"),
    ("history_bars", ("000001.XSHE", 5, "1d"), {"adjust_type": "both"}, "adjust_type"),
    ("history_bars", ("000001.XSHE", 5, "1d", None, True, False, None), {}, "adjust_type"),
    ("all_instruments", ("Bond",), {}, "type"),
    ("all_instruments", (["CS", "Bond"],), {}, "type"),
    ("all_instruments", (None, "someday"), {}, "date"),
    ("instruments", (5,), {}, "id_or_symbols"),
    ("instruments", (None,), {}, "id_or_symbols"),
    ("sector", (5,), {}, "code"),
    ("sector", (IndustryCode.A01,), {}, "code"),
    ("industry", (SectorCode.Energy,), {}, "code"),
    ("get_trading_dates", (None, "2017-01-05"), {}, "start_date"),
    ("get_trading_dates", ("2017-01-03", 20170105), {}, "end_date"),
    ("get_previous_trading_date", ("2017-01-04", 0), {}, "n"),
    ("get_previous_trading_date", ("2017-01-04",), {"n": 1.0}, "n"),
    ("get_next_trading_date", ("x",), {}, "date"),
    ("get_next_trading_date", ("2017-01-04", True and -1), {}, "n"),
    ("get_dividend", ("NOPE", "2016-12-01"), {}, "order_book_id"),
    ("get_dividend", ("000001.XSHE", None), {}, "start_date"),
    ("plot", (5, 1), {}, "series_name"),
    ("plot", ("s", "1"), {}, "value"),
    ("plot", ("s", None), {}, "value"),
    ("current_snapshot", (5,), {}, "id_or_symbol"),
    ("current_snapshot", ("NOPE",), {}, "id_or_symbol"),
]


@pytest.mark.parametrize("name, args, kwargs, param", BAD)
def test_bad_arguments_fail_before_the_body(api, calls, effects, name, args, kwargs, param):
    _, phases = CALLS[name]
    with api.phase(phases[-1]):
        with pytest.raises(VXInvalidArgument) as info:
            getattr(calls, name)(*args, **kwargs)
    message = str(info.value)
    assert message.startswith("{}: invalid {} argument".format(name, param))
    bad = dict(zip(("a", "b", "c", "d", "e", "f", "g"), args), **kwargs)
    assert any(repr(v)[:30] in message for v in bad.values())
    # only the rules' own look-ups reached the data facade
    assert all(n == "instruments" for n, _, _ in api.gateway.calls)
    assert not (effects.universe_changes or effects.plots or effects.cancel_asks)


@pytest.mark.parametrize("name, args, kwargs", [
    ("history_bars", ("000001.XSHE",), {}),
    ("history_bars", ("000001.XSHE", 5, "1d"), {"field": "close"}),
    ("plot", ("s", 1, 2), {}),
    ("get_open_orders", (1,), {}),
    ("get_order", (), {}),
    ("get_previous_trading_date", (), {"date": "2017-01-04", "m": 2}),
    ("sector", ("Energy",), {"code": "Energy"}),
])
def test_misfit_arguments_are_the_users_type_errors(api, calls, effects, name, args, kwargs):
    _, phases = CALLS[name]
    with api.phase(phases[0]):
        with pytest.raises(TypeError) as info:
            getattr(calls, name)(*args, **kwargs)
    assert type(info.value) is TypeError
    assert get_exc_from_type(info.value) is EXC_TYPE.USER_EXC
    assert name in str(info.value)
    assert not effects.any() or all(n == "instruments" for n, _, _ in api.gateway.calls)


@pytest.mark.parametrize("kwargs", [
    dict(order_book_id="000001.XSHE", bar_count=3, frequency="1d"),
    dict(order_book_id="平安银行", bar_count=3, frequency="1m", fields=["close"], adjust_type="none"),
])
def test_rules_by_keyword(api, calls, effects, kwargs):
    api.frequency("1m")
    with api.phase(P.ON_BAR):
        assert calls.history_bars(**kwargs) == "bars"
        with pytest.raises(VXInvalidArgument, match="bar_count"):
            calls.history_bars(**dict(kwargs, bar_count=-1))


def test_dates_of_every_form_pass(api, calls, effects):
    import pandas as pd
    with api.phase(P.ON_BAR):
        for date in ("2017-01-04", "20170104", datetime.date(2017, 1, 4), datetime.datetime(2017, 1, 4, 15),
                     pd.Timestamp("2017-01-04")):
            calls.get_previous_trading_date(date)
    assert len(api.gateway.asked("get_previous_trading_date")) == 5
