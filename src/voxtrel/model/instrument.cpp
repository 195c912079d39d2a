// Instrument records, and the sector and industry code tables that strategies name them by.
#include "vx/vx.hpp"

namespace {

using vx::Ref;

// The record's date texts are "Y-M-D" (no padding needed); "0000-00-00" stands for unknown.
PyObject* fix_date(const vx::Args& a) {
  PyObject* ds = a[0];
  PyObject* dflt = a[1];
  // The placeholder is tested before any conversion, because datetime accepts no year, month or
  // day of 0 and would raise on it. The default comes back as the same object with a new
  // reference, not as a copy.
  if (vx::compare(ds, VX_STR("0000-00-00"), Py_EQ)) return Py_NewRef(dflt);
  // A padded and an unpadded text give the same result: "2015-06-01" and "2015-6-1" both end as
  // datetime(2015, 6, 1). No time is passed on, so the hour and everything below it stay 0.
  Ref parts = vx::call_method(ds, VX_STR("split"), VX_STR("-"));
  // all three taken before any is converted: a part's __int__ may change the list they came in
  Ref ymd[3];
  vx::unpack(parts.get(), ymd, 3);
  Ref year = vx::to_int(ymd[0].get());
  Ref month = vx::to_int(ymd[1].get());
  Ref day = vx::to_int(ymd[2].get());
  // The global named datetime is the module bound at load, so the class still has to be fetched
  // from it as an attribute of the same name.
  Ref datetime_cls = vx::getattr(vx::global(a, VX_STR("datetime")), VX_STR("datetime"));
  return vx::call(datetime_cls.get(), year.get(), month.get(), day.get()).release();
}

// Converts one present date entry in place, through the (overridable) static method.
void fix_entry(PyObject* self, PyObject* dic, PyObject* key, PyObject* default_name) {
  // An absent key is skipped and gets no default: a record without maturity_date yields an
  // instrument without that attribute. The membership test can itself fail on an unusual mapping,
  // hence the status check around it.
  if (!vx::check_status(PySequence_Contains(dic, key))) return;
  Ref value = vx::getattr(self, key);
  // The default is looked up through the instance, so a subclass can supply its own DEFAULT_
  // constants and have them used here.
  Ref dflt = vx::getattr(self, default_name);
  Ref fixed = vx::call_method(self, VX_STR("_fix_date"), value.get(), dflt.get());
  // The record is the instance's attribute dictionary, so this also replaces the text in the
  // caller's mapping. A record can therefore be adopted only once: on a second pass the value
  // would be a datetime, which has no split method.
  vx::setattr(self, key, fixed.get());
}

// The order of steps matters: fix_entry reads and writes through self, so the record has to be in
// place as __dict__ before the first call. If a later date text is malformed the error propagates,
// and the dates already converted stay converted in the caller's mapping.
PyObject* instrument_init(const vx::Args& a) {
  PyObject* self = a[0];
  PyObject* dic = a[1];
  // The record itself becomes the attribute storage: the caller's mapping and the
  // instrument stay one object.
  vx::setattr(self, VX_STR("__dict__"), dic);
  fix_entry(self, dic, VX_STR("listed_date"), VX_STR("DEFAULT_LISTED_DATE"));
  fix_entry(self, dic, VX_STR("de_listed_date"), VX_STR("DEFAULT_DE_LISTED_DATE"));
  // There is no separate default for maturity. An unknown one takes the far-future de-listing
  // default, so days_to_expire reports a very large count for such a future and not -1.
  fix_entry(self, dic, VX_STR("maturity_date"), VX_STR("DEFAULT_DE_LISTED_DATE"));
  Py_RETURN_NONE;
}

Ref join(PyObject* separator, PyObject* list) { return vx::check(PyUnicode_Join(separator, list)); }

// Builds text of the form Instrument(order_book_id='IF1506', type='Future'), with the entries in
// the order the record's items come in. An empty record gives Instrument() because joining no
// pieces yields an empty text.
PyObject* instrument_repr(const vx::Args& a) {
  PyObject* self = a[0];
  Ref dict = vx::getattr(self, VX_STR("__dict__"));
  // a snapshot: a value's repr may change the record while it is shown
  Ref items = PyDict_Check(dict.get()) ? vx::check(PyDict_Items(dict.get()))
                                       : vx::check(PySequence_List(vx::call_method(dict, VX_STR("items")).get()));
  Ref pieces = vx::check(PyList_New(0));
  Ref empty = vx::text("");
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    // `for key, value in items`: a pair given as a list may be changed by the key's __format__
    Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), i));
    // The pair is unpacked into owned references, so both objects stay alive while the formatting
    // calls below run code of their own.
    Ref pair[2];
    vx::unpack(item.get(), pair, 2);
    // The key is formatted like str.format's "{}" and the value by its repr, so text values show
    // quotes and keys do not. Both results are str objects, which the %U conversions below
    // require.
    Ref key = vx::check(PyObject_Format(pair[0].get(), empty.get()));
    Ref value = vx::repr_of(pair[1].get());
    Ref piece = vx::check(PyUnicode_FromFormat("%U=%U", key.get(), value.get()));
    vx::check_status(PyList_Append(pieces.get(), piece.get()));
  }
  // The name is taken from the actual type of the object, so a subclass prints under its own name.
  Ref cls_name = vx::getattr(reinterpret_cast<PyObject*>(Py_TYPE(self)), VX_STR("__name__"));
  Ref joined = join(VX_STR(", "), pieces.get());
  // A failed format returns null with the error set, which is also how a function body here
  // reports an error to its caller.
  return PyUnicode_FromFormat("%S(%U)", cls_name.get(), joined.get());
}

