"""Subscription ("Buy") and redemption ("Sell") fee rates of public funds.

Keyed by the instrument record's ``fund_type``; rates are fractions of the
traded amount.
"""

__all__ = ["PUBLIC_FUND_COMMISSION"]

PUBLIC_FUND_COMMISSION = {
    "Stock": {"Buy": 0.015, "Sell": 0.005},
    "Hybrid": {"Buy": 0.015, "Sell": 0.005},
    "Index": {"Buy": 0.012, "Sell": 0.005},
    "Bond": {"Buy": 0.008, "Sell": 0.001},
    "Money": {"Buy": 0.0, "Sell": 0.0},
    "QDII": {"Buy": 0.016, "Sell": 0.005},
    "FOF": {"Buy": 0.012, "Sell": 0.005},
    "Other": {"Buy": 0.015, "Sell": 0.005},
}
