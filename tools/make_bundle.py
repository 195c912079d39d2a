#!/usr/bin/python3
"""Generates a deterministic synthetic data bundle in the bcolz on-disk format.

    /usr/bin/python3 tools/make_bundle.py OUT           # the small bundle (tests), about a second
    /usr/bin/python3 tools/make_bundle.py OUT --large   # hundreds of stocks over ten years

OUT must not exist yet. The same arguments always give the same bytes. tools/README.md lists
every entry, its columns and the special cases of the small bundle that tests rely on.
"""
import argparse
import datetime
import os
import pickle
import sys
import zlib

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bcolz_writer import write_carray, write_ctable  # noqa: E402

SMALL = {"start": datetime.date(2015, 1, 5), "end": datetime.date(2017, 12, 29), "stocks": 0}
LARGE = {"start": datetime.date(2008, 1, 2), "end": datetime.date(2017, 12, 29), "stocks": 400}

# Lunar New Year's day: the exchanges close from its eve for a week.
SPRING_FESTIVAL = {
    2008: (2, 7), 2009: (1, 26), 2010: (2, 14), 2011: (2, 3), 2012: (1, 23), 2013: (2, 10),
    2014: (1, 31), 2015: (2, 19), 2016: (2, 8), 2017: (1, 28), 2018: (2, 16),
}

PRICE_SCALE = 10000


def trading_days(start, end):
    """Weekdays minus New Year's day, the Spring Festival week, Qingming, Labour day (1-3 May)
    and the National Day week (1-7 October)."""
    holidays = set()
    for year in range(start.year, end.year + 1):
        holidays.add(datetime.date(year, 1, 1))
        holidays.add(datetime.date(year, 4, 4))
        holidays.update(datetime.date(year, 5, d) for d in (1, 2, 3))
        holidays.update(datetime.date(year, 10, d) for d in range(1, 8))
        m, d = SPRING_FESTIVAL[year]
        eve = datetime.date(year, m, d) - datetime.timedelta(days=1)
        holidays.update(eve + datetime.timedelta(days=i) for i in range(7))
    days, day = [], start
    while day <= end:
        if day.weekday() < 5 and day not in holidays:
            days.append(day)
        day += datetime.timedelta(days=1)
    return days


def date_int(d):
    return d.year * 10000 + d.month * 100 + d.day


def date_text(d):
    return d.strftime("%Y-%m-%d") if d else "0000-00-00"


def rng_for(name):
    return np.random.default_rng(zlib.crc32(name.encode("ascii")))


def stored(prices, decimals):
    """Prices rounded to their tick, as integers times 10000."""
    return np.round(np.round(prices, decimals) * PRICE_SCALE).astype(np.int64)


