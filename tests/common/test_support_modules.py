"""Loggers, argument checker, package functions and tables of the package."""
import datetime
import inspect
import logging
import subprocess
import sys
import types
from collections.abc import Iterable

import pytest

from voxtrel import utils
from voxtrel.api import names
from voxtrel.data.public_fund_commission import PUBLIC_FUND_COMMISSION
from voxtrel.utils import logger
from voxtrel.utils.arg_checker import apply_rules, verify_that


# ---------------------------------------------------------------------------
# loading

def test_support_modules_load_no_extension_module():
    # the extension modules import these at load; importing one of them back
    # would form a cycle
    code = (
        "import sys, voxtrel, voxtrel.api, voxtrel.data, voxtrel.core, voxtrel.model, "
        "voxtrel.utils, voxtrel.utils.logger, voxtrel.utils.arg_checker, voxtrel.api.names, "
        "voxtrel.data.public_fund_commission\n"
        "print(sorted(n for n, m in sys.modules.items() if n.startswith('voxtrel') "
        "and not getattr(m, '__file__', '').endswith('.py')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, cwd=str(_repo_root())).stdout
    assert out.strip() == "[]"


def _repo_root():
    import pathlib
    return pathlib.Path(utils.__file__).resolve().parents[2]


# ---------------------------------------------------------------------------
# loggers

@pytest.fixture
def log():
    logger.clear_all_records()
    yield logger
    logger.clear_all_records()


@pytest.mark.parametrize("call, expected", [
    (("restore context.{} {}", "a", int), "restore context.a <class 'int'>"),
    (("Mod Import Error: {}, error: {}", "mod_x", ValueError("boom")), "Mod Import Error: mod_x, error: boom"),
    (("core object state for {} ignored",), "core object state for {} ignored"),
    (("context.{} can not pickle", "x"), "context.x can not pickle"),
    ((12.5,), "12.5"),
    (("{} and {}", 1), "{} and {} 1"),
])
def test_logger_text(log, call, expected):
    log.system_log.info(*call)
    assert log.system_log.records == [("INFO", expected, None)]


@pytest.mark.parametrize("method, level", [
    ("debug", "DEBUG"), ("info", "INFO"), ("warn", "WARNING"), ("warning", "WARNING"),
    ("error", "ERROR"), ("critical", "CRITICAL"), ("exception", "ERROR"),
])
@pytest.mark.parametrize("name", ["user_log", "system_log", "user_system_log"])
def test_logger_levels(log, name, method, level):
    target = getattr(log, name)
    assert getattr(target, method)("text") is None
    assert target.records == [(level, "text", None)]
    others = [getattr(log, n) for n in ("user_log", "system_log", "user_system_log") if n != name]
    assert all(o.records == [] for o in others)


def test_logger_exception_object_carries_its_traceback(log):
    try:
        raise KeyError("missing")
    except KeyError as e:
        err = e
    log.system_log.debug(err)
    level, text, exc_info = log.system_log.records[0]
    assert (level, text) == ("DEBUG", "KeyError: 'missing'")
    assert exc_info == (KeyError, err, err.__traceback__)


def test_logger_exception_records_handled_exception(log):
    try:
        {}["k"]
    except KeyError as e:
        handled = e
        log.system_log.exception("StateKeeper.persist fail")
    record = log.system_log.records[-1]
    assert record.text == "StateKeeper.persist fail"
    assert record.exc_info[1] is handled
    assert record.exc_info[2] is not None


def test_logger_exception_outside_handler(log):
    err = RuntimeError("late")
    log.system_log.exception(err)
    log.system_log.exception("nothing handled")
    assert log.system_log.records[0].exc_info[1] is err
    assert log.system_log.records[1].exc_info is None


def test_logger_never_raises(log):
    class Unprintable(object):
        def __str__(self):
            raise RuntimeError("no")

        def __repr__(self):
            raise RuntimeError("no")

    log.user_log.info(Unprintable())
    log.user_log.info("{0} {1} {x}", Unprintable())
    assert len(log.user_log.records) == 2


def test_logger_forwards_to_logging(log, caplog):
    with caplog.at_level(logging.DEBUG, logger="voxtrel.system"):
        log.system_log.warn("core object state for {} ignored".format("portfolio"))
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("voxtrel.system", logging.WARNING, "core object state for portfolio ignored")]
    # reported at the caller's line, not inside the logger
    assert caplog.records[0].funcName == "test_logger_forwards_to_logging"


