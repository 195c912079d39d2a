"""A small simulation plug-in on the engine's trading bases: a stock account with its stock
positions, and a broker that fills a submitted order at the instrument's current price.

Wiring, as a run's set-up (or a test) does it; ``SimMod.start_up`` does the same from the
run configuration:

    env = Environment(config)                  # with env.price_board and env.market_gateway set
    env.set_broker(SimBroker(env))
    account = StockAccount(100000.0)            # Positions(StockPosition), listeners on the bus
    env.portfolio = Portfolio(start_date, 1.0, 100000.0, {"STOCK": account})
    env.portfolio.order("000001.XSHE", 100, MarketOrder())

The broker publishes the order events and TRADE on the environment's event bus, each with the
order's ``account`` (from the portfolio) and ``order`` (and ``trade``); accounts take the
events that name them.
"""
from voxtrel_mod_sim.stock_position import StockPosition
from voxtrel_mod_sim.stock_account import StockAccount
from voxtrel_mod_sim.broker import SimBroker
from voxtrel_mod_sim.mod import SimMod, load_mod

__all__ = ["StockPosition", "StockAccount", "SimBroker", "SimMod", "load_mod"]
