"""Moving-average crossover over the stocks of the bundle: hold a stock while its 10-day average
of closes is above its 30-day one; buy when the short average crosses above, sell when it
crosses below. Each holding takes an equal share of the portfolio."""

FAST, SLOW = 10, 30


def init(context):
    # every stock the bundle lists at the start, de-listed ones dropped by the watch list later
    context.stocks = sorted(all_instruments("CS")["order_book_id"])
    subscribe(context.stocks)
    context.weight = 0.95 / len(context.stocks)


def handle_bar(context, bar_dict):
    for stock in context.stocks:
        closes = history_bars(stock, SLOW + 1, "1d", "close")
        if closes is None or len(closes) <= SLOW:
            continue
        fast_now, fast_before = closes[-FAST:].mean(), closes[-FAST - 1:-1].mean()
        slow_now, slow_before = closes[-SLOW:].mean(), closes[-SLOW - 1:-1].mean()
        held = context.portfolio.positions[stock].quantity
        if fast_before <= slow_before and fast_now > slow_now and not held:
            order_target_percent(stock, context.weight)
        elif fast_before >= slow_before and fast_now < slow_now and held:
            order_target_percent(stock, 0)
