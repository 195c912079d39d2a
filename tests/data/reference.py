"""The plain numpy steps that the stores' native paths must agree with, bit for bit, and the
line_map entries that no read may accept."""
import numpy as np

# line_map entries that point outside a table of 10 rows, or are no run of rows at all
BAD_RUNS = [[0, 11], [-1, 3], [6, 4], [2], [1, 2, 3], ["0", "2"], [0.0, 2.0], None, 5, [True, 2]]


def bars(raw, line_map, converter, order_book_id, fields=None):
    """A day-bar store's answer for the rows of `raw` (the whole table in stored types)."""
    s, e = line_map[order_book_id]
    names = list(raw.dtype.names[1:]) if fields is None else list(fields)
    if len(names) == 1:
        return converter.convert(names[0], raw[names[0]][s:e])
    if "datetime" in names:
        names.remove("datetime")
    dtype = [("datetime", np.uint64)] + [(f, converter.field_type(f, raw.dtype[f])) for f in names]
    out = np.empty(e - s, dtype)
    for f in names:
        out[f] = converter.convert(f, raw[f][s:e])
    out["datetime"] = raw["date"][s:e]
    out["datetime"] *= 1000000
    return out


PRICE_FIELDS = {"open", "close", "high", "low", "limit_up", "limit_down", "acc_net_value", "unit_net_value"}


def factor_for_date(dates, factors, d):
    if d < dates[0]:
        return 1
    if d > dates[-1]:
        return factors[-1]
    return factors[np.searchsorted(dates, d, side="right") - 1]


def adjust(bars, ex_factors, fields, adjust_type, adjust_orig):
    """Price adjustment: a factor run without rows adjusts nothing, and the window comes back
    unadjusted only when no bar's factor differs from the base."""
    def unadjusted():
        return bars if fields is None else bars[fields]

    if ex_factors is None or len(ex_factors) == 0 or len(bars) == 0:
        return unadjusted()
    dates = ex_factors["start_date"]
    ex_cum_factors = ex_factors["ex_cum_factor"]
    if adjust_type == "pre":
        orig = np.uint64((adjust_orig.year * 10000 + adjust_orig.month * 100 + adjust_orig.day) * 1000000)
        base = factor_for_date(dates, ex_cum_factors, orig)
    else:
        base = 1.0
    idx = np.searchsorted(dates, bars["datetime"], side="right") - 1
    factors = np.where(idx >= 0, ex_cum_factors.take(np.maximum(idx, 0)), 1.0)
    if (factors == base).all():
        return unadjusted()
    factors /= base
    if isinstance(fields, str):
        if fields in PRICE_FIELDS:
            return bars[fields] * factors
        if fields == "volume":
            return bars[fields] * (1 / factors)
        return bars[fields]
    result = bars.copy() if fields is None else bars[fields].copy()
    for f in result.dtype.names:
        if f in PRICE_FIELDS:
            result[f] *= factors
        elif f == "volume":
            result[f] *= 1 / factors
    return result


def same(a, b):
    """Equal arrays down to the bits of every field (and the type); NaN equals NaN. The gaps of a
    record type made by a field selection hold no data, so they do not count."""
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    if a.dtype.names is None:
        return a.tobytes() == b.tobytes()
    return all(np.ascontiguousarray(a[f]).tobytes() == np.ascontiguousarray(b[f]).tobytes() for f in a.dtype.names)