// Evaluates listed_date <= now <= de_listed_date with both ends included, on full datetimes and
// not on days. With a de-listing date of 2015-06-01, which is stored as midnight, the result is
// still true at 00:00 that day and false at 09:30.
PyObject* listing(const vx::Args& a) {
  PyObject* self = a[0];
  Ref now = vx::getattr(vx::environment(a), VX_STR("calendar_dt"));
  Ref listed = vx::getattr(self, VX_STR("listed_date"));
  Ref after_listing = vx::check(PyObject_RichCompare(listed.get(), now.get(), Py_LE));
  // As in a chained Python comparison, a false first result is returned as it is and
  // de_listed_date is never read.
  if (!vx::truth(after_listing.get())) return after_listing.release();
  Ref de_listed = vx::getattr(self, VX_STR("de_listed_date"));
  return PyObject_RichCompare(now.get(), de_listed.get(), Py_LE);
}

// Dropping the time of day makes the later subtractions count whole calendar days, whatever the
// hour of either clock.
Ref date_of(PyObject* dt) { return vx::call_method(dt, VX_STR("date")); }

// The day counts go by the trading clock, while listing uses calendar_dt. The two may fall on
// different dates, for example in a futures night session.
Ref trading_day(const vx::Args& a) {
  Ref trading_dt = vx::getattr(vx::environment(a), VX_STR("trading_dt"));
  return date_of(trading_dt.get());
}

// (later - earlier).days
Ref days_between(PyObject* earlier, PyObject* later) {
  // The result is negative when the later argument in fact lies before the earlier one, and both
  // callers test for that.
  Ref delta = vx::check(PyNumber_Subtract(later, earlier));
  return vx::getattr(delta.get(), VX_STR("days"));
}

// Marks "no count" in both day-count methods. It cannot be mistaken for a result, since the real
// counts they return start at 0.
PyObject* minus_one() { return PyLong_FromLong(-1); }