class Runs:
    """Rows of many instruments in one table, each instrument's rows together."""

    def __init__(self, columns):
        self.columns = {name: [] for name in columns}
        self.line_map = {}
        self.rows = 0

    def add(self, order_book_id, **values):
        n = len(next(iter(values.values())))
        for name in self.columns:
            self.columns[name].append(np.asarray(values[name]))
        self.line_map[order_book_id] = [self.rows, self.rows + n]
        self.rows += n

    def empty_run(self, order_book_id):
        self.line_map[order_book_id] = [self.rows, self.rows]

    def arrays(self, dtypes):
        return [(name, np.concatenate(parts).astype(dtypes[name]) if parts else np.zeros(0, dtypes[name]))
                for name, parts in self.columns.items()]

    def write(self, path, dtypes, chunk_bytes=None, **options):
        arrays = self.arrays(dtypes)
        if chunk_bytes:
            options["chunklen"] = {name: max(1, chunk_bytes // a.dtype.itemsize) for name, a in arrays}
        write_ctable(path, arrays, attrs={"line_map": self.line_map}, **options)


class DaySets:
    def __init__(self):
        self.parts, self.line_map, self.rows = [], {}, 0

    def add(self, order_book_id, days):
        days = sorted(days)
        self.parts.append(np.array([date_int(d) for d in days], dtype=np.uint32))
        self.line_map[order_book_id] = [self.rows, self.rows + len(days)]
        self.rows += len(days)

    def write(self, path, **options):
        data = np.concatenate(self.parts) if self.parts else np.zeros(0, np.uint32)
        write_carray(path, data, attrs={"line_map": self.line_map}, **options)


# ---------------------------------------------------------------------------------------
# Instruments

INDEXES = [
    ("000001.XSHG", "上证指数", 3200.0),
    ("000300.XSHG", "沪深300", 3500.0),
    ("000905.XSHG", "中证500", 6000.0),
    ("000010.XSHG", "上证180", 7800.0),
    ("399001.XSHE", "深证成指", 11000.0),
    ("399006.XSHE", "创业板指", 2200.0),
]

SECTORS = [("Financials", "J66"), ("Industrials", "C34"), ("InformationTechnology", "I65"),
           ("ConsumerStaples", "C15"), ("HealthCare", "C27"), ("Materials", "C26"),
           ("Energy", "B06"), ("ConsumerDiscretionary", "C36"), ("Utilities", "D44"),
           ("TelecommunicationServices", "I63")]
NAME_HEADS = "华中东新金国长海天宏万恒大安泰瑞"
NAME_TAILS = ["银行", "科技", "电力", "药业", "地产", "汽车", "化工", "证券", "电子", "食品", "钢铁", "传媒"]


def stock_name(i):
    return NAME_HEADS[i % len(NAME_HEADS)] + NAME_HEADS[(i * 7 + 3) % len(NAME_HEADS)] + NAME_TAILS[i % len(NAME_TAILS)]


def stock_plan(days, large_count):
    """The stocks and what happens to each: (id, price, listed, delisted, events)."""
    first, last = days[0], days[-1]
    mid = days[len(days) // 2]
    plan = [
        # id, start price, listed index or None (before the bundle), delisted index or None, traits
        ("000001.XSHE", 10.5, None, None, {"dividends": "yearly"}),
        ("000002.XSHE", 20.0, None, None, {"dividends": "yearly", "split_at": 0.40}),
        ("600000.XSHG", 15.8, None, None, {"suspend": (0.62, 40), "dividends": "yearly"}),
        ("600519.XSHG", 200.0, None, None, {"dividends": "yearly"}),
        ("000004.XSHE", 8.2, None, None, {"st": (0.20, 0.55), "special": "ST"}),
        ("000005.XSHE", 4.1, None, None, {"st": (0.05, 0.30), "suspend": (0.10, 12), "special": "StarST"}),
        ("300001.XSHE", 18.0, 0.35, None, {"board": "GEM", "dividends": "once"}),
        ("600005.XSHG", 6.5, None, 0.70, {"status": "Delisted"}),
        ("002001.XSHE", 25.0, None, None, {"factors": [1.0, 1.25, 1.0], "board": "SMEBoard"}),
        ("601398.XSHG", 5.2, None, None, {"empty_factor_run": True}),
        ("600036.XSHG", 18.6, None, None, {"dividends": "yearly", "split_at": 0.80}),
        ("000858.XSHE", 30.0, None, None, {"suspend": (0.45, 3)}),
    ]
    for i in range(large_count):
        exchange = "XSHG" if i % 2 else "XSHE"
        code = (600100 + i) if exchange == "XSHG" else (2100 + i)
        listed = None if i % 5 else (i % 37) / 40.0
        traits = {"dividends": "yearly"} if i % 3 == 0 else {}
        if i % 11 == 0:
            traits["suspend"] = ((i % 17) / 20.0, 5 + i % 30)
        if i % 13 == 0:
            traits["split_at"] = (i % 7) / 8.0 + 0.05
        plan.append(("{:06d}.{}".format(code, exchange), 3.0 + (i * 7.3) % 60, listed, None, traits))
    return plan


def future_plan(days):
    """Futures contracts: (id, underlying, start price, decimals, margin rate, exchange)."""
    y0 = days[0].year % 100
    contracts = []
    for y in range(y0, days[-1].year % 100 + 2):
        for m in (3, 6, 9, 12):
            contracts.append(("IF{:02d}{:02d}".format(y, m), "IF", 3500.0, 1, 0.15, "CCFX"))
        contracts.append(("RB{:02d}05".format(y), "RB", 3000.0, 0, 0.09, "XSGE"))
        contracts.append(("CU{:02d}02".format(y), "CU", 45000.0, -1, 0.08, "XSGE"))
    contracts += [("IF1701", "IF", 3300.0, 1, 0.15, "CCFX"), ("IH1701", "IH", 2300.0, 1, 0.15, "CCFX"),
                  ("IC1701", "IC", 6200.0, 1, 0.20, "CCFX"), ("T1703", "T", 98.0, 3, 0.02, "CCFX"),
                  ("AU1706", "AU", 270.0, 2, 0.07, "XSGE"), ("M1705", "M", 2800.0, 0, 0.07, "XDCE")]
    seen, out = set(), []
    for c in contracts:
        if c[0] not in seen:
            seen.add(c[0])
            out.append(c)
    return out


FUTURE_NAMES = {"IF": "沪深300股指期货", "IH": "上证50股指期货", "IC": "中证500股指期货", "T": "10年期国债期货",
                "RB": "螺纹钢", "CU": "铜", "AU": "黄金", "M": "豆粕"}
FUTURE_UNDERLYING_INDEX = {"IF": "000300.XSHG", "IH": "000016.XSHG", "IC": "000905.XSHG"}
FUTURE_MULTIPLIER = {"IF": 300, "IH": 300, "IC": 200, "T": 10000, "RB": 10, "CU": 5, "AU": 1000, "M": 10}

FUNDS = [
    ("510050.XSHG", "50ETF", "ETF", 2.3),
    ("510300.XSHG", "300ETF", "ETF", 3.5),
    ("159915.XSHE", "创业板", "ETF", 1.9),
    ("160105.XSHE", "南方积配", "LOF", 1.2),
    ("150018.XSHE", "银华稳进", "FenjiA", 1.01),
    ("150019.XSHE", "银华锐进", "FenjiB", 0.9),
    ("161812.XSHE", "银华深证100", "FenjiMu", 1.1),
]

PUBLIC_FUNDS = [
    ("000311", "景顺长城沪深300", "Index", 1.5),
    ("110022", "易方达消费行业", "Stock", 2.1),
    ("000198", "天弘余额宝", "Money", 1.0),
    ("519697", "交银优势行业", "Hybrid", 2.8),
]


# ---------------------------------------------------------------------------------------
# Bars

def random_walk(rng, n, start, sigma, cap=0.095):
    steps = np.clip(rng.normal(0.0002, sigma, n), -cap, cap)
    steps[0] = 0.0
    return start * np.exp(np.cumsum(steps))


def ohlc(rng, close, prev_close, decimals, low_cap, high_cap):
    """Open, high and low around the closes, within [low_cap, high_cap]."""
    spread = np.abs(rng.normal(0, 0.01, (3, len(close))))
    open_ = prev_close * (1 + rng.normal(0, 0.005, len(close)))
    high = np.maximum(open_, close) * (1 + spread[0])
    low = np.minimum(open_, close) * (1 - spread[1])
    open_, high, low = (np.clip(np.round(x, decimals), low_cap, high_cap) for x in (open_, high, low))
    return open_, high, low


def stock_bars(price, sub_days, traits, rng):
    """A stock's bars, its ex-rights events (index, cash per 10 shares, split, cumulative
    factor), and its suspended and special-treatment days as masks."""
    n = len(sub_days)
    true = random_walk(rng, n, price, 0.02)
    events = []  # (index, split factor)
    if traits.get("dividends") == "yearly":
        for year in sorted({d.year for d in sub_days})[1:]:
            events.append((next(i for i, d in enumerate(sub_days) if d >= datetime.date(year, 6, 15)), 1.0))
    elif traits.get("dividends") == "once" and n > 60:
        events.append((n - 40, 1.0))
    if "split_at" in traits:
        idx = max(1, min(n - 1, int(n * traits["split_at"])))
        events = [e for e in events if e[0] != idx] + [(idx, 2.0)]
    events.sort()
    factor = np.ones(n)
    cum, raw_events = 1.0, []
    for idx, split in events:
        prev_raw = round(true[idx - 1] / cum, 2)
        cash = round(prev_raw * rng.uniform(0.1, 0.3), 1)
        cum *= prev_raw / ((prev_raw - cash / 10.0) / split)
        factor[idx:] = cum
        raw_events.append((idx, cash, split, cum))
    if "factors" in traits:  # a fixed factor history, changes a third of the way apart
        steps = traits["factors"]
        factor[:] = steps[0]
        raw_events = []
        for j, f in enumerate(steps[1:], 1):
            factor[n * j // len(steps):] = f
            raw_events.append((n * j // len(steps), 0.0, 1.0, f))
    st = np.zeros(n, bool)
    if "st" in traits:
        a, b = traits["st"]
        st[int(n * a):int(n * b)] = True
    suspended = np.zeros(n, bool)
    if "suspend" in traits:
        a, length = traits["suspend"]
        suspended[int(n * a):int(n * a) + length] = True
    # Day by day: the limits come from the last close (on an ex-rights day, from its reference
    # price); a suspended day repeats the last close; after a suspension the price catches up
    # within the limits.
    close, prev_close = np.empty(n), np.empty(n)
    limit_up, limit_down = np.empty(n), np.empty(n)
    f, t, limits, halted = factor.tolist(), true.tolist(), np.where(st, 0.05, 0.10).tolist(), suspended.tolist()
    last = round(price / f[0], 2)
    for i in range(n):
        ref = last if i == 0 or f[i] == f[i - 1] else round(last * f[i - 1] / f[i], 2)
        up, down = round(ref * (1 + limits[i]), 2), round(ref * (1 - limits[i]), 2)
        last = ref if halted[i] else min(max(round(t[i] / f[i], 2), down), up)
        close[i], prev_close[i], limit_up[i], limit_down[i] = last, ref, up, down
    open_, high, low = ohlc(rng, close, prev_close, 2, limit_down, limit_up)
    open_[suspended] = high[suspended] = low[suspended] = close[suspended]
    volume = (rng.lognormal(11, 0.8, n) // 100 * 100).astype(np.int64) + 100
    volume[suspended] = 0
    turnover = np.round(volume * (open_ + close) / 2).astype(np.int64)
    bars = dict(date=[date_int(d) for d in sub_days], open=stored(open_, 2), close=stored(close, 2),
                high=stored(high, 2), low=stored(low, 2), limit_up=stored(limit_up, 2),
                limit_down=stored(limit_down, 2), volume=volume, total_turnover=turnover)
    return bars, raw_events, suspended, st


STOCK_DTYPES = dict(date=np.uint32, open=np.uint32, close=np.uint32, high=np.uint32, low=np.uint32,
                    limit_up=np.uint32, limit_down=np.uint32, volume=np.uint64, total_turnover=np.uint64)
INDEX_DTYPES = dict(date=np.uint32, open=np.uint32, close=np.uint32, high=np.uint32, low=np.uint32,
                    volume=np.uint64, total_turnover=np.uint64)
FUTURE_DTYPES = dict(date=np.uint32, open=np.uint32, close=np.uint32, high=np.uint32, low=np.uint32,
                     limit_up=np.uint32, limit_down=np.uint32, volume=np.uint64, total_turnover=np.uint64,
                     open_interest=np.uint64, basis_spread=np.int64, settlement=np.uint32,
                     prev_settlement=np.uint32)
FUND_DTYPES = dict(date=np.uint32, open=np.uint32, close=np.uint32, high=np.uint32, low=np.uint32,
                   acc_net_value=np.uint32, unit_net_value=np.uint32, discount_rate=np.int32,
                   limit_up=np.uint32, limit_down=np.uint32, volume=np.uint64, total_turnover=np.uint64)
PUBLIC_FUND_DTYPES = dict(date=np.uint32, open=np.uint32, close=np.uint32, high=np.uint32, low=np.uint32,
                          acc_net_value=np.uint32, unit_net_value=np.uint32, limit_up=np.uint32,
                          limit_down=np.uint32, discount_rate=np.int32)
DIVIDEND_DTYPES = dict(announcement_date=np.uint32, closure_date=np.uint32, ex_date=np.uint32,
                       payable_date=np.uint32, cash_before_tax=np.uint32, round_lot=np.uint32)
TENORS = ["S0", "M1", "M2", "M3", "M6", "M9", "Y1", "Y2", "Y3", "Y4", "Y5", "Y6", "Y7", "Y8", "Y9",
          "Y10", "Y15", "Y20", "Y30", "Y40", "Y50"]
TENOR_YEARS = [0, 1 / 12, 2 / 12, 0.25, 0.5, 0.75, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20, 30, 40, 50]


def make_bundle(out, large=False):
    config = LARGE if large else SMALL
    days = trading_days(config["start"], config["end"])
    n_days = len(days)
    # The large bundle keeps the chunk lengths bcolz picks itself. The small one gets small
    # chunks, so that runs cross chunk boundaries: 2 KiB in the bar tables (512 rows of 4 bytes,
    # 256 of 8: the columns of one table differ), 16 rows in the tables of a few rows.
    bar_chunks = {} if large else {"chunk_bytes": 2048}
    small_chunks = {} if large else {"chunklen": 16}
    os.makedirs(out)
    path = lambda name: os.path.join(out, name)  # noqa: E731
    instruments = []

    # Indexes.
    index_runs = Runs(INDEX_DTYPES)
    index_close = {}
    for oid, name, level in INDEXES:
        rng = rng_for(oid)
        close = np.round(random_walk(rng, n_days, level, 0.013), 2)
        prev = np.concatenate([[close[0]], close[:-1]])
        open_, high, low = ohlc(rng, close, prev, 2, 0.0, np.inf)
        volume = (rng.lognormal(18, 0.3, n_days)).astype(np.int64)
        index_close[oid] = close
        index_runs.add(oid, date=[date_int(d) for d in days], open=stored(open_, 2), close=stored(close, 2),
                       high=stored(high, 2), low=stored(low, 2), volume=volume,
                       total_turnover=(volume * close).astype(np.int64))
        instruments.append(dict(order_book_id=oid, symbol=name, abbrev_symbol=name, type="INDX",
                                exchange=oid[-4:], listed_date="2005-01-04", de_listed_date="0000-00-00",
                                round_lot=1, status="Active"))
    instruments.append(dict(order_book_id="SSE180.INDX", symbol="上证180", abbrev_symbol="SZ180", type="INDX",
                            exchange="XSHG", listed_date="2002-07-01", de_listed_date="0000-00-00",
                            round_lot=1, status="Active"))
    index_runs.write(path("indexes.bcolz"), INDEX_DTYPES, **bar_chunks)

    # Stocks, their dividends, splits, factors and day sets.
    stock_runs = Runs(STOCK_DTYPES)
    dividends = Runs(DIVIDEND_DTYPES)
    splits = Runs({"ex_date": np.uint64, "split_factor": np.float64})
    factors = Runs({"start_date": np.uint64, "ex_cum_factor": np.float64})
    suspended_days, st_days = DaySets(), DaySets()
    for i, (oid, price, listed_at, delisted_at, traits) in enumerate(stock_plan(days, config["stocks"])):
        rng = rng_for(oid)
        first = 0 if listed_at is None else int(n_days * listed_at)
        last = n_days if delisted_at is None else int(n_days * delisted_at)
        sub = days[first:last]
        sector, industry = SECTORS[i % len(SECTORS)]
        board = traits.get("board", "MainBoard")
        listed = sub[0] if listed_at is not None else datetime.date(1995 + i % 15, 3 + i % 9, 10)
        record = dict(order_book_id=oid, symbol=("*ST" if traits.get("special") == "StarST" else
                                                 "ST" if traits.get("special") == "ST" else "") + stock_name(i),
                      abbrev_symbol="S{:04d}".format(i), type="CS", exchange=oid[-4:],
                      listed_date=date_text(listed),
                      de_listed_date=date_text(days[last] if delisted_at is not None else None),
                      board_type=board, status=traits.get("status", "Active"),
                      special_type=traits.get("special", "Normal"), round_lot=100,
                      sector_code=sector, industry_code=industry)
        instruments.append(record)
        bars, events, suspended, st = stock_bars(price, sub, traits, rng)
        stock_runs.add(oid, **bars)
        if events and "factors" not in traits:
            rows = [(date_int(sub[max(0, idx - 25)]), date_int(sub[idx - 1]), date_int(sub[idx]),
                     date_int(sub[min(len(sub) - 1, idx + 3)]), int(round(cash * PRICE_SCALE)), 10)
                    for idx, cash, split, _ in events if cash]
            dividends.add(oid, **{k: [r[j] for r in rows] for j, k in enumerate(DIVIDEND_DTYPES)})
            split_rows = [(date_int(sub[idx]) * 1000000, split) for idx, _, split, _ in events if split != 1.0]
            if split_rows:
                splits.add(oid, ex_date=[r[0] for r in split_rows], split_factor=[r[1] for r in split_rows])
        if traits.get("empty_factor_run"):
            factors.empty_run(oid)
        elif events:
            starts = [date_int(sub[0]) * 1000000] + [date_int(sub[idx]) * 1000000 for idx, *_ in events]
            cums = [1.0 if "factors" not in traits else traits["factors"][0]] + [e[3] for e in events]
            factors.add(oid, start_date=starts, ex_cum_factor=cums)
        if suspended.any():
            suspended_days.add(oid, [sub[j] for j in np.flatnonzero(suspended)])
        if st.any():
            st_days.add(oid, [sub[j] for j in np.flatnonzero(st)])
    # Listed after the bundle's last day: in the table with no rows. Never traded: not in it.
    for oid, name, listed, in_table in [("000017.XSHE", "深中华A", days[-1] + datetime.timedelta(days=30), True),
                                        ("600999.XSHG", "招商证券", days[-1] + datetime.timedelta(days=60), False)]:
        instruments.append(dict(order_book_id=oid, symbol=name, abbrev_symbol=oid[:6], type="CS",
                                exchange=oid[-4:], listed_date=date_text(listed), de_listed_date="0000-00-00",
                                board_type="MainBoard", status="Active", special_type="Normal", round_lot=100,
                                sector_code="Financials", industry_code="J67"))
        if in_table:
            stock_runs.empty_run(oid)
    stock_runs.write(path("stocks.bcolz"), STOCK_DTYPES, **bar_chunks)

    # Futures: each contract trades for about a year up to its expiry, settled daily.
    future_runs = Runs(FUTURE_DTYPES)
    for oid, underlying, level, decimals, margin, exchange in future_plan(days):
        yy, mm = int(oid[len(underlying):len(underlying) + 2]), int(oid[len(underlying) + 2:])
        maturity = datetime.date(2000 + yy, mm, 15)
        while maturity.weekday() >= 5:
            maturity += datetime.timedelta(days=1)
        listed = maturity - datetime.timedelta(days=330)
        sub_idx = [j for j, d in enumerate(days) if listed <= d <= maturity]
        instruments.append(dict(order_book_id=oid, symbol=FUTURE_NAMES[underlying] + oid[len(underlying):],
                                abbrev_symbol=oid, type="Future", exchange=exchange, underlying_symbol=underlying,
                                underlying_order_book_id=FUTURE_UNDERLYING_INDEX.get(underlying, "null"),
                                listed_date=date_text(listed), de_listed_date=date_text(maturity),
                                maturity_date=date_text(maturity), margin_rate=margin,
                                contract_multiplier=FUTURE_MULTIPLIER[underlying], round_lot=1,
                                product="Index" if underlying in FUTURE_UNDERLYING_INDEX else
                                "Government" if underlying == "T" else "Commodity"))
        if not sub_idx:
            continue
        rng = rng_for(oid)
        n = len(sub_idx)
        tick = 10.0 ** -max(decimals, 0) if decimals >= 0 else 10.0
        dec = max(decimals, 0)
        settle = np.round(random_walk(rng, n, level, 0.015) / tick) * tick
        prev_settle = np.concatenate([[settle[0]], settle[:-1]])
        close = np.round(settle * (1 + rng.normal(0, 0.002, n)) / tick) * tick
        limit_up = np.round(prev_settle * 1.1 / tick) * tick
        limit_down = np.round(prev_settle * 0.9 / tick) * tick
        close = np.clip(close, limit_down, limit_up)
        open_, high, low = ohlc(rng, close, prev_settle, dec, limit_down, limit_up)
        volume = rng.integers(1000, 200000, n)
        spot = index_close.get(FUTURE_UNDERLYING_INDEX.get(underlying), None)
        basis = (close - spot[sub_idx]) if spot is not None else np.zeros(n)
        future_runs.add(oid, date=[date_int(days[j]) for j in sub_idx], open=stored(open_, dec),
                        close=stored(close, dec), high=stored(high, dec), low=stored(low, dec),
                        limit_up=stored(limit_up, dec), limit_down=stored(limit_down, dec), volume=volume,
                        total_turnover=(volume * close * FUTURE_MULTIPLIER[underlying]).astype(np.int64),
                        open_interest=rng.integers(5000, 150000, n), basis_spread=stored(basis, 4),
                        settlement=stored(settle, dec), prev_settlement=stored(prev_settle, dec))
    future_runs.write(path("futures.bcolz"), FUTURE_DTYPES, **bar_chunks)

    # Listed funds.
    fund_runs = Runs(FUND_DTYPES)
    fund_events = {"510050.XSHG": (n_days // 3, 0.53, 1.0), "510300.XSHG": (n_days // 2, 0.0, 3.0)}
    fund_factors = {}
    for oid, name, kind, nav in FUNDS:
        rng = rng_for(oid)
        unit = random_walk(rng, n_days, nav, 0.012)
        if oid in fund_events:  # one dividend or split: the values drop by its factor from then on
            idx, cash, split = fund_events[oid]
            prev = round(unit[idx - 1], 4)
            fund_factors[oid] = (idx, prev / ((prev - cash / 10.0) / split), cash, split)
            unit[idx:] /= fund_factors[oid][1]
        unit = np.round(unit, 4)
        acc = np.round(unit + 0.35, 4)
        close = np.round(unit * (1 + rng.normal(0, 0.004, n_days)), 3)
        prev = np.concatenate([[close[0]], close[:-1]])
        if oid in fund_factors:  # limits on the ex-rights day come from the reference price
            prev[fund_factors[oid][0]] = np.round(prev[fund_factors[oid][0]] / fund_factors[oid][1], 3)
        limit_up, limit_down = np.round(prev * 1.1, 3), np.round(prev * 0.9, 3)
        close = np.clip(close, limit_down, limit_up)
        open_, high, low = ohlc(rng, close, prev, 3, limit_down, limit_up)
        volume = (rng.lognormal(14, 0.7, n_days) // 100 * 100).astype(np.int64)
        fund_runs.add(oid, date=[date_int(d) for d in days], open=stored(open_, 3), close=stored(close, 3),
                      high=stored(high, 3), low=stored(low, 3), acc_net_value=stored(acc, 4),
                      unit_net_value=stored(unit, 4), discount_rate=stored(close / unit - 1, 4),
                      limit_up=stored(limit_up, 3), limit_down=stored(limit_down, 3), volume=volume,
                      total_turnover=(volume * close).astype(np.int64))
        instruments.append(dict(order_book_id=oid, symbol=name, abbrev_symbol=name, type=kind,
                                exchange=oid[-4:], listed_date="2005-02-23", de_listed_date="0000-00-00",
                                round_lot=100, status="Active"))
    fund_runs.write(path("funds.bcolz"), FUND_DTYPES, **bar_chunks)
    # The 50ETF paid one dividend; the 300ETF split.
    for oid, (idx, factor, cash, split) in fund_factors.items():
        if cash:
            dividends.add(oid, announcement_date=[date_int(days[idx - 20])], closure_date=[date_int(days[idx - 1])],
                          ex_date=[date_int(days[idx])], payable_date=[date_int(days[idx + 4])],
                          cash_before_tax=[int(round(cash * PRICE_SCALE))], round_lot=[10])
        if split != 1.0:
            splits.add(oid, ex_date=[date_int(days[idx]) * 1000000], split_factor=[split])
        factors.add(oid, start_date=[date_int(days[0]) * 1000000, date_int(days[idx]) * 1000000],
                    ex_cum_factor=[1.0, factor])

    # Public funds: one value a day; the money fund keeps 1.0 and pays dividends.
    public_runs = Runs(PUBLIC_FUND_DTYPES)
    public_dividends = Runs(DIVIDEND_DTYPES)
    non_subscribable, non_redeemable = DaySets(), DaySets()
    for j, (oid, name, fund_type, nav) in enumerate(PUBLIC_FUNDS):
        rng = rng_for(oid)
        unit = np.full(n_days, 1.0) if fund_type == "Money" else np.round(random_walk(rng, n_days, nav, 0.01), 4)
        acc = np.round(unit + 0.1 * (j + 1), 4)
        v = stored(unit, 4)
        public_runs.add(oid, date=[date_int(d) for d in days], open=v, close=v, high=v, low=v,
                        acc_net_value=stored(acc, 4), unit_net_value=v, limit_up=np.zeros(n_days, np.int64),
                        limit_down=np.zeros(n_days, np.int64), discount_rate=np.zeros(n_days, np.int64))
        instruments.append(dict(order_book_id=oid, symbol=name, abbrev_symbol=name, type="PublicFund",
                                fund_type=fund_type, listed_date="2010-06-18", de_listed_date="0000-00-00",
                                round_lot=1, status="Active"))
        if fund_type == "Money":
            months = sorted({(d.year, d.month) for d in days})[:6]
            rows = []
            for y, m in months:
                month_days = [i for i, d in enumerate(days) if (d.year, d.month) == (y, m)]
                k = month_days[-1]
                rows.append((date_int(days[k - 2]), date_int(days[k - 1]), date_int(days[k]),
                             date_int(days[k]), 25 + len(rows), 1))
            public_dividends.add(oid, **{c: [r[i] for r in rows] for i, c in enumerate(DIVIDEND_DTYPES)})
        if j % 2 == 0:
            s = n_days // 4 + 10 * j
            non_subscribable.add(oid, days[s:s + 25])
        if j in (1, 2):
            non_redeemable.add(oid, [d for d in days if d.month == 9 and d.day >= 28] + days[n_days // 2:n_days // 2 + 3])
    public_runs.write(path("public_funds.bcolz"), PUBLIC_FUND_DTYPES, **bar_chunks)
    public_dividends.write(path("public_fund_dividends.bcolz"), DIVIDEND_DTYPES, **small_chunks)
    non_subscribable.write(path("non_subscribable_days.bcolz"), **small_chunks)
    non_redeemable.write(path("non_redeemable_days.bcolz"), **small_chunks)

    dividends.write(path("original_dividends.bcolz"), DIVIDEND_DTYPES, **small_chunks)
    splits.write(path("split_factor.bcolz"), {"ex_date": np.uint64, "split_factor": np.float64}, **small_chunks)
    factors.write(path("ex_cum_factor.bcolz"), {"start_date": np.uint64, "ex_cum_factor": np.float64},
                  **small_chunks)
    suspended_days.write(path("suspended_days.bcolz"), **small_chunks)
    st_days.write(path("st_stock_days.bcolz"), **small_chunks)

    write_carray(path("trading_dates.bcolz"), np.array([date_int(d) for d in days], dtype=np.uint32),
                 chunklen=None if large else 512)
    write_yield_curve(path("yield_curve.bcolz"), days, None if large else 256)

    with open(path("instruments.pk"), "wb") as f:
        pickle.dump(instruments, f, protocol=2)
    return out


def write_yield_curve(target, days, chunklen):
    """One row per trading day; the 40 and 50 year tenors start a quarter in, and the overnight
    rate is missing on every 97th day."""
    rng = rng_for("yield_curve")
    n = len(days)
    level = 0.028 + np.cumsum(rng.normal(0, 0.0004, n))
    columns = [("date", np.array([date_int(d) for d in days], dtype=np.uint32))]
    for name, years in zip(TENORS, TENOR_YEARS):
        curve = np.round(level + 0.012 * np.log1p(years) / np.log1p(50) + rng.normal(0, 0.0002, n), 6)
        if name in ("Y40", "Y50"):
            curve[:n // 4] = np.nan
        if name == "S0":
            curve[5::97] = np.nan
        columns.append((name, curve))
    write_ctable(target, columns, chunklen=chunklen)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", help="directory to create")
    parser.add_argument("--large", action="store_true", help="hundreds of stocks over ten years")
    args = parser.parse_args(argv)
    if os.path.exists(args.out):
        parser.error("{} exists already".format(args.out))
    make_bundle(args.out, args.large)


if __name__ == "__main__":
    main()
