"""Runs of whole backtests over the small sample bundle."""
import datetime
import os
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
FIRST, LAST = datetime.date(2015, 1, 5), datetime.date(2017, 12, 29)


@pytest.fixture
def write_strategy(tmp_path):
    """Writes a strategy's source (dedented) to a file of the test's folder; its path."""
    def write(source, name="strategy.py"):
        path = tmp_path / name
        path.write_text(textwrap.dedent(source), encoding="utf-8")
        return str(path)
    return write


@pytest.fixture
def backtest(sample_bundle):
    """Runs a strategy file over the sample bundle (the whole of it unless told otherwise)."""
    from voxtrel.run.backtest import Backtest, run_backtest

    def run(strategy, start=FIRST, end=LAST, cash=1e6, **options):
        return run_backtest(Backtest(strategy, start, end, cash, sample_bundle, **options))
    return run



@pytest.fixture(autouse=True)
def _api_as_imported(api_as_imported):
    pass
