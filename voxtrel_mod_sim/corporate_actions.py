"""Splits and cash dividends of instruments by their ex-date, read from the data facade once per
instrument (a backtest asks for every held stock on every trading day)."""
from voxtrel.environment import Environment


def day_int(dt):
    """The yyyymmdd integer of a date or datetime."""
    return dt.year * 10000 + dt.month * 100 + dt.day


class CorporateActions(object):
    def __init__(self):
        self._tables = {}

    def on(self, order_book_id, day):
        """(split factor, cash dividend per share, payable date) of the instrument with ex-date
        `day` (yyyymmdd), or None. The factor is 1.0 without a split, the dividend 0.0 without
        one; the dividend is per share held before the split."""
        table = self._tables.get(order_book_id)
        if table is None:
            table = self._tables[order_book_id] = self._read(order_book_id)
        return table.get(day)

    @staticmethod
    def _read(order_book_id):
        gateway = Environment.get_instance().market_gateway
        table = {}
        splits = gateway.get_split(order_book_id)
        if splits is not None:
            for ex_date, factor in zip(splits["ex_date"], splits["split_factor"]):
                day = int(ex_date)
                day = day // 1000000 if day > 100000000 else day
                table[day] = (float(factor), 0.0, day)
        dividends = gateway.get_dividend(order_book_id)
        if dividends is not None:
            for row in dividends:
                ex_date = int(row["ex_dividend_date"])
                per_share = float(row["dividend_cash_before_tax"]) / float(row["round_lot"])
                factor, earlier, _ = table.get(ex_date, (1.0, 0.0, 0))
                table[ex_date] = (factor, earlier + per_share, int(row["payable_date"]))
        return table
