// meta/sizes, meta/storage and __rootdirs__: every value the reader relies on is checked here.
#include "format.hpp"

#include <blosc.h>

#include <cerrno>

namespace bcolz::format {

// Declared noreturn in the header, so callers go on without a return or an else: code after a
// failed check can rely on the condition holding.
void malformed(const std::string& path, std::string detail) {
  throw Failure(Failure::malformed, 0, path, std::move(detail));
}

// The error number is passed in rather than read from errno here, so a caller can report a code it
// chose itself, such as ENOTDIR.
void unreadable(const std::string& path, int error_number) {
  throw Failure(Failure::unreadable, error_number, path, std::string());
}

namespace {

// A text from a file, quoted for a message: printable ASCII kept, other bytes as \xNN.
std::string quoted(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "'";
  for (char ch : text) {
    unsigned char c = (unsigned char)ch;
    // The backslash is escaped as well, so a \x in the message stands for an escaped byte and not
    // for text from the file. A newline shows as \x0a.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += char(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "'";
}

// The largest chunk blosc can hold.
constexpr int64_t kMaxChunkBytes = BLOSC_MAX_BUFFERSIZE;

struct Named {
  const char* text;
  char kind;
  int64_t itemsize;
};

// Sizes are in bytes although the names count bits. Names must match in full; anything else falls
// through to the other spellings in parse_dtype.
const Named kNamedTypes[] = {
    {"bool", 'b', 1},     {"int8", 'i', 1},     {"int16", 'i', 2},     {"int32", 'i', 4},
    {"int64", 'i', 8},    {"uint8", 'u', 1},    {"uint16", 'u', 2},    {"uint32", 'u', 4},
    {"uint64", 'u', 8},   {"float16", 'f', 2},  {"float32", 'f', 4},   {"float64", 'f', 8},
    {"complex64", 'c', 8}, {"complex128", 'c', 16},
};

// Case matters: "M" and "m" are different units. A multiple such as "25s" matches no entry and is
// refused.
const char* const kUnits[] = {"Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as"};

// S and U fall to the default and yield false, because parse_dtype checks their lengths itself
// before it would get here.
bool valid_size(char kind, int64_t n) {
  switch (kind) {
    case 'b': return n == 1;
    case 'i':
    case 'u': return n == 1 || n == 2 || n == 4 || n == 8;
    case 'f': return n == 2 || n == 4 || n == 8;
    case 'c': return n == 8 || n == 16;
    case 'M':
    case 'm': return n == 8;
    default: return false;
  }
}

// "[ns]" and the like; returns the unit or throws.
std::string parse_unit(std::string_view rest, std::string_view whole, const std::string& path) {
  // Three characters is the shortest form, as in "[s]". `whole` serves the message, so the error
  // shows the full dtype and not just its tail.
  if (rest.size() < 3 || rest.front() != '[' || rest.back() != ']')
    malformed(path, "unsupported dtype " + quoted(whole));
  std::string_view unit = rest.substr(1, rest.size() - 2);
  for (const char* u : kUnits)
    if (unit == u) return std::string(unit);
  malformed(path, "unsupported dtype " + quoted(whole));
}

int64_t int_member(const Json& obj, const char* key, const std::string& path) {
  const Json* v = obj.member(key);
  if (!v) malformed(path, std::string("no '") + key + "'");
  // Tested ahead of the general type check so that an integer beyond 64 bits gets a message of its
  // own instead of being called a non-integer.
  if (v->type == Json::big_integer) malformed(path, std::string("'") + key + "' is out of range");
  if (v->type != Json::integer) malformed(path, std::string("'") + key + "' is not an integer");
  return v->integer_value;
}

// a * b, or -1 when it passes `limit` (both non-negative).
int64_t bounded_product(int64_t a, int64_t b, int64_t limit) {
  if (a == 0 || b == 0) return 0;
  // Dividing the limit avoids computing a product that could overflow. With limit 100 and b = 3
  // the quotient is 33, so a = 33 gives 99 and a = 34 gives -1.
  if (a > limit / b) return -1;
  return a * b;
}

}  // namespace

std::string Dtype::numpy_text() const {
  std::string size;
  switch (kind) {
    case 'M':
    case 'm': return std::string(1, order) + kind + "8[" + unit + "]";
    // numpy counts U in characters of four bytes each, so an itemsize of 20 is written as "<U5".
    case 'U': size = std::to_string(itemsize / 4); break;
    default: size = std::to_string(itemsize);
  }
  return std::string(1, order) + kind + size;
}

Dtype parse_dtype(std::string_view text, const std::string& path) {
  Dtype d;
  // Typed as returning a Dtype, although malformed() throws, so that each refusal below can be
  // written as a return statement.
  auto refuse = [&]() -> Dtype { malformed(path, "unsupported dtype " + quoted(text)); };
  for (const Named& n : kNamedTypes) {
    if (text == n.text) {
      d.kind = n.kind;
      d.itemsize = n.itemsize;
      d.order = n.itemsize == 1 ? '|' : '<';
      return d;
    }
  }
  // The long spelling is reduced to the same fields as the short one: "datetime64[ns]" and
  // "<M8[ns]" give equal results. A bare "datetime64" is refused by parse_unit for lack of a unit.
  for (const char* prefix : {"datetime64", "timedelta64"}) {
    std::string_view p(prefix);
    if (text.substr(0, p.size()) == p) {
      d.kind = p[0] == 'd' ? 'M' : 'm';
      d.itemsize = 8;
      d.order = '<';
      d.unit = parse_unit(text.substr(p.size()), text, path);
      return d;
    }
  }
  // An explicit order, a kind letter and a size, as numpy spells dtypes: "<i8", ">f8", "|S5".
  std::string_view rest = text;
  char order = '=';
  if (!rest.empty() && (rest[0] == '<' || rest[0] == '>' || rest[0] == '=' || rest[0] == '|')) {
    order = rest[0];
    rest.remove_prefix(1);
  }
  if (rest.empty()) return refuse();
  char kind = rest[0];
  rest.remove_prefix(1);
  // Object (O) and void (V) types stop here, since their letters are not in the list.
  if (std::string_view("biufcMmSU").find(kind) == std::string_view::npos) return refuse();
  size_t ndigits = 0;
  int64_t n = 0;
  while (ndigits < rest.size() && rest[ndigits] >= '0' && rest[ndigits] <= '9') {
    // Checked before the multiplication, so n stays near 10 * 2^30 at most and cannot overflow
    // however many digits follow.
    if (n > (int64_t(1) << 30)) return refuse();
    n = n * 10 + (rest[ndigits] - '0');
    ++ndigits;
  }
  if (ndigits == 0) return refuse();
  rest.remove_prefix(ndigits);
  d.kind = kind;
  if (kind == 'S' || kind == 'U') {
    // U takes four bytes per character, so the limit of 2^28 keeps its itemsize within 2^30.
    if (!rest.empty() || n < 1 || n > (int64_t(1) << 28)) return refuse();
    d.itemsize = kind == 'U' ? 4 * n : n;
  } else {
    if (!valid_size(kind, n)) return refuse();
    d.itemsize = n;
    // What is left after the digits must be the unit for M and m, and nothing at all for the other
    // kinds.
    if (kind == 'M' || kind == 'm') d.unit = parse_unit(rest, text, path);
    else if (!rest.empty()) return refuse();
  }
  // Byte order has no meaning for byte strings and single bytes, so ">S5" is normalised to "|S5"
  // and "<i1" to "|i1".
  if (kind == 'S' || d.itemsize == 1) d.order = '|';
  else if (order == '>') d.order = '>';
  else d.order = '<';  // '=' and '|' mean the native order, which is little-endian here
  return d;
}

// Checks run so that later arithmetic can rely on earlier ones: dtype and chunklen first, then the
// shape, the row size, the chunk size and the total. Each failure names the file whose value is
// wrong.
CarrayMeta parse_carray_meta(std::string_view sizes, const std::string& sizes_path,
                             std::string_view storage, const std::string& storage_path) {
  CarrayMeta m;
  Json st = parse_json(storage, storage_path);
  if (st.type != Json::object) malformed(storage_path, "not a JSON object");
  const Json* dtype = st.member("dtype");
  if (!dtype || dtype->type != Json::string) malformed(storage_path, "no dtype text");
  m.dtype = parse_dtype(dtype->text, storage_path);
  m.chunklen = int_member(st, "chunklen", storage_path);
  // chunk_count() and Carray::read_rows divide by chunklen, so zero must not get through.
  if (m.chunklen < 1) malformed(storage_path, "chunklen " + std::to_string(m.chunklen) + " is below 1");

  Json sz = parse_json(sizes, sizes_path);
  if (sz.type != Json::object) malformed(sizes_path, "not a JSON object");
  const Json* shape = sz.member("shape");
  // An empty list is refused because length() reads shape[0] unconditionally.
  if (!shape || shape->type != Json::array || shape->items.empty())
    malformed(sizes_path, "no shape list");
  for (const Json& dim : shape->items) {
    if (dim.type != Json::integer || dim.integer_value < 0)
      malformed(sizes_path, "shape holds something other than a non-negative integer");
    m.shape.push_back(dim.integer_value);
  }
  m.atomsize = m.dtype.itemsize;
  // Starts at 1 because shape[0] counts rows. Shape [1000, 3, 2] with a 4-byte dtype gives rows of
  // 4 * 3 * 2 = 24 bytes.
  for (size_t i = 1; i < m.shape.size(); ++i) {
    m.atomsize = bounded_product(m.atomsize, m.shape[i], kMaxChunkBytes);
    if (m.atomsize < 0) malformed(sizes_path, "rows are too large");
  }
  // Happens when a dimension after the first is 0. The chunk checks take a remainder by the row
  // size, so it must not be zero.
  if (m.atomsize == 0) malformed(sizes_path, "rows of zero bytes");
  // check_chunk_header multiplies chunklen by atomsize unchecked and relies on this bound.
  if (bounded_product(m.chunklen, m.atomsize, kMaxChunkBytes) < 0)
    malformed(storage_path, "chunklen " + std::to_string(m.chunklen) + " makes chunks too large");
  int64_t nbytes = int_member(sz, "nbytes", sizes_path);
  // A length of zero is valid: the product is 0, nbytes must then be 0 too, and chunk_count() asks
  // for no chunk files.
  int64_t expected = bounded_product(m.length(), m.atomsize, INT64_MAX);
  if (expected < 0) malformed(sizes_path, "length is too large");
  // The recorded byte count must agree with the shape: 1000 rows of 24 bytes need exactly 24000.
  if (nbytes != expected)
    malformed(sizes_path, "nbytes " + std::to_string(nbytes) + " disagrees with the shape (" +
                              std::to_string(expected) + " bytes)");
  return m;
}

bool is_plain_name(std::string_view name) {
  static const char* const kKeywords[] = {
      "False", "None",   "True",    "and",      "as",     "assert", "async", "await",
      "break", "class",  "continue", "def",     "del",    "elif",   "else",  "except",
      "finally", "for",  "from",    "global",   "if",     "import", "in",    "is",
      "lambda", "nonlocal", "not",  "or",       "pass",   "raise",  "return", "try",
      "while", "with",   "yield"};
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    // Digits are allowed after the first character: "x1" passes, "1x" does not. Slashes and dots
    // are refused too, so a name cannot lead out of its directory when used as a path component.
    if (!(letter || (digit && i > 0))) return false;
  }
  for (const char* k : kKeywords)
    if (name == k) return false;
  return true;
}

std::vector<std::string> parse_rootdirs(std::string_view text, const std::string& path) {
  Json doc = parse_json(text, path);
  if (doc.type != Json::object) malformed(path, "not a JSON object");
  const Json* names = doc.member("names");
  if (!names || names->type != Json::array) malformed(path, "no list of column names");
  if (names->items.empty()) malformed(path, "the table has no columns");
  std::vector<std::string> out;
  for (const Json& n : names->items) {
    if (n.type != Json::string) malformed(path, "a column name is not a text");
    if (!is_plain_name(n.text)) malformed(path, "column name " + quoted(n.text) + " is not a plain name");
    // Compares with every name accepted so far; the order of the list is kept, as it becomes the
    // column order.
    for (const std::string& seen : out)
      if (seen == n.text) malformed(path, "column name " + quoted(n.text) + " appears twice");
    out.push_back(n.text);
  }
  return out;
}

void check_attrs_text(std::string_view text, const std::string& path) {
  // These four characters are the whitespace JSON allows, so a file of blanks counts as empty.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) malformed(path, "empty attribute file");
  for (char c : text)
    if ((unsigned char)c >= 0x80) malformed(path, "attribute file is not ASCII");
}

}  // namespace bcolz::format
