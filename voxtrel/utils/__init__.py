"""Package functions of the utilities package.

Extension modules import these at load, so this module imports no extension
module at load: the few functions that need one import it when called.
"""

import itertools
import re

__all__ = [
    "get_account_type",
    "id_gen",
    "merge_dicts",
    "unwrapper",
    "to_sector_name",
    "to_industry_code",
    "instrument_type_str2enum",
]


# ---------------------------------------------------------------------------
# Account type of an instrument

_STOCK_SUFFIXES = (".XSHE", ".XSHG")
# The form of a futures contract code: the underlying's letters, then digits
# (IF1712, rb1801, IF88 for the continuous contracts).
_FUTURE_ID = re.compile(r"^[A-Za-z]+\d+$")
# Instrument type texts held in the futures and option accounts; every other
# type (stocks, funds, indexes, public funds) belongs to the stock account.
_ACCOUNT_BY_INSTRUMENT_TYPE = {"Future": "FUTURE", "Option": "OPTION", "OPTION": "OPTION"}


def _lookup_instrument(order_book_id):
    from voxtrel.environment import Environment
    return Environment.get_instance().market_gateway.instruments(order_book_id)


def get_account_type(order_book_id):
    """Name of the account type ("STOCK", "FUTURE", ...) that holds the instrument.

    Exchange ids are stock-account ids by their form; any other id is judged by
    its instrument's type (this function answers the data facade's own account
    type query, so it must not ask that query back). A futures code that the
    instrument list lacks still goes to the futures account.
    """
    if not isinstance(order_book_id, str):
        raise TypeError("order_book_id must be a text, got {!r}".format(order_book_id))
    if order_book_id.endswith(_STOCK_SUFFIXES):
        return "STOCK"
    instrument = _lookup_instrument(order_book_id)
    if instrument is not None:
        return _ACCOUNT_BY_INSTRUMENT_TYPE.get(instrument.type, "STOCK")
    if _FUTURE_ID.match(order_book_id):
        return "FUTURE"
    raise ValueError("unknown order_book_id: {!r}".format(order_book_id))


# ---------------------------------------------------------------------------
# Record ids

# One counter for the whole process: every iterator handed out draws from it,
# so ids of orders and trades never repeat within the process, whichever class
# or iterator asked.
_ID_COUNTER = itertools.count(1)


def _draw_ids():
    counter = _ID_COUNTER
    while True:
        yield next(counter)


def id_gen():
    """An endless iterator of integer ids, unique within the process."""
    return _draw_ids()


# ---------------------------------------------------------------------------
# Small helpers

def merge_dicts(*item_sequences):
    """One dict of all (key, value) pairs given; a later pair wins for a key."""
    merged = {}
    for items in item_sequences:
        if hasattr(items, "keys"):
            items = items.items()
        for key, value in items:
            merged[key] = value
    return merged


def unwrapper(func):
    """The innermost function of the ``__wrapped__`` chain of ``func``.

    A chain that loops back on itself ends at the last object before it repeats.
    """
    # the objects are held, so that no id is reused by a new object during the walk
    seen = {id(func): func}
    while True:
        inner = getattr(func, "__wrapped__", None)
        if inner is None or id(inner) in seen:
            return func
        seen[id(inner)] = inner
        func = inner


# ---------------------------------------------------------------------------
# Sector and industry texts given by strategies

# (name, English name, Chinese name); instruments carry the name as sector_code.
_SECTORS = (
    ("Energy", "energy", "能源"),
    ("Materials", "materials", "原材料"),
    ("ConsumerDiscretionary", "consumer discretionary", "非必需消费品"),
    ("ConsumerStaples", "consumer staples", "必需消费品"),
    ("HealthCare", "health care", "医疗保健"),
    ("Financials", "financials", "金融"),
    ("InformationTechnology", "information technology", "信息技术"),
    ("TelecommunicationServices", "telecommunication services", "电信服务"),
    ("Utilities", "utilities", "公共服务"),
    ("Industrials", "industrials", "工业"),
)

