"""The plug-in entry: installs the broker and builds the portfolio over a stock account."""
from voxtrel.interface import AbstractMod
from voxtrel.model.portfolio import Portfolio

from voxtrel_mod_sim.broker import SimBroker
from voxtrel_mod_sim.stock_account import StockAccount
from voxtrel_mod_sim.stock_position import StockPosition


class SimMod(AbstractMod):
    """start_up: the broker, the stock account and position models, and a portfolio of one
    unit per yuan of starting cash over the stock account (``config.base.accounts["STOCK"]``),
    starting on ``config.base.start_date``."""

    def start_up(self, env, mod_config):
        env.set_broker(SimBroker(env))
        env.set_account_model("STOCK", StockAccount)
        env.set_position_model("STOCK", StockPosition)
        starting_cash = env.config.base.accounts["STOCK"]
        accounts = {"STOCK": StockAccount(starting_cash)}
        env.portfolio = Portfolio(env.config.base.start_date, 1.0, starting_cash, accounts)

    def tear_down(self, code, exception=None):
        pass


def load_mod():
    return SimMod()