// The unknown date is ruled out first, as otherwise the 1990-01-01 default would produce a count
// of thousands of days. An instrument with a true listing date of 1990-01-01 is treated as unknown
// as well.
PyObject* days_from_listed(const vx::Args& a) {
  PyObject* self = a[0];
  Ref listed = vx::getattr(self, VX_STR("listed_date"));
  Ref dflt = vx::getattr(self, VX_STR("DEFAULT_LISTED_DATE"));
  if (vx::compare(listed.get(), dflt.get(), Py_EQ)) return minus_one();
  Ref today = trading_day(a);
  Ref de_listed = vx::getattr(self, VX_STR("de_listed_date"));
  Ref de_listed_day = date_of(de_listed.get());
  // The comparison is strict and made on days, so the de-listing day itself still gives a count,
  // and -1 starts on the day after.
  if (vx::compare(de_listed_day.get(), today.get(), Py_LT)) return minus_one();
  Ref listed_day = date_of(listed.get());
  Ref ipo_days = days_between(listed_day.get(), today.get());
  Ref zero = vx::integer(0);
  // Listed on 2015-06-01, the count is 0 on that trading day and 3 on 2015-06-04. On 2015-05-29
  // the difference is -3, which is reported as -1.
  if (vx::compare(ipo_days.get(), zero.get(), Py_GE)) return ipo_days.release();
  return minus_one();
}

// The conversion runs on every read and nothing is stored, so a change to the type entry of the
// record shows at the next access.
PyObject* enum_type(const vx::Args& a) {
  Ref convert = vx::global(a, VX_STR("instrument_type_str2enum"));
  Ref type = vx::getattr(a[0], VX_STR("type"));
  return vx::call(convert, type.get()).release();
}

// The tests run from the cheapest to the most demanding: other instrument types leave before
// order_book_id is read, and the special contracts leave before maturity_date is read. Neither
// group therefore needs a maturity_date in its record.
PyObject* days_to_expire(const vx::Args& a) {
  PyObject* self = a[0];
  Ref type = vx::getattr(self, VX_STR("type"));
  if (vx::compare(type.get(), VX_STR("Future"), Py_NE)) return minus_one();
  Ref order_book_id = vx::getattr(self, VX_STR("order_book_id"));
  // Builds order_book_id[-2:], where the null stop and step mean None. "IF1506" gives "06" and
  // goes on, while "IF88" gives "88" and leaves with -1. A text shorter than two characters gives
  // itself and raises no error.
  Ref start = vx::integer(-2);
  Ref last_two_slice = vx::check(PySlice_New(start.get(), nullptr, nullptr));
  Ref last_two = vx::check(PyObject_GetItem(order_book_id.get(), last_two_slice.get()));
  // continuous and index contracts of an underlying have no expiry
  if (vx::compare(last_two.get(), VX_STR("88"), Py_EQ)) return minus_one();
  if (vx::compare(last_two.get(), VX_STR("99"), Py_EQ)) return minus_one();
  Ref today = trading_day(a);
  Ref maturity = vx::getattr(self, VX_STR("maturity_date"));
  Ref maturity_day = date_of(maturity.get());
  Ref days = days_between(today.get(), maturity_day.get());
  Ref zero = vx::integer(0);
  // With maturity on 2015-06-19 the result is 4 on the 15th and 0 on the 19th. On the 22nd the
  // difference is -3 and becomes -1.
  if (vx::compare(days.get(), zero.get(), Py_LT)) return minus_one();
  return days.release();
}

// ---------------------------------------------------------------------------------------
// Sector and industry items

PyObject* private_field(PyObject* self, PyObject* name) { return vx::getattr(self, name).release(); }