# (code, Chinese name); instruments carry the code as industry_code.
_INDUSTRIES = (
    ("A01", "农业"),
    ("A02", "林业"),
    ("A03", "畜牧业"),
    ("A04", "渔业"),
    ("A05", "农、林、牧、渔服务业"),
    ("B06", "煤炭开采和洗选业"),
    ("B07", "石油和天然气开采业"),
    ("B08", "黑色金属矿采选业"),
    ("B09", "有色金属矿采选业"),
    ("B10", "非金属矿采选业"),
    ("B11", "开采辅助活动"),
    ("B12", "其他采矿业"),
    ("C13", "农副食品加工业"),
    ("C14", "食品制造业"),
    ("C15", "酒、饮料和精制茶制造业"),
    ("C16", "烟草制品业"),
    ("C17", "纺织业"),
    ("C18", "纺织服装、服饰业"),
    ("C19", "皮革、毛皮、羽毛及其制品和制鞋业"),
    ("C20", "木材加工及木、竹、藤、棕、草制品业"),
    ("C21", "家具制造业"),
    ("C22", "造纸及纸制品业"),
    ("C23", "印刷和记录媒介复制业"),
    ("C24", "文教、工美、体育和娱乐用品制造业"),
    ("C25", "石油加工、炼焦及核燃料加工业"),
    ("C26", "化学原料及化学制品制造业"),
    ("C27", "医药制造业"),
    ("C28", "化学纤维制造业"),
    ("C29", "橡胶和塑料制品业"),
    ("C30", "非金属矿物制品业"),
    ("C31", "黑色金属冶炼及压延加工业"),
    ("C32", "有色金属冶炼和压延加工业"),
    ("C33", "金属制品业"),
    ("C34", "通用设备制造业"),
    ("C35", "专用设备制造业"),
    ("C36", "汽车制造业"),
    ("C37", "铁路、船舶、航空航天和其它运输设备制造业"),
    ("C38", "电气机械及器材制造业"),
    ("C39", "计算机、通信和其他电子设备制造业"),
    ("C40", "仪器仪表制造业"),
    ("C41", "其他制造业"),
    ("C42", "废弃资源综合利用业"),
    ("C43", "金属制品、机械和设备修理业"),
    ("D44", "电力、热力生产和供应业"),
    ("D45", "燃气生产和供应业"),
    ("D46", "水的生产和供应业"),
    ("E47", "房屋建筑业"),
    ("E48", "土木工程建筑业"),
    ("E49", "建筑安装业"),
    ("E50", "建筑装饰和其他建筑业"),
    ("F51", "批发业"),
    ("F52", "零售业"),
    ("G53", "铁路运输业"),
    ("G54", "道路运输业"),
    ("G55", "水上运输业"),
    ("G56", "航空运输业"),
    ("G57", "管道运输业"),
    ("G58", "装卸搬运和运输代理业"),
    ("G59", "仓储业"),
    ("G60", "邮政业"),
    ("H61", "住宿业"),
    ("H62", "餐饮业"),
    ("I63", "电信、广播电视和卫星传输服务"),
    ("I64", "互联网和相关服务"),
    ("I65", "软件和信息技术服务业"),
    ("J66", "货币金融服务"),
    ("J67", "资本市场服务"),
    ("J68", "保险业"),
    ("J69", "其他金融业"),
    ("K70", "房地产业"),
    ("L71", "租赁业"),
    ("L72", "商务服务业"),
    ("M73", "研究和试验发展"),
    ("M74", "专业技术服务业"),
    ("M75", "科技推广和应用服务业"),
    ("N76", "水利管理业"),
    ("N77", "生态保护和环境治理业"),
    ("N78", "公共设施管理业"),
    ("O79", "居民服务业"),
    ("O80", "机动车、电子产品和日用产品修理业"),
    ("O81", "其他服务业"),
    ("P82", "教育"),
    ("Q83", "卫生"),
    ("Q84", "社会工作"),
    ("R85", "新闻和出版业"),
    ("R86", "广播、电视、电影和影视录音制作业"),
    ("R87", "文化艺术业"),
    ("R88", "体育"),
    ("R89", "娱乐业"),
    ("S90", "综合"),
)


def _fold(text):
    # Case, blanks, underscores and hyphens do not tell sectors apart:
    # "HealthCare", "health care" and "HEALTH_CARE" name the same one.
    return re.sub(r"[\s_\-]+", "", text).lower()


_SECTOR_BY_TEXT = {}
for _name, _en, _cn in _SECTORS:
    for _text in (_name, _en, _cn):
        _SECTOR_BY_TEXT[_fold(_text)] = _name

_INDUSTRY_BY_TEXT = {}
for _code, _cn in _INDUSTRIES:
    _INDUSTRY_BY_TEXT[_code] = _code
    _INDUSTRY_BY_TEXT[_cn] = _code
del _name, _en, _cn, _text, _code


def to_sector_name(text):
    """The sector name instruments carry, from a name, English or Chinese name.

    A text that names no sector is returned unchanged, so that the sector
    query finds nothing rather than failing.
    """
    if not isinstance(text, str):
        return text
    return _SECTOR_BY_TEXT.get(_fold(text), text)


def to_industry_code(text):
    """The industry code instruments carry ("C27"), from a code or Chinese name.

    Codes are accepted in any case; a text that names no industry is returned
    unchanged.
    """
    if not isinstance(text, str):
        return text
    stripped = text.strip()
    return _INDUSTRY_BY_TEXT.get(stripped.upper(), _INDUSTRY_BY_TEXT.get(stripped, text))


# ---------------------------------------------------------------------------
# Instrument type texts

# Type texts as instrument records spell them -> INSTRUMENT_TYPE member names.
_INSTRUMENT_TYPE_NAMES = {
    "CS": "CS",
    "Future": "FUTURE",
    "Option": "OPTION",
    "ETF": "ETF",
    "LOF": "LOF",
    "INDX": "INDX",
    "FenjiMu": "FENJI_MU",
    "FenjiA": "FENJI_A",
    "FenjiB": "FENJI_B",
    "PublicFund": "PUBLIC_FUND",
}


def instrument_type_str2enum(text):
    """The INSTRUMENT_TYPE member of an instrument's type text ("CS", "Future")."""
    from voxtrel.const import INSTRUMENT_TYPE
    name = _INSTRUMENT_TYPE_NAMES.get(text) if isinstance(text, str) else None
    if name is not None:
        return getattr(INSTRUMENT_TYPE, name)
    try:
        # also take the members' own values ("FUTURE", "FENJI_A")
        return INSTRUMENT_TYPE(text)
    except ValueError:
        raise ValueError("unknown instrument type: {!r}".format(text)) from None
