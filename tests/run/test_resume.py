"""A run persisted mid-way, ended there or killed there, resumes to the figures of a run that
went through in one go."""
import datetime
import os
import signal
import subprocess
import sys

import pytest

from voxtrel.run.backtest import BadInput

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
MIDWAY = datetime.date(2016, 6, 30)

RUNS = [("ma_crossover.py", {}), ("momentum_rotation.py", {}), ("future_trend.py", {"cash": 1e5, "future_cash": 1e6})]


def same_result(resumed, whole):
    assert resumed.days == whole.days and resumed.trades == whole.trades
    assert resumed.figures == whole.figures
    assert resumed.statistics == whole.statistics


@pytest.mark.parametrize("example, options", RUNS, ids=[r[0] for r in RUNS])
def test_a_run_ended_midway_goes_on_to_the_figures_of_one_run(backtest, tmp_path, example, options):
    strategy = os.path.join(EXAMPLES, example)
    whole = backtest(strategy, **options)
    persist = str(tmp_path / "state")
    first = backtest(strategy, end=MIDWAY, persist=persist, **options)
    assert first.days[-1] == MIDWAY and first.resumed_after is None
    resumed = backtest(strategy, persist=persist, **options)
    assert resumed.resumed_after[0] == MIDWAY
    same_result(resumed, whole)


KILLER = '''
import os, signal
exec(compile(open({example!r}, encoding="utf-8").read(), {example!r}, "exec"))
_handler = globals()[{handler!r}]


def {handler}(*args):
    _handler(*args)
    if context.now.date().isoformat() == {day!r} and not os.path.exists({marker!r}):
        open({marker!r}, "w").close()
        os.kill(os.getpid(), signal.SIGKILL)
'''


@pytest.mark.parametrize("handler, day", [("handle_bar", "2016-02-03"), ("before_trading", "2017-03-01")])
def test_a_run_killed_midway_resumes_to_the_figures_of_one_run(backtest, sample_bundle, tmp_path, handler, day):
    example = os.path.join(EXAMPLES, "momentum_rotation.py")
    strategy = tmp_path / "killed.py"
    strategy.write_text(KILLER.format(example=example, handler=handler, day=day, marker=str(tmp_path / "killed")))
    persist = str(tmp_path / "state")
    command = [sys.executable, "-m", "voxtrel.run", str(strategy), "-s", "2015-01-05", "-e", "2017-12-29",
               "-c", "1000000", "-b", sample_bundle, "-p", persist]
    killed = subprocess.run(command, cwd=ROOT, capture_output=True, text=True)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    resumed = backtest(str(strategy), persist=persist)
    assert resumed.resumed_after is not None and resumed.resumed_after[0].isoformat() <= day
    same_result(resumed, backtest(example))


def test_a_persist_folder_of_another_run_is_refused(backtest, write_strategy, tmp_path):
    strategy = write_strategy("def handle_bar(context, bar_dict):\n    pass\n")
    persist = str(tmp_path / "state")
    backtest(strategy, end=MIDWAY, persist=persist)
    with pytest.raises(BadInput, match="holds a run with start date 2015-01-05, cash 1e"):
        backtest(strategy, cash=2e6, persist=persist)
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "notes.txt").write_text("mine")
    with pytest.raises(BadInput, match="holds no run state"):
        backtest(strategy, persist=str(tmp_path / "other"))
