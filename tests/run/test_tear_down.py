"""The code that a run's end hands to the plug-in's tear-down: success, the user's failure, or
an internal error of the engine."""
import datetime

import pytest

from voxtrel.const import EXIT_CODE

DAY1, DAY2 = datetime.date(2015, 1, 5), datetime.date(2015, 1, 6)


@pytest.fixture
def torn_down(monkeypatch):
    """The (code, exception) pairs the plug-in's tear-down is given."""
    from voxtrel_mod_sim import backtest_mod
    calls = []
    monkeypatch.setattr(backtest_mod.BacktestMod, "tear_down",
                        lambda self, code, exception=None: calls.append((code, exception)))
    return calls


def engine_failure(monkeypatch, error):
    """Makes the engine itself raise `error` once the run's loop is over."""
    from voxtrel.run import backtest as run

    def fail(*args, **kwargs):
        raise error
    monkeypatch.setattr(run, "_result", fail)


@pytest.mark.parametrize("source, expected", [
    ("def handle_bar(context, bar_dict):\n    pass\n", EXIT_CODE.EXIT_SUCCESS),
    ("def handle_bar(context, bar_dict):\n    1 / 0\n", EXIT_CODE.EXIT_USER_ERROR),
    ("def handle_bar(context, bar_dict):\n    order('000001.XSHE', 'lots')\n", EXIT_CODE.EXIT_USER_ERROR),
    ("def init(context):\n    raise KeyError('mine')\n", EXIT_CODE.EXIT_USER_ERROR),
    ("def handle_bar(context, bar_dict)\n    pass\n", EXIT_CODE.EXIT_USER_ERROR),   # does not compile
], ids=["success", "strategy-error", "refused-argument", "init-error", "syntax-error"])
def test_strategy_outcomes(backtest, write_strategy, torn_down, source, expected):
    strategy = write_strategy(source)
    if expected is EXIT_CODE.EXIT_SUCCESS:
        backtest(strategy, DAY1, DAY2)
    else:
        with pytest.raises(Exception):
            backtest(strategy, DAY1, DAY2)
    [(code, exception)] = torn_down
    assert code is expected
    assert (exception is None) == (expected is EXIT_CODE.EXIT_SUCCESS)


@pytest.mark.parametrize("error, expected", [
    (RuntimeError("engine fault"), EXIT_CODE.EXIT_INTERNAL_ERROR),
    (KeyboardInterrupt(), EXIT_CODE.EXIT_USER_ERROR),
], ids=["engine-error", "interrupt"])
def test_engine_outcomes(backtest, write_strategy, torn_down, monkeypatch, error, expected):
    strategy = write_strategy("def handle_bar(context, bar_dict):\n    pass\n")
    engine_failure(monkeypatch, error)
    with pytest.raises(type(error)):
        backtest(strategy, DAY1, DAY2)
    assert torn_down == [(expected, error)]