def test_logger_record_helpers(log, monkeypatch):
    log.user_system_log.warn("a")
    log.user_system_log.info("b")
    assert log.user_system_log.texts() == ["a", "b"]
    assert log.user_system_log.texts("WARNING") == ["a"]
    log.user_system_log.clear()
    assert log.user_system_log.records == []
    monkeypatch.setattr(log.user_system_log, "max_records", 8)
    for i in range(20):
        log.user_system_log.info(str(i))
    texts = log.user_system_log.texts()
    assert len(texts) <= 8 and texts[-1] == "19"


# ---------------------------------------------------------------------------
# ids

def test_id_gen_never_repeats_across_iterators():
    a, b = utils.id_gen(), utils.id_gen()
    drawn = [next(a), next(b), next(a), next(utils.id_gen()), next(b)]
    assert all(isinstance(i, int) for i in drawn)
    assert len(set(drawn)) == len(drawn)
    assert drawn[0] < drawn[2]


def test_id_gen_lazy_class_sequence():
    # the way records keep their sequence: created on first use on the class
    class Record(object):
        @classmethod
        def next_id(cls):
            try:
                return next(cls._seq)
            except Exception:
                cls._seq = utils.id_gen()
                return next(cls._seq)

    class Other(Record):
        pass

    first = Record.next_id()
    ids = [first, Record.next_id(), Other.next_id(), Record.next_id()]
    assert len(set(ids)) == 4
    assert "_seq" in vars(Record)


# ---------------------------------------------------------------------------
# merge_dicts, unwrapper

def test_merge_dicts_pairs_of_several_accounts():
    stock = {"000001.XSHE": "p1", "600000.XSHG": "p2"}
    future = {"IF1706": "f1"}
    merged = utils.merge_dicts(stock.items(), future.items(), [("600000.XSHG", "p3")])
    assert sorted(merged.keys()) == ["000001.XSHE", "600000.XSHG", "IF1706"]
    assert merged["600000.XSHG"] == "p3"
    assert utils.merge_dicts() == {}


def test_unwrapper():
    def inner(a, b=1):
        return a

    def middle(*args, **kwargs):
        return inner(*args, **kwargs)
    middle.__wrapped__ = inner

    def outer(*args, **kwargs):
        return middle(*args, **kwargs)
    outer.__wrapped__ = middle

    assert utils.unwrapper(outer) is inner
    assert utils.unwrapper(inner) is inner
    inner.__wrapped__ = None
    assert utils.unwrapper(outer) is inner

    # a loop ends at the last object before the chain repeats
    loop = types.SimpleNamespace()
    loop.__wrapped__ = loop
    assert utils.unwrapper(loop) is loop
    first, second = types.SimpleNamespace(), types.SimpleNamespace()
    first.__wrapped__, second.__wrapped__ = second, first
    assert utils.unwrapper(first) is second


# ---------------------------------------------------------------------------
# sectors and industries

@pytest.mark.parametrize("text, name", [
    ("Energy", "Energy"), ("energy", "Energy"), ("能源", "Energy"),
    ("health care", "HealthCare"), ("HEALTH_CARE", "HealthCare"),
    ("consumer discretionary", "ConsumerDiscretionary"), ("信息技术", "InformationTechnology"),
    ("Industrials", "Industrials"),
    ("NoSuchSector", "NoSuchSector"),
])
def test_to_sector_name(text, name):
    assert utils.to_sector_name(text) == name


@pytest.mark.parametrize("text, code", [
    ("C27", "C27"), ("c27", "C27"), (" A01 ", "A01"), ("医药制造业", "C27"), ("综合", "S90"),
    ("Z99", "Z99"), ("C", "C"),
])
def test_to_industry_code(text, code):
    assert utils.to_industry_code(text) == code


def test_sector_and_industry_tables_match_the_instrument_module():
    instrument = pytest.importorskip("voxtrel.model.instrument")
    sectors = [v for k, v in vars(instrument.SectorCode).items() if not k.startswith("_")]
    industries = [v for k, v in vars(instrument.IndustryCode).items() if not k.startswith("_")]
    assert len(sectors) == 10 and len(industries) == 90
    for item in sectors:
        for text in (item.name, item.en, item.cn):
            assert utils.to_sector_name(text) == item.name
    for item in industries:
        assert utils.to_industry_code(item.code) == item.code
        assert utils.to_industry_code(item.name) == item.code