// These are the names Python gives to self.__cn, self.__en and self.__name inside class
// SectorCodeItem. Attribute access from C++ does no such mangling, so the full form is spelled out
// here and has to match in the getters and in the repr.
PyObject* sector_init(const vx::Args& a) {
  vx::setattr(a[0], VX_STR("_SectorCodeItem__cn"), a[1]);
  vx::setattr(a[0], VX_STR("_SectorCodeItem__en"), a[2]);
  vx::setattr(a[0], VX_STR("_SectorCodeItem__name"), a[3]);
  Py_RETURN_NONE;
}
PyObject* sector_cn(const vx::Args& a) { return private_field(a[0], VX_STR("_SectorCodeItem__cn")); }
PyObject* sector_en(const vx::Args& a) { return private_field(a[0], VX_STR("_SectorCodeItem__en")); }
PyObject* sector_name(const vx::Args& a) { return private_field(a[0], VX_STR("_SectorCodeItem__name")); }

// str.format's "{}" of one value
Ref formatted(PyObject* value) {
  Ref empty = vx::text("");
  return vx::check(PyObject_Format(value, empty.get()));
}

PyObject* sector_repr(const vx::Args& a) {
  // The attribute is held only by a temporary, which lives to the end of the statement and so
  // outlasts the formatting call.
  Ref name = formatted(vx::getattr(a[0], VX_STR("_SectorCodeItem__name")).get());
  Ref en = formatted(vx::getattr(a[0], VX_STR("_SectorCodeItem__en")).get());
  Ref cn = formatted(vx::getattr(a[0], VX_STR("_SectorCodeItem__cn")).get());
  return PyUnicode_FromFormat("%U: %U, %U", name.get(), en.get(), cn.get());
}

// Uses the mangled private names of class IndustryCodeItem, on the same pattern as the sector
// items.
PyObject* industry_init(const vx::Args& a) {
  vx::setattr(a[0], VX_STR("_IndustryCodeItem__code"), a[1]);
  vx::setattr(a[0], VX_STR("_IndustryCodeItem__name"), a[2]);
  Py_RETURN_NONE;
}
PyObject* industry_code(const vx::Args& a) { return private_field(a[0], VX_STR("_IndustryCodeItem__code")); }
PyObject* industry_name(const vx::Args& a) { return private_field(a[0], VX_STR("_IndustryCodeItem__name")); }

// Prints code and name with a bare colon, as in "A01:农业", while the sector repr puts a space after
// its colon.
PyObject* industry_repr(const vx::Args& a) {
  Ref code = formatted(vx::getattr(a[0], VX_STR("_IndustryCodeItem__code")).get());
  Ref name = formatted(vx::getattr(a[0], VX_STR("_IndustryCodeItem__name")).get());
  return PyUnicode_FromFormat("%U:%U", code.get(), name.get());
}

// The name serves twice, as the attribute under which SectorCode exposes the item and as the
// item's own name. It has to be unique and a valid Python identifier, so that a strategy can write
// SectorCode.Energy.
struct Sector {
  const char* name;
  const char* en;
  const char* cn;
};

const Sector kSectors[] = {
    {"Energy", "energy", "能源"},
    {"Materials", "materials", "原材料"},
    {"ConsumerDiscretionary", "consumer discretionary", "非必需消费品"},
    {"ConsumerStaples", "consumer staples", "必需消费品"},
    {"HealthCare", "health care", "医疗保健"},
    {"Financials", "financials", "金融"},
    {"InformationTechnology", "information technology", "信息技术"},
    {"TelecommunicationServices", "telecommunication services", "电信服务"},
    {"Utilities", "utilities", "公共服务"},
    {"Industrials", "industrials", "工业"},
};

// The code is both the attribute name on IndustryCode and the item's code, so it has to be unique
// and start with a letter.
struct Industry {
  const char* code;
  const char* name;
};

