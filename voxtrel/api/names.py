"""Accepted values of strategy API arguments.

The API reads these once, when it decorates its calls.
"""

__all__ = ["VALID_TENORS", "VALID_HISTORY_FIELDS", "VALID_INSTRUMENT_TYPES"]

# Tenors of the yield curve, overnight ("0S") to fifty years.
VALID_TENORS = (
    "0S", "1M", "2M", "3M", "6M", "9M",
    "1Y", "2Y", "3Y", "4Y", "5Y", "6Y", "7Y", "8Y", "9Y", "10Y",
    "15Y", "20Y", "30Y", "40Y", "50Y",
)

# Bar fields history can be asked for; the last five exist for some
# instrument classes only (limits for stocks, futures and funds, net values
# for funds).
VALID_HISTORY_FIELDS = (
    "datetime", "open", "high", "low", "close", "volume", "total_turnover",
    "open_interest", "basis_spread", "settlement", "prev_settlement",
    "limit_up", "limit_down", "acc_net_value", "unit_net_value", "discount_rate",
)

# Instrument type texts, plus "Stock" (common stocks) and "Fund" (the listed
# fund types), which the instrument listing expands.
VALID_INSTRUMENT_TYPES = (
    "CS", "ETF", "LOF", "SF", "FenjiMu", "FenjiA", "FenjiB", "INDX", "Future",
    "PublicFund", "Stock", "Fund",
)