# ---------------------------------------------------------------------------
# instrument types and account types

@pytest.mark.parametrize("text, member", [
    ("CS", "CS"), ("Future", "FUTURE"), ("Option", "OPTION"), ("ETF", "ETF"), ("LOF", "LOF"),
    ("INDX", "INDX"), ("FenjiMu", "FENJI_MU"), ("FenjiA", "FENJI_A"), ("FenjiB", "FENJI_B"),
    ("PublicFund", "PUBLIC_FUND"), ("FUTURE", "FUTURE"),
])
def test_instrument_type_str2enum(text, member):
    const = pytest.importorskip("voxtrel.const")
    assert utils.instrument_type_str2enum(text) is getattr(const.INSTRUMENT_TYPE, member)


@pytest.mark.parametrize("text", ["SF", "Stock", "PUBLIC_FUND", "", None])
def test_instrument_type_str2enum_unknown(text):
    pytest.importorskip("voxtrel.const")
    with pytest.raises(ValueError):
        utils.instrument_type_str2enum(text)


@pytest.fixture
def fake_env(monkeypatch):
    """An environment whose data facade knows a few instruments."""
    known = {
        "000001.XSHE": types.SimpleNamespace(order_book_id="000001.XSHE", type="CS"),
        "平安银行": types.SimpleNamespace(order_book_id="000001.XSHE", type="CS"),
        "IF1706": types.SimpleNamespace(order_book_id="IF1706", type="Future"),
        "F0001": types.SimpleNamespace(order_book_id="F0001", type="PublicFund"),
        "OPT-X": types.SimpleNamespace(order_book_id="OPT-X", type="Option"),
    }
    asked = []

    class Gateway(object):
        def instruments(self, key):
            asked.append(key)
            return known.get(key)

    env = types.SimpleNamespace(market_gateway=Gateway())
    module = types.ModuleType("voxtrel.environment")

    class Environment(object):
        @classmethod
        def get_instance(cls):
            return env

    module.Environment = Environment
    monkeypatch.setitem(sys.modules, "voxtrel.environment", module)
    return asked


@pytest.mark.parametrize("order_book_id, account", [
    ("000001.XSHE", "STOCK"), ("600000.XSHG", "STOCK"), ("510050.XSHG", "STOCK"),
    ("IF1706", "FUTURE"), ("rb1801", "FUTURE"), ("IF88", "FUTURE"),
    ("F0001", "STOCK"), ("OPT-X", "OPTION"),
])
# rb1801 and IF88 are missing from the instrument list: their form decides
def test_get_account_type(fake_env, order_book_id, account):
    assert utils.get_account_type(order_book_id) == account


def test_get_account_type_unknown(fake_env):
    with pytest.raises(ValueError, match="NOPE"):
        utils.get_account_type("NOPE")
    with pytest.raises(TypeError):
        utils.get_account_type(None)


def test_get_account_type_names_an_account_type(fake_env):
    const = pytest.importorskip("voxtrel.const")
    for oid in ("000001.XSHE", "IF1706"):
        assert utils.get_account_type(oid) in const.DEFAULT_ACCOUNT_TYPE.__members__


# ---------------------------------------------------------------------------
# tables

def test_tenors_are_those_of_the_yield_curve():
    assert names.VALID_TENORS[0] == "0S" and names.VALID_TENORS[-1] == "50Y"
    assert {"0S", "1M", "1Y"} <= set(names.VALID_TENORS)
    tenor_pick = pytest.importorskip("voxtrel.data.tenor_pick")
    assert list(names.VALID_TENORS) == list(tenor_pick.YIELD_CURVE_TENORS.values())


def test_history_fields_and_instrument_types():
    assert {"datetime", "open", "high", "low", "close", "volume", "total_turnover", "open_interest",
            "basis_spread", "settlement", "prev_settlement"} <= set(names.VALID_HISTORY_FIELDS)
    assert {"CS", "ETF", "LOF", "FenjiMu", "FenjiA", "FenjiB", "INDX", "Future", "Stock",
            "Fund"} <= set(names.VALID_INSTRUMENT_TYPES)


def test_public_fund_commission_table():
    assert PUBLIC_FUND_COMMISSION
    for fund_type, fees in PUBLIC_FUND_COMMISSION.items():
        assert isinstance(fund_type, str)
        assert set(fees) == {"Buy", "Sell"}
        assert all(isinstance(v, float) and 0 <= v < 0.1 for v in fees.values())
    with pytest.raises(KeyError):
        PUBLIC_FUND_COMMISSION["NoSuchFundType"]


