"""Trend following on the CSI 300 index future: hold one contract long while the index closes
above its 20-day average of closes, one short while it closes below. The contract held is the
nearest IF contract that expires more than a week ahead; it is rolled before expiry.

Needs cash in the futures account: --future-cash 1000000."""
import datetime

UNDERLYING, INDEX, WINDOW = "IF", "000300.XSHG", 20


def init(context):
    context.contract = None


def before_trading(context):
    cutoff = context.now + datetime.timedelta(days=7)
    futures = all_instruments("Future")
    ahead = futures[(futures["underlying_symbol"] == UNDERLYING) & (futures["de_listed_date"] > cutoff)]
    contract = ahead.sort_values("de_listed_date")["order_book_id"].iloc[0]
    if contract != context.contract:
        if context.contract is not None:
            order_to(context.contract, 0)  # filled at today's close, before the new one is opened
            unsubscribe(context.contract)
            logger.info("rolling {} into {}", context.contract, contract)
        subscribe(contract)
        context.contract = contract


def handle_bar(context, bar_dict):
    closes = history_bars(INDEX, WINDOW, "1d", "close")
    if len(closes) < WINDOW:
        return
    target = 1 if closes[-1] > closes.mean() else -1
    order_to(context.contract, target)
    plot("index over its average", closes[-1] / closes.mean())
