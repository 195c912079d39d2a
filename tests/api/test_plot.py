"""The plot store and the plot call."""
import collections
import datetime

import pytest

from voxtrel.const import EXECUTION_PHASE as P
from voxtrel.execution_context import PhaseError
from voxtrel.utils.chart_series import ChartSeries
from voxtrel.utils.exception import VXInvalidArgument

D = datetime.datetime


def test_new_store_is_empty():
    store = ChartSeries()
    plots = store.get_plots()
    assert plots == {} and isinstance(plots, collections.defaultdict) and plots.default_factory is dict
    assert vars(store) == {"_plots": plots}
    assert ChartSeries().get_plots() is not plots


def test_points_in_order_and_later_value_wins():
    store = ChartSeries()
    plots = store.get_plots()
    assert store.add_plot(D(2017, 1, 3), "b", 1.0) is None
    store.add_plot(D(2017, 1, 3), "a", 5)
    store.add_plot(D(2017, 1, 4), "b", 2.0)
    store.add_plot(D(2017, 1, 3), "b", 3.0)
    # the live mapping, points added after get_plots show through it
    assert store.get_plots() is plots
    assert list(plots) == ["b", "a"]
    assert list(plots["b"].items()) == [(D(2017, 1, 3), 3.0), (D(2017, 1, 4), 2.0)]
    assert plots["a"] == {D(2017, 1, 3): 5}


def test_store_takes_any_key_and_value():
    store = ChartSeries()
    store.add_plot(1, ("a", 1), "text")
    store.add_plot(None, ("a", 1), None)
    assert store.get_plots() == {("a", 1): {1: "text", None: None}}
    with pytest.raises(TypeError):
        store.add_plot([], "s", 1)      # a time that cannot be a key


def test_changes_by_the_caller_change_the_store():
    store = ChartSeries()
    store.get_plots()["x"][1] = 2
    assert store.get_plots() == {"x": {1: 2}}


def test_add_plot_needs_its_arguments():
    with pytest.raises(TypeError):
        ChartSeries().add_plot(1, "s")


@pytest.mark.parametrize("phase", [P.ON_BAR, P.ON_TICK, P.SCHEDULED])
def test_plot_reaches_the_store(api, calls, phase):
    api.env.calendar_dt = D(2017, 1, 4, 14, 30)
    with api.phase(phase):
        assert calls.plot("pnl", 1.5) is None
        calls.plot("pnl", 2)
    assert api.env.plot_store.get_plots() == {"pnl": {D(2017, 1, 4, 14, 30): 2}}
    assert isinstance(api.env.plot_store, ChartSeries)


@pytest.mark.parametrize("phase", [P.ON_INIT, P.BEFORE_TRADING, P.AFTER_TRADING, P.OPEN_AUCTION, P.GLOBAL])
def test_plot_refused_outside_its_phases(api, calls, phase):
    with api.phase(phase):
        with pytest.raises(PhaseError):
            calls.plot("pnl", 1)
    assert api.env.plot_store is None


def test_plot_returns_none_whatever_the_environment_says(on_bar, calls, monkeypatch):
    seen = []
    monkeypatch.setattr(on_bar.env, "add_plot", lambda *args: seen.append(args) or "something")
    assert calls.plot("s", 3) is None
    assert seen == [("s", 3)]


@pytest.mark.parametrize("value", ["1", None, [1]])
def test_plot_of_no_number(on_bar, calls, value):
    with pytest.raises(VXInvalidArgument, match="plot: invalid value argument"):
        calls.plot("s", value)
    assert on_bar.env.plot_store is None