# ---------------------------------------------------------------------------
# argument checker

@pytest.fixture
def invalid_argument():
    return pytest.importorskip("voxtrel.utils.exception").VXInvalidArgument


@pytest.fixture
def calls():
    """Bodies record their arguments; rules as the strategy API declares them."""
    seen = []

    @apply_rules(verify_that("order_book_id").is_valid_instrument(),
                 verify_that("bar_count").is_instance_of(int).is_greater_than(0),
                 verify_that("frequency").is_valid_frequency(),
                 verify_that("fields").are_valid_fields(names.VALID_HISTORY_FIELDS, ignore_none=True),
                 verify_that("skip_suspended").is_instance_of(bool),
                 verify_that("include_now").is_instance_of(bool),
                 verify_that("adjust_type").is_in({"pre", "none", "post"}))
    def history_bars(order_book_id, bar_count, frequency, fields=None, skip_suspended=True,
                     include_now=False, adjust_type="pre"):
        seen.append(("history_bars", order_book_id, bar_count, fields))
        return "bars"

    @apply_rules(verify_that("type").are_valid_fields(names.VALID_INSTRUMENT_TYPES, ignore_none=True),
                 verify_that("date").is_valid_date(ignore_none=True))
    def all_instruments(type=None, date=None):
        seen.append(("all_instruments", type, date))
        return "frame"

    @apply_rules(verify_that("date").is_valid_date(ignore_none=False),
                 verify_that("n").is_instance_of(int).is_greater_or_equal_than(1))
    def get_previous_trading_date(date, n=1):
        seen.append(("get_previous_trading_date", date, n))
        return "day"

    @apply_rules(verify_that("date").is_valid_date(ignore_none=True),
                 verify_that("tenor").is_in(names.VALID_TENORS, ignore_none=True))
    def get_yield_curve(date=None, tenor=None):
        seen.append(("get_yield_curve", date, tenor))
        return "curve"

    @apply_rules(verify_that("id_or_symbols").are_valid_instruments())
    def update_universe(id_or_symbols):
        seen.append(("update_universe", list(id_or_symbols) if hasattr(id_or_symbols, "__iter__") else id_or_symbols))

    @apply_rules(verify_that("id_or_symbols").is_instance_of((str, Iterable)))
    def instruments(id_or_symbols):
        seen.append(("instruments", id_or_symbols))

    @apply_rules(verify_that("series_name").is_instance_of(str), verify_that("value").is_number())
    def plot(series_name, value):
        seen.append(("plot", series_name, value))

    @apply_rules(verify_that("order_book_id").is_valid_instrument(),
                 verify_that("start_date").is_valid_date(ignore_none=False))
    def get_dividend(order_book_id, start_date, *args, **kwargs):
        seen.append(("get_dividend", order_book_id, start_date, args, kwargs))

    return types.SimpleNamespace(seen=seen, **{f.__name__: f for f in (
        history_bars, all_instruments, get_previous_trading_date, get_yield_curve, update_universe,
        instruments, plot, get_dividend)})


def test_apply_rules_keeps_a_plain_function(calls):
    f = calls.history_bars
    assert isinstance(f, types.FunctionType)
    assert f.__name__ == "history_bars"
    assert utils.unwrapper(f) is f.__wrapped__
    assert list(inspect.signature(utils.unwrapper(f)).parameters)[:3] == [
        "order_book_id", "bar_count", "frequency"]
    assert [r.param_name for r in f._arg_rules][:2] == ["order_book_id", "bar_count"]
    assert f._arg_rules[1].checks == [("is_instance_of", (int,), {}), ("is_greater_than", (0,), {})]


@pytest.mark.parametrize("args, kwargs", [
    (("000001.XSHE", 5, "1d"), {}),
    (("000001.XSHE", 5, "1d", None, True, False, "pre"), {}),
    ((), dict(order_book_id="000001.XSHE", bar_count=5, frequency="1d", fields=None,
              skip_suspended=True, include_now=False, adjust_type="pre")),
    (("平安银行", 1, "1m", ["close", "volume"]), {"adjust_type": "none"}),
    (("000001.XSHE", 5, "1d", "close"), {}),
    (("000001.XSHE", 5, "1d", []), {}),
])
def test_history_bars_passes(fake_env, invalid_argument, calls, args, kwargs):
    assert calls.history_bars(*args, **kwargs) == "bars"
    assert len(calls.seen) == 1


