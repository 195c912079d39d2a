"""The strategies of examples/ over the whole sample bundle, to their final figures: any change
in how the engine reads data, fills orders, charges fees or settles shows here."""
import os

import pytest

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")

# example, its options, trades, final figures, some risk statistics
CASES = [
    ("ma_crossover.py", {}, 282,
     {"total_value": 1025961.82, "cash": 485114.82, "market_value": 540847.0, "positions": 6},
     {"return": 0.025962, "annual_return": 0.00862, "benchmark_return": -0.111571, "max_drawdown": 0.115235,
      "sharpe": -0.347115, "beta": 0.003429}),
    ("momentum_rotation.py", {}, 175,
     {"total_value": 1890623.11, "cash": 37739.11, "market_value": 1852884.0, "positions": 3},
     {"return": 0.890623, "annual_return": 0.237726, "max_drawdown": 0.170636, "sharpe": 1.096737,
      "alpha": 0.194967}),
    ("future_trend.py", {"cash": 1e5, "future_cash": 1e6}, 199,
     {"total_value": 1460016.27, "cash": 1323801.27, "market_value": -908100.0, "positions": 1},
     {"return": 0.327288, "annual_return": 0.099452, "max_drawdown": 0.246005, "sharpe": 0.394038,
      "beta": 0.089265}),
]


@pytest.mark.parametrize("example, options, trades, figures, statistics", CASES, ids=[c[0] for c in CASES])
def test_an_example_runs_to_its_known_figures(backtest, example, options, trades, figures, statistics):
    result = backtest(os.path.join(EXAMPLES, example), **options)
    assert len(result.days) == 741 and result.trades == trades
    for name, value in figures.items():
        assert result.figures[name] == pytest.approx(value, abs=0.005), name
    for name, value in statistics.items():
        assert result.statistics[name] == pytest.approx(value, abs=5e-7), name
    cash = options.get("cash", 1e6) + options.get("future_cash", 0.0)
    assert result.figures["unit_net_value"] == pytest.approx(result.figures["total_value"] / cash)
    assert result.statistics["return"] == pytest.approx(result.figures["unit_net_value"] - 1)
