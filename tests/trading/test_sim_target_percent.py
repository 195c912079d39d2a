"""order_target_percent of the simulation plug-in, as a strategy calls it, and the daily price
pass of the accounts over their positions."""
import pytest

from voxtrel.const import SIDE
from voxtrel.events import EVENT, Event
from voxtrel.model.order import Order
from voxtrel.utils.exception import VXInvalidArgument

from voxtrel_mod_sim import StockAccount, StockPosition

STOCK = "000001.XSHE"


@pytest.fixture
def otp(sim, api_as_imported):
    from voxtrel.api import core_calls
    from voxtrel_mod_sim import api
    api.register()
    stock = sim.add(STOCK, symbol="PAYH", round_lot=100)
    sim._instruments["PAYH"] = stock  # the stand-in facade finds it by its symbol too
    sim.add("IF1706", type="Future")
    sim.prices.update({STOCK: 10.0, "IF1706": 3500.0})
    return core_calls.order_target_percent


def test_a_target_is_reached_and_left_in_round_lots(sim, otp):
    bought = otp(STOCK, 0.1234)
    assert isinstance(bought, list) and len(bought) == 1 and isinstance(bought[0], Order)
    assert bought[0].side == SIDE.BUY and bought[0].filled_quantity == 1200
    assert sim.portfolio.positions[STOCK].quantity == 1200
    assert otp(STOCK, 0.1234) is None  # already there
    sold = otp("PAYH", 0)  # by symbol: the same stock
    assert [o.side for o in sold] == [SIDE.SELL] and sold[0].order_book_id == STOCK
    assert sim.portfolio.positions[STOCK].quantity == 0


def test_a_limit_price_sizes_the_order(sim, otp):
    (order,) = otp(STOCK, 0.1, 20.0)
    assert order.quantity == 500 and order.frozen_price == 20.0


@pytest.mark.parametrize("args, message", [
    ((STOCK, 1.5), "percent must lie between 0 and 1"),
    (("IF1706", 0.1), "is a future"),
    (("NOPE", 0.1), "invalid id_or_ins argument"),
    ((STOCK, "half"), "invalid percent argument"),
])
def test_bad_targets_are_the_strategy_s_errors(sim, otp, args, message):
    with pytest.raises(VXInvalidArgument, match=message):
        otp(*args)
    assert sim.env.broker.get_open_orders() == [] and not sim.portfolio.positions


class Recording(StockPosition):
    updates = []

    def update_last_price(self):
        Recording.updates.append(self.order_book_id)
        super().update_last_price()


def test_the_day_s_prices_reach_the_positions(sim):
    account = sim.account
    sim.add(STOCK)
    sim.add("600000.XSHG")
    for order_book_id in (STOCK, "600000.XSHG"):
        account.positions.get_or_create(order_book_id)._last_price = 9.0
    sim.prices[STOCK] = 11.0  # the other has no price today: it keeps its last one
    sim.env.event_bus.publish_event(Event(EVENT.PRE_BAR))
    assert [p._last_price for p in account.positions.values()] == [11.0, 9.0]


def test_a_position_class_s_own_price_update_runs(sim):
    class Account(StockAccount):
        position_class = Recording

    account = Account(1000.0)
    sim.add(STOCK)
    account.positions.get_or_create(STOCK)
    sim.prices[STOCK] = 11.0
    Recording.updates.clear()
    sim.env.event_bus.publish_event(Event(EVENT.PRE_BAR))
    assert Recording.updates == [STOCK] and account.positions[STOCK].last_price == 11.0