@pytest.mark.parametrize("args, kwargs, bad", [
    (("000001.XSHE", 0, "1d"), {}, "bar_count"),
    (("000001.XSHE", -3, "1d"), {}, "bar_count"),
    (("000001.XSHE", "5", "1d"), {}, "bar_count"),
    (("000001.XSHE", 5.0, "1d"), {}, "bar_count"),
    (("000001.XSHE", 5, "1w"), {}, "frequency"),
    (("000001.XSHE", 5, "1d"), {"adjust_type": "both"}, "adjust_type"),
    (("000001.XSHE", 5, "1d"), {"adjust_type": None}, "adjust_type"),
    (("000001.XSHE", 5, "1d", "closing"), {}, "fields"),
    (("000001.XSHE", 5, "1d", ["close", "nope"]), {}, "fields"),
    (("000001.XSHE", 5, "1d", 7), {}, "fields"),
    (("000001.XSHE", 5, "1d", None, 1), {}, "skip_suspended"),
    (("000001.XSHE", 5, "1d"), {"include_now": "yes"}, "include_now"),
    (("NOPE.XSHE", 5, "1d"), {}, "order_book_id"),
    ((12, 5, "1d"), {}, "order_book_id"),
])
def test_history_bars_fails_before_body(fake_env, invalid_argument, calls, args, kwargs, bad):
    with pytest.raises(invalid_argument) as info:
        calls.history_bars(*args, **kwargs)
    message = str(info.value)
    assert "history_bars" in message and bad in message
    assert calls.seen == []


def test_same_check_by_position_and_keyword(fake_env, invalid_argument, calls):
    for call in (lambda: calls.history_bars("000001.XSHE", 0, "1d"),
                 lambda: calls.history_bars("000001.XSHE", frequency="1d", bar_count=0)):
        with pytest.raises(invalid_argument, match="bar_count"):
            call()


@pytest.mark.parametrize("type_", [None, "Stock", "Fund", "CS", ["ETF", "LOF"], ("Future",)])
def test_all_instruments_types_pass(invalid_argument, calls, type_):
    assert calls.all_instruments(type_) == "frame"


@pytest.mark.parametrize("type_", ["Bond", ["CS", "Bond"], 3, [None]])
def test_all_instruments_types_fail(invalid_argument, calls, type_):
    with pytest.raises(invalid_argument, match="type"):
        calls.all_instruments(type_)
    assert calls.seen == []


@pytest.mark.parametrize("date", [
    "2017-01-03", "20170103", datetime.date(2017, 1, 3), datetime.datetime(2017, 1, 3, 15),
    pytest.param("pandas", id="Timestamp"),
])
def test_dates_pass(invalid_argument, calls, date):
    if date == "pandas":
        date = pytest.importorskip("pandas").Timestamp("2017-01-03")
    calls.get_previous_trading_date(date)
    calls.get_yield_curve(date, "1Y")
    assert len(calls.seen) == 2


@pytest.mark.parametrize("date", ["not a date", "2017-13-45", 20170103, None, b"2017-01-03"])
def test_dates_fail(invalid_argument, calls, date):
    with pytest.raises(invalid_argument, match="date"):
        calls.get_previous_trading_date(date)
    assert calls.seen == []


def test_ignore_none_lets_none_through(invalid_argument, calls):
    calls.get_yield_curve()
    calls.get_yield_curve(None, None)
    with pytest.raises(invalid_argument, match="tenor"):
        calls.get_yield_curve(tenor="11Y")
    with pytest.raises(invalid_argument, match="tenor"):
        calls.get_yield_curve(tenor=["1Y"])   # unhashable: no member either
    assert len(calls.seen) == 2


@pytest.mark.parametrize("n, ok", [(1, True), (3, True), (0, False), (-1, False), (1.0, False), ("1", False)])
def test_trading_date_step(invalid_argument, calls, n, ok):
    if ok:
        assert calls.get_previous_trading_date("2017-01-03", n) == "day"
    else:
        with pytest.raises(invalid_argument, match=r"\bn\b"):
            calls.get_previous_trading_date("2017-01-03", n)