// The 2012 industry classification of listed companies: section letter and division number.
const Industry kIndustries[] = {
    {"A01", "农业"},
    {"A02", "林业"},
    {"A03", "畜牧业"},
    {"A04", "渔业"},
    {"A05", "农、林、牧、渔服务业"},
    {"B06", "煤炭开采和洗选业"},
    {"B07", "石油和天然气开采业"},
    {"B08", "黑色金属矿采选业"},
    {"B09", "有色金属矿采选业"},
    {"B10", "非金属矿采选业"},
    {"B11", "开采辅助活动"},
    {"B12", "其他采矿业"},
    {"C13", "农副食品加工业"},
    {"C14", "食品制造业"},
    {"C15", "酒、饮料和精制茶制造业"},
    {"C16", "烟草制品业"},
    {"C17", "纺织业"},
    {"C18", "纺织服装、服饰业"},
    {"C19", "皮革、毛皮、羽毛及其制品和制鞋业"},
    {"C20", "木材加工及木、竹、藤、棕、草制品业"},
    {"C21", "家具制造业"},
    {"C22", "造纸及纸制品业"},
    {"C23", "印刷和记录媒介复制业"},
    {"C24", "文教、工美、体育和娱乐用品制造业"},
    {"C25", "石油加工、炼焦及核燃料加工业"},
    {"C26", "化学原料及化学制品制造业"},
    {"C27", "医药制造业"},
    {"C28", "化学纤维制造业"},
    {"C29", "橡胶和塑料制品业"},
    {"C30", "非金属矿物制品业"},
    {"C31", "黑色金属冶炼及压延加工业"},
    {"C32", "有色金属冶炼和压延加工业"},
    {"C33", "金属制品业"},
    {"C34", "通用设备制造业"},
    {"C35", "专用设备制造业"},
    {"C36", "汽车制造业"},
    {"C37", "铁路、船舶、航空航天和其它运输设备制造业"},
    {"C38", "电气机械及器材制造业"},
    {"C39", "计算机、通信和其他电子设备制造业"},
    {"C40", "仪器仪表制造业"},
    {"C41", "其他制造业"},
    {"C42", "废弃资源综合利用业"},
    {"C43", "金属制品、机械和设备修理业"},
    {"D44", "电力、热力生产和供应业"},
    {"D45", "燃气生产和供应业"},
    {"D46", "水的生产和供应业"},
    {"E47", "房屋建筑业"},
    {"E48", "土木工程建筑业"},
    {"E49", "建筑安装业"},
    {"E50", "建筑装饰和其他建筑业"},
    {"F51", "批发业"},
    {"F52", "零售业"},
    {"G53", "铁路运输业"},
    {"G54", "道路运输业"},
    {"G55", "水上运输业"},
    {"G56", "航空运输业"},
    {"G57", "管道运输业"},
    {"G58", "装卸搬运和运输代理业"},
    {"G59", "仓储业"},
    {"G60", "邮政业"},
    {"H61", "住宿业"},
    {"H62", "餐饮业"},
    {"I63", "电信、广播电视和卫星传输服务"},
    {"I64", "互联网和相关服务"},
    {"I65", "软件和信息技术服务业"},
    {"J66", "货币金融服务"},
    {"J67", "资本市场服务"},
    {"J68", "保险业"},
    {"J69", "其他金融业"},
    {"K70", "房地产业"},
    {"L71", "租赁业"},
    {"L72", "商务服务业"},
    {"M73", "研究和试验发展"},
    {"M74", "专业技术服务业"},
    {"M75", "科技推广和应用服务业"},
    {"N76", "水利管理业"},
    {"N77", "生态保护和环境治理业"},
    {"N78", "公共设施管理业"},
    {"O79", "居民服务业"},
    {"O80", "机动车、电子产品和日用产品修理业"},
    {"O81", "其他服务业"},
    {"P82", "教育"},
    {"Q83", "卫生"},
    {"Q84", "社会工作"},
    {"R85", "新闻和出版业"},
    {"R86", "广播、电视、电影和影视录音制作业"},
    {"R87", "文化艺术业"},
    {"R88", "体育"},
    {"R89", "娱乐业"},
    {"S90", "综合"},
};

}  // namespace

