"""Fills at the bar's close, with the fee rules, checked against figures worked out by hand
from the bundle's closes and commission table."""
import datetime

import pytest

DAY1, DAY2 = datetime.date(2015, 1, 5), datetime.date(2015, 1, 6)


@pytest.fixture
def gateway(sample_bundle):
    from voxtrel.data.bundle_source import BundleSource
    from voxtrel.data.market_gateway import MarketGateway
    return MarketGateway(BundleSource(sample_bundle))


def close(gateway, order_book_id, day):
    return gateway.get_bar(order_book_id, day).close


def test_stocks_pay_the_commission_with_its_minimum_and_the_stamp_tax_on_sells(backtest, write_strategy, gateway):
    strategy = write_strategy('''
        def handle_bar(context, bar_dict):
            if context.now.day == 5:
                order("600519.XSHG", 1000)
                order("000001.XSHE", 100)
            else:
                order_to("600519.XSHG", 0)
                order_to("000001.XSHE", 0)
    ''')
    result = backtest(strategy, DAY1, DAY2)

    def commission(value):
        return max(value * 0.0008, 5.0)

    cash = 1e6
    for stock, shares in (("600519.XSHG", 1000), ("000001.XSHE", 100)):
        bought, sold = close(gateway, stock, DAY1) * shares, close(gateway, stock, DAY2) * shares
        cash += sold - bought - commission(bought) - commission(sold) - sold * 0.001
    assert result.trades == 4
    assert result.figures["positions"] == 0
    assert result.figures["cash"] == pytest.approx(cash, abs=1e-6)
    assert result.figures["total_value"] == pytest.approx(cash, abs=1e-6)


def test_fee_rules_of_the_run_replace_the_defaults(backtest, write_strategy, gateway):
    from voxtrel_mod_sim.close_broker import FeeRules
    strategy = write_strategy('''
        def handle_bar(context, bar_dict):
            if context.now.day == 5:
                order("600519.XSHG", 1000)
    ''')
    result = backtest(strategy, DAY1, DAY1, fee_rules=FeeRules(0.001, 0.0, 0.0, 2.0))
    value = close(gateway, "600519.XSHG", DAY1) * 1000
    assert result.figures["cash"] == pytest.approx(1e6 - value - value * 0.001 * 2.0, abs=1e-6)


@pytest.mark.parametrize("same_day", [False, True], ids=["closed-next-day", "closed-the-same-day"])
def test_futures_pay_the_commission_table_and_settle_daily(backtest, write_strategy, gateway, same_day):
    contract = "IF1503"
    strategy = write_strategy('''
        def handle_bar(context, bar_dict):
            if context.now.day == 5:
                order("{0}", 2)
            if context.now.day == 6 or {1}:
                order_to("{0}", 0)
    '''.format(contract, same_day))
    result = backtest(strategy, DAY1, DAY2, cash=1e5, future_cash=1e6)
    info = gateway.get_commission_info(contract)
    multiplier = gateway.instruments(contract).contract_multiplier
    opened = close(gateway, contract, DAY1)
    closed = opened if same_day else close(gateway, contract, DAY2)
    close_rate = info["close_commission_today_ratio"] if same_day else info["close_commission_ratio"]
    fees = 2 * multiplier * (opened * info["open_commission_ratio"] + closed * close_rate)
    pnl = 2 * multiplier * (closed - opened)
    assert result.trades == 2 and result.figures["positions"] == 0
    assert result.figures["total_value"] == pytest.approx(1.1e6 + pnl - fees, abs=1e-6)


def test_an_order_of_a_suspended_stock_is_turned_down(backtest, write_strategy):
    # 600000.XSHG is suspended from 2016-11-11 to 2017-01-05
    strategy = write_strategy('''
        def handle_bar(context, bar_dict):
            context.placed = order("600000.XSHG", 100)
    ''')
    result = backtest(strategy, datetime.date(2016, 11, 14), datetime.date(2016, 11, 15))
    assert result.trades == 0 and result.figures["cash"] == 1e6