@pytest.mark.parametrize("value, ok", [
    (1, True), (2.5, True), (float("nan"), True), ("1", False), (None, False), ([1], False),
])
def test_plot_value_is_number(invalid_argument, calls, value, ok):
    if ok:
        calls.plot("s", value)
    else:
        with pytest.raises(invalid_argument, match="value"):
            calls.plot("s", value)


def test_numpy_numbers_are_numbers(invalid_argument, calls):
    np = pytest.importorskip("numpy")
    calls.plot("s", np.float64(1.5))
    calls.plot("s", np.int64(2))
    assert len(calls.seen) == 2


@pytest.mark.parametrize("value, ok", [
    ("000001.XSHE", True), (["a", "b"], True), (("a",), True), ({"a"}, True), (5, False), (None, False),
])
def test_is_instance_of_pair(invalid_argument, calls, value, ok):
    if ok:
        calls.instruments(value)
    else:
        with pytest.raises(invalid_argument, match="id_or_symbols"):
            calls.instruments(value)


@pytest.mark.parametrize("value, ok", [
    ("000001.XSHE", True), ("平安银行", True), (["000001.XSHE", "IF1706"], True), (("IF1706",), True),
    ({"000001.XSHE": 1}.keys(), True), ([], True),
    ("NOPE", False), (["000001.XSHE", "NOPE"], False), ([1], False), (5, False), (None, False),
])
def test_are_valid_instruments(fake_env, invalid_argument, calls, value, ok):
    if ok:
        calls.update_universe(value)
        assert len(calls.seen) == 1
    else:
        with pytest.raises(invalid_argument, match="update_universe"):
            calls.update_universe(value)
        assert calls.seen == []


def test_instrument_objects_are_valid(fake_env, invalid_argument, calls):
    instrument = pytest.importorskip("voxtrel.model.instrument")
    ins = instrument.Instrument({"order_book_id": "000001.XSHE", "symbol": "平安银行", "type": "CS"})
    calls.update_universe(ins)
    calls.update_universe([ins, "IF1706"])
    calls.history_bars(ins, 1, "1d")
    assert len(calls.seen) == 3
    assert fake_env == ["IF1706"]


def test_generator_argument_reaches_body_whole(fake_env, invalid_argument, calls):
    calls.update_universe(x for x in ["000001.XSHE", "IF1706"])
    assert calls.seen == [("update_universe", ["000001.XSHE", "IF1706"])]
    calls.history_bars("000001.XSHE", 2, "1d", iter(["open", "close"]))
    assert calls.seen[-1][3] == ["open", "close"]


def test_direct_instrument_check(fake_env, invalid_argument):
    rule = verify_that("id_or_symbols")
    assert rule._are_valid_instruments("subscribe", ["000001.XSHE", "平安银行"])
    with pytest.raises(invalid_argument, match="subscribe"):
        rule._are_valid_instruments("subscribe", ["000001.XSHE", "ZZZ"])


def test_var_arguments_and_keywords(fake_env, invalid_argument, calls):
    calls.get_dividend("000001.XSHE", "2017-01-01", 1, 2, x=3)
    assert calls.seen == [("get_dividend", "000001.XSHE", "2017-01-01", (1, 2), {"x": 3})]
    with pytest.raises(invalid_argument, match="start_date"):
        calls.get_dividend("000001.XSHE", start_date="soon")

    @apply_rules(verify_that("limit").is_greater_than(0))
    def options(**kwargs):
        return kwargs

    assert options() == {}
    assert options(limit=2) == {"limit": 2}
    with pytest.raises(invalid_argument, match="limit"):
        options(limit=0)


def test_misfit_arguments_fail_as_the_interpreter_does(calls):
    with pytest.raises(TypeError, match="history_bars"):
        calls.history_bars("000001.XSHE")
    with pytest.raises(TypeError):
        calls.plot("s", 1, surplus=2)
    assert calls.seen == []


def test_rule_for_unknown_parameter_is_refused_at_decoration():
    with pytest.raises(ValueError, match="tenor"):
        @apply_rules(verify_that("tenor").is_in({"1Y"}))
        def f(date=None):
            return date


def test_result_and_failure_of_the_body_pass_through(invalid_argument):
    @apply_rules(verify_that("x").is_number())
    def f(x):
        if x < 0:
            raise ArithmeticError("negative")
        return x * 2

    assert f(2) == 4
    with pytest.raises(ArithmeticError, match="negative"):
        f(-1)


