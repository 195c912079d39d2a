"""The plug-in of a daily backtest over a data bundle: installs the price board over the run's
bar map, the broker that fills at the day's close with the run's fees, the stock and futures
account and position models, the portfolio over both accounts (with the bundle's corporate
actions in the stock account), and the ``order_target_percent`` call of the strategy API.

Its configuration: ``bar_map`` (the run's bar map) and ``fee_rules`` (a FeeRules, or None for
the defaults); the starting cash comes from ``config.base.accounts``."""
from voxtrel.interface import AbstractMod
from voxtrel.model.portfolio import Portfolio

from voxtrel_mod_sim import api
from voxtrel_mod_sim.close_broker import CloseBroker
from voxtrel_mod_sim.future_account import FutureAccount
from voxtrel_mod_sim.future_position import FuturePosition
from voxtrel_mod_sim.price_board import DailyPriceBoard
from voxtrel_mod_sim.stock_account import StockAccount
from voxtrel_mod_sim.stock_position import StockPosition


class BacktestMod(AbstractMod):
    def start_up(self, env, mod_config):
        board = DailyPriceBoard(env, mod_config.bar_map)
        env.set_price_board(board)
        env.set_broker(CloseBroker(env, board, mod_config.fee_rules))
        for account_type, account_model, position_model in (("STOCK", StockAccount, StockPosition),
                                                            ("FUTURE", FutureAccount, FuturePosition)):
            env.set_account_model(account_type, account_model)
            env.set_position_model(account_type, position_model)
        base = env.config.base
        stock_cash, future_cash = base.accounts["STOCK"], base.accounts["FUTURE"]
        accounts = {"STOCK": StockAccount(stock_cash, corporate_actions=True), "FUTURE": FutureAccount(future_cash)}
        env.portfolio = Portfolio(base.start_date, 1.0, stock_cash + future_cash, accounts)
        api.register()

    def tear_down(self, code, exception=None):
        pass


def load_mod():
    return BacktestMod()
