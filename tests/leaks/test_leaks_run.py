"""A whole backtest, repeated: what the run wires together (data source and facade, bar map,
event bus, executor, portfolio, state keeper, strategy scope) leaves nothing behind, fresh or
resumed from its persist folder."""
import datetime
import shutil
import textwrap

import pytest

STRATEGY = textwrap.dedent('''
    def init(context):
        context.stocks = ["000001.XSHE", "600519.XSHG"]
        subscribe(context.stocks)

    def handle_bar(context, bar_dict):
        for stock in context.stocks:
            closes = history_bars(stock, 5, "1d", "close")
            if len(closes) == 5 and closes[-1] > closes.mean():
                order_target_percent(stock, 0.4)
            else:
                order_to(stock, 0)
''')


@pytest.mark.parametrize("resumed", [False, True], ids=["fresh", "resumed"])
def test_a_repeated_backtest_keeps_nothing(leakcheck, sample_bundle, tmp_path, resumed, api_as_imported):
    from voxtrel.run.backtest import Backtest, run_backtest
    from voxtrel.utils.logger import system_log, user_system_log
    strategy = tmp_path / "strategy.py"
    strategy.write_text(STRATEGY)
    persist = str(tmp_path / "state")

    def run(end=datetime.date(2015, 1, 30)):
        if not resumed:
            shutil.rmtree(persist, ignore_errors=True)
        run_backtest(Backtest(str(strategy), datetime.date(2015, 1, 5), end, 1e6, sample_bundle, persist=persist))
        # the loggers keep a bounded record of what they logged (restores are logged)
        system_log.clear()
        user_system_log.clear()

    if resumed:
        run(datetime.date(2015, 1, 16))
    leakcheck(run, warmup=10, repeat=40)