def test_rules_bind_to_a_declared_signature(invalid_argument):
    # compiled call bodies are not Python functions: they declare their
    # parameters through __signature__
    class Body(object):
        __name__ = "get_next_trading_date"
        __qualname__ = "get_next_trading_date"

        def __init__(self):
            self.calls = []
            self.__signature__ = inspect.Signature([
                inspect.Parameter("date", inspect.Parameter.POSITIONAL_OR_KEYWORD),
                inspect.Parameter("n", inspect.Parameter.POSITIONAL_OR_KEYWORD, default=1)])

        def __call__(self, *args, **kwargs):
            self.calls.append((args, kwargs))
            return "day"

    body = Body()
    checked = apply_rules(verify_that("n").is_instance_of(int).is_greater_or_equal_than(1))(body)
    assert isinstance(checked, types.FunctionType) and checked.__wrapped__ is body
    assert checked("2017-01-03") == "day" and checked("2017-01-03", n=2) == "day"
    with pytest.raises(invalid_argument, match=r"get_next_trading_date: invalid n\b"):
        checked("2017-01-03", 0)
    assert body.calls == [(("2017-01-03",), {}), (("2017-01-03",), {"n": 2})]


# every value goes the quick way (by position) and the full way (by keyword): both decide alike
@pytest.mark.parametrize("rule, values", [
    (lambda: verify_that("x").is_instance_of(int).is_greater_than(0),
     [1, 5, True, 0, -1, 1.5, "1", None, [1]]),
    (lambda: verify_that("x").is_instance_of(int).is_greater_or_equal_than(1), [1, 2, 0, 1.0, False]),
    (lambda: verify_that("x").is_instance_of((str, Iterable)), ["a", ["a"], (), 5, None]),
    (lambda: verify_that("x").is_valid_frequency(), ["1d", "1m", "1w", 1, None, ["1d"]]),
    (lambda: verify_that("x").is_in({"pre", "none", "post"}), ["pre", "post", "x", None, ["pre"]]),
    (lambda: verify_that("x").is_in(names.VALID_TENORS, ignore_none=True), ["1Y", None, "11Y", ["1Y"]]),
    (lambda: verify_that("x").are_valid_fields(names.VALID_HISTORY_FIELDS, ignore_none=True),
     [None, "close", ["close", "open"], (), "closing", ["close", 1], 5, b"close"]),
    (lambda: verify_that("x").are_valid_fields(names.VALID_INSTRUMENT_TYPES), [None, "Stock", ["CS"]]),
    (lambda: verify_that("x").is_valid_date(ignore_none=True),
     [None, "2017-01-03", datetime.date(2017, 1, 3), "soon", 20170103]),
    (lambda: verify_that("x").is_valid_date(ignore_none=False), [None, "20170103"]),
    (lambda: verify_that("x").is_number(), [1, 1.5, float("nan"), True, "1", None]),
    (lambda: verify_that("x").is_valid_instrument(), ["000001.XSHE", "平安银行", "NOPE", 5, None]),
    (lambda: verify_that("x").are_valid_instruments(),
     ["000001.XSHE", ["IF1706", "平安银行"], [], "NOPE", ["NOPE"], [1], 5]),
])
def test_quick_and_full_checks_agree(fake_env, invalid_argument, rule, values):
    @apply_rules(rule())
    def f(x, y=None):
        return x

    for value in values:
        outcomes = []
        for call in (lambda: f(value), lambda: f(x=value), lambda: f(value, 1)):
            try:
                call()
            except invalid_argument:
                outcomes.append(False)
            else:
                outcomes.append(True)
        assert outcomes in ([True] * 3, [False] * 3), value


def test_quick_checks_pass_positional_calls_without_binding(fake_env, invalid_argument, calls, monkeypatch):
    def no_binding(*args, **kwargs):
        raise AssertionError("bound")

    monkeypatch.setattr(inspect.Signature, "bind", no_binding)
    assert calls.history_bars("000001.XSHE", 5, "1d", "close") == "bars"
    calls.plot("s", 1)
    assert len(calls.seen) == 2


def test_instrument_rule_takes_any_iterable(fake_env, invalid_argument, calls):
    class Sequence(object):
        # iterable through the old item protocol only
        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            return ["000001.XSHE", "IF1706"][i]

    calls.update_universe(Sequence())
    calls.update_universe({"000001.XSHE": 1}.keys())
    assert len(calls.seen) == 2
    with pytest.raises(invalid_argument, match="update_universe"):
        calls.update_universe(iter([1]))