// Names imported here become the globals that the bodies above look up when called: fix_date needs
// datetime and enum_type needs instrument_type_str2enum. Renaming or dropping an import breaks
// those calls at run time, not at load.
VX_MODULE(instrument, "voxtrel.model.instrument", "Instrument records, sector and industry code tables.") {
  Ref datetime_mod = m.import("datetime");
  m.import_from("voxtrel.environment", "Environment");
  m.import_from("voxtrel.utils", "instrument_type_str2enum");

  Ref datetime_cls = vx::getattr(datetime_mod, VX_STR("datetime"));
  Ref y1990 = vx::integer(1990), y2999 = vx::integer(2999), one = vx::integer(1), twelve = vx::integer(12),
      thirty_one = vx::integer(31);
  // The two defaults are chosen to lie outside real ranges on either side. With both dates
  // unknown, listing is true for any clock between 1990 and the end of 2999, so no separate test
  // for missing dates is needed there.
  Ref default_listed = vx::call(datetime_cls.get(), y1990.get(), one.get(), one.get());
  Ref default_de_listed = vx::call(datetime_cls.get(), y2999.get(), twelve.get(), thirty_one.get());

  // The static method has to keep the name _fix_date, because fix_entry reaches it by that name
  // through the instance.
  m.cls("Instrument")
      .attr("DEFAULT_LISTED_DATE", default_listed)
      .attr("DEFAULT_DE_LISTED_DATE", default_de_listed)
      .staticmethod("_fix_date", "ds, dflt", fix_date,
                    "The datetime at midnight of a \"Y-M-D\" text; dflt itself for \"0000-00-00\".")
      .method("__init__", "self, dic", instrument_init,
              "Adopt the record mapping as the attribute dictionary and turn its date texts into datetimes.")
      .method("__repr__", "self", instrument_repr)
      .property("listing", listing, "Whether the instrument is listed at the current calendar time.")
      .method("days_from_listed", "self", days_from_listed,
              "Calendar days from the listing day to the current trading day; -1 when unknown, not yet "
              "listed or already de-listed.")
      .property("enum_type", enum_type, "The type text as an INSTRUMENT_TYPE member.")
      .method("days_to_expire", "self", days_to_expire,
              "Calendar days from the current trading day to maturity; -1 for non-futures, continuous "
              "contracts and expired ones.")
      .build();

  // The item class is built before its table, since the loop below calls the finished class to
  // make each entry.
  Ref sector_item = m.cls("SectorCodeItem")
                        .method("__init__", "self, cn, en, name", sector_init)
                        .property("cn", sector_cn)
                        .property("en", sector_en)
                        .property("name", sector_name)
                        .method("__repr__", "self", sector_repr)
                        .build();
  {
    vx::ClassBuilder table = m.cls("SectorCode");
    for (const Sector& s : kSectors) {
      // The constructor takes cn, en, name, which is the reverse of the order in the Sector
      // struct. Swapping them would raise no error, only give items with the wrong texts.
      Ref cn = vx::text(s.cn), en = vx::text(s.en), name = vx::text(s.name);
      table.attr(s.name, vx::call(sector_item.get(), cn.get(), en.get(), name.get()));
    }
    table.build();
  }

  Ref industry_item = m.cls("IndustryCodeItem")
                          .method("__init__", "self, code, name", industry_init)
                          .property("code", industry_code)
                          .property("name", industry_name)
                          .method("__repr__", "self", industry_repr)
                          .build();
  {
    // Each entry is one item instance stored as a class attribute, so all users of
    // IndustryCode.A01 share the same object. A new row in kIndustries is picked up here without
    // further change.
    vx::ClassBuilder table = m.cls("IndustryCode");
    for (const Industry& i : kIndustries) {
      Ref code = vx::text(i.code), name = vx::text(i.name);
      table.attr(i.code, vx::call(industry_item.get(), code.get(), name.get()));
    }
    table.build();
  }
}
