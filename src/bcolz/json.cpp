// A strict JSON reader for the metadata files, accepting what Python's json module writes.
#include "format.hpp"

namespace bcolz::format {

namespace {

// Deeper nesting is no metadata and would only exhaust the stack.
constexpr int kMaxDepth = 64;

// A recursive-descent parser over one text: value() looks at the next character and hands over to
// object(), array(), string() or number(), which leave pos_ just past what they consumed. The
// first error throws through fail(), so no partial tree reaches the caller. Both the text and the
// path are borrowed and must outlive the parser.
class Parser {
 public:
  Parser(std::string_view text, const std::string& path) : s_(text), path_(path) {}

  Json document() {
    Json v = value(0);
    skip_space();
    // Without this check a valid value followed by other text, such as {} {}, would pass.
    if (pos_ != s_.size()) fail("extra data after the JSON value");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) {
    malformed(path_, std::string("not valid JSON: ") + what + " at offset " + std::to_string(pos_));
  }

  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  // Matches a prefix and moves pos_ only on success, which lets value() try one word after
  // another. In "nullx" it takes "null", and the leftover x is refused by whoever reads on. pos_
  // must not be past the end, or compare() throws std::out_of_range.
  bool take(std::string_view word) {
    if (s_.compare(pos_, word.size(), word) != 0) return false;
    pos_ += word.size();
    return true;
  }

  Json value(int depth) {
    // The outermost value has depth 0 and each container passes depth + 1, so a value at depth 64
    // is still read and one at 65 is refused.
    if (depth > kMaxDepth) fail("nesting too deep");
    skip_space();
    if (pos_ >= s_.size()) fail("unexpected end");
    Json v;
    char c = s_[pos_];
    if (c == '{') {
      object(v, depth);
    } else if (c == '[') {
      array(v, depth);
    } else if (c == '"') {
      v.type = Json::string;
      v.text = string();
    } else if (take("null")) {
      v.type = Json::null;
    } else if (take("true")) {
      v.type = Json::boolean;
      v.flag = true;
    } else if (take("false")) {
      v.type = Json::boolean;
    } else if (take("NaN") || take("Infinity") || take("-Infinity")) {
      v.type = Json::number;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      number(v);
    } else {
      fail("unexpected character");
    }
    return v;
  }

  void object(Json& v, int depth) {
    v.type = Json::object;
    ++pos_;
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return;
    }
    for (;;) {
      skip_space();
      // After a comma the loop comes back here, so a trailing comma as in {"a":1,} fails for lack
      // of a key.
      if (pos_ >= s_.size() || s_[pos_] != '"') fail("expected a key");
      std::string key = string();
      skip_space();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("expected ':'");
      ++pos_;
      v.members.emplace_back(std::move(key), value(depth + 1));
      skip_space();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
      } else if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return;
      } else {
        fail("expected ',' or '}'");
      }
    }
  }

  void array(Json& v, int depth) {
    v.type = Json::array;
    ++pos_;
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return;
    }
    for (;;) {
      // An array with a trailing comma fails inside value(), which accepts no ']' as the start of
      // a value.
      v.items.push_back(value(depth + 1));
      skip_space();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
      } else if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return;
      } else {
        fail("expected ',' or ']'");
      }
    }
  }

  unsigned hex4() {
    // pos_ does not pass the end of the text, so the subtraction cannot wrap.
    if (s_.size() - pos_ < 4) fail("short \\u escape");
    unsigned u = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      u <<= 4;
      if (c >= '0' && c <= '9') u |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') u |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') u |= unsigned(c - 'A' + 10);
      else fail("bad \\u escape");
    }
    return u;
  }

  // Picks the shortest UTF-8 form for the code point: 0xE9 becomes the two bytes C3 A9, and
  // 0x1F600 the four bytes F0 9F 98 80. Surrogates are not refused; a lone one takes the
  // three-byte branch.
  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  std::string string() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) fail("unterminated string");
      // The cast to unsigned keeps UTF-8 bytes of 0x80 and above from looking negative and failing
      // the control character test below. They are copied as they are, without a check that they
      // form valid UTF-8.
      unsigned char c = (unsigned char)s_[pos_++];
      if (c == '"') return out;
      if (c < 0x20) fail("control character in a string");
      if (c != '\\') {
        out += char(c);
        continue;
      }
      if (pos_ >= s_.size()) fail("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = hex4();
          // A surrogate pair makes one code point; a lone surrogate stays as Python keeps it.
          if (cp >= 0xD800 && cp < 0xDC00 && s_.compare(pos_, 2, "\\u") == 0) {
            // If the second escape turns out not to be a low surrogate, pos_ goes back to its
            // backslash, so that the main loop decodes it as a character of its own. For a real
            // pair, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            size_t back = pos_;
            pos_ += 2;
            unsigned low = hex4();
            if (low >= 0xDC00 && low < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            else pos_ = back;
          }
          put_utf8(out, cp);
          break;
        }
        default:
          fail("bad escape");
      }
    }
  }

  void number(Json& v) {
    size_t start = pos_;
    bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    auto digits = [&] {
      size_t b = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - b;
    };
    size_t int_start = pos_;
    size_t n = digits();
    if (n == 0) fail("bad number");
    // A single 0 is fine, also in 0.5 or -0, but 01 is refused.
    if (n > 1 && s_[int_start] == '0') fail("leading zero in a number");
    bool integral = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) fail("bad number");
      integral = false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) fail("bad number");
      integral = false;
    }
    v.text.assign(s_.substr(start, pos_ - start));
    // A fraction or an exponent makes the value a float even when it is whole, so 1.0 and 1e3 do
    // not pass where an integer is required.
    if (!integral) {
      v.type = Json::number;
      return;
    }
    // Accumulate as a negative number, which has room for INT64_MIN.
    int64_t acc = 0;
    bool overflow = false;
    for (size_t i = int_start; i < int_start + n && !overflow; ++i) {
      int d = s_[i] - '0';
      // Tests the next step before taking it, as signed overflow is undefined. With acc at
      // -922337203685477580, a digit 8 lands exactly on INT64_MIN and is accepted, while a 9
      // raises the bound to -922337203685477579 and is flagged.
      if (acc < (INT64_MIN + d) / 10) overflow = true;
      else acc = acc * 10 - d;
    }
    // 9223372036854775808 without a sign accumulates to INT64_MIN, whose negation does not fit in
    // 64 bits.
    if (!negative && !overflow && acc == INT64_MIN) overflow = true;
    if (overflow) {
      v.type = Json::big_integer;
      return;
    }
    v.type = Json::integer;
    v.integer_value = negative ? acc : -acc;
  }

  std::string_view s_;
  const std::string& path_;
  size_t pos_ = 0;
};

}  // namespace

// Searching from the back makes the later of two equal keys win: {"a":1,"a":2} yields 2. A nullptr
// means the key is absent, whereas a JSON null yields a pointer to a Json of type null. The
// pointer refers into this object and lasts no longer than its members.
const Json* Json::member(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

Json parse_json(std::string_view text, const std::string& path) { return Parser(text, path).document(); }

}  // namespace bcolz::format
