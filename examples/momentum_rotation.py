"""Monthly rotation: on the first trading day of each month, hold the three stocks of the bundle
with the best 20-day return (from the open of the window to the last close), each with a third
of the portfolio, in whole lots of 100 shares."""

HOLD, LOOKBACK, LOT = 3, 20, 100


def init(context):
    context.month = None
    context.chosen = []


def before_trading(context):
    month = context.now.month
    context.rebalance = month != context.month
    context.month = month
    if context.rebalance:
        stocks = list(all_instruments("CS")["order_book_id"])
        update_universe(stocks)  # the bar map's keys() walk these


def handle_bar(context, bar_dict):
    if not context.rebalance:
        return
    scores = {}
    for stock in bar_dict.keys():
        window = history_bars(stock, LOOKBACK, "1d", ["open", "close"])
        if window is not None and len(window) == LOOKBACK and bar_dict[stock].is_trading:
            scores[stock] = window["close"][-1] / window["open"][0] - 1
    chosen = sorted(scores, key=lambda s: (-scores[s], s))[:HOLD]
    for stock in context.chosen:
        if stock not in chosen:
            order_to(stock, 0)
    budget = context.portfolio.total_value * 0.98 / HOLD
    for stock in chosen:
        shares = int(budget / bar_dict[stock].close / LOT) * LOT
        order_to(stock, shares)
    context.chosen = chosen
    logger.info("holding {}", ", ".join(chosen))
    plot("unit net value", context.portfolio.unit_net_value)
