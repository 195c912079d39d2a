"""A strategy API call that the plug-in adds: ``order_target_percent``."""
from voxtrel.api import core_calls
from voxtrel.api.core_calls import assure_order_book_id, cal_style
from voxtrel.environment import Environment
from voxtrel.model.order import LimitOrder, MarketOrder, Order
from voxtrel.utils.arg_checker import apply_rules, verify_that
from voxtrel.utils.exception import VXInvalidArgument
from voxtrel.utils.logger import user_system_log


def order_target_percent(id_or_ins, percent, price=None, style=None):
    """Orders what brings the holding of a stock or fund to `percent` (0 to 1) of the portfolio's
    total value, in whole round lots, at the last price (or at `price` as a limit). Returns the
    list of orders, or None when nothing is to be traded or the instrument has no price."""
    if not 0 <= percent <= 1:
        raise VXInvalidArgument("order_target_percent: percent must lie between 0 and 1, got {!r}".format(percent))
    env = Environment.get_instance()
    gateway = env.market_gateway
    if isinstance(id_or_ins, str):
        # one look-up gives both the id and the instrument (the argument rule found it known)
        instrument = gateway.instruments(id_or_ins)
        order_book_id = instrument.order_book_id
    else:
        order_book_id = assure_order_book_id(id_or_ins)
        instrument = gateway.instruments(order_book_id)
    if instrument.type == "Future":
        raise VXInvalidArgument("order_target_percent: {} is a future; order it with order or order_to".format(
            order_book_id))
    style = MarketOrder() if price is None and style is None else cal_style(price, style)
    at = style.get_limit_price() if isinstance(style, LimitOrder) else env.get_last_price(order_book_id)
    if not at > 0:
        user_system_log.warn("order_target_percent: {} has no price to size the order at".format(order_book_id))
        return None
    lot = getattr(instrument, "round_lot", 1) or 1
    quantity = int(env.portfolio.total_value * percent / at / lot) * lot
    # what order_to does with a whole quantity and a style, without its layers a second time
    placed = env.portfolio.order(order_book_id, quantity, style, target=True)
    return [placed] if isinstance(placed, Order) else placed


def register():
    """Adds the call to the strategy API (once per process)."""
    if "order_target_percent" in core_calls.__all__:
        return
    checked = apply_rules(verify_that("id_or_ins").is_valid_instrument(), verify_that("percent").is_number())
    core_calls.register_api("order_target_percent", core_calls.decorate_api_exc(checked(order_target_percent)))
