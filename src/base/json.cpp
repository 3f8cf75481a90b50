/*
 * Converts between JSON text and Json values, and gives those values Python's rules for truth,
 * str, int and float. Reading goes from parse through Reader::run, which checks the UTF-8 of the
 * whole text before it builds anything. Writing goes through write_nested, which serves both the
 * JSON form and Python's repr and differs only in the callbacks it is given. Both directions keep
 * open containers on a vector instead of recursing. An integer too wide for 64 bits can travel as
 * a binary value that holds its decimal digits under a private subtype, so code that meets a
 * binary value has to ask is_big_integer first.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <iterator>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <limits>
#include <unordered_map>
#include <vector>

#include "base/files.h"
#include "base/numbers.h"
#include "base/py_text.h"
#include "base/text.h"

namespace qvn::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Marks a binary value as a big integer. Binary values without this subtype count as raw bytes,
// which have no JSON text form.
constexpr std::uint64_t kBigIntegerSubtype = 0x51;

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

template <typename Integer>
void append_integer(std::string& out, Integer v) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters,
  // so to_chars cannot run out of room and its error code needs no check.
  char buf[24];
  out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void append_double(std::string& out, double v) {
  // These three words are not standard JSON. The reader takes them back only with
  // allow_non_finite, and is_strict_json tells beforehand whether a value would need them.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
  } else {
    num::append_repr(out, v);
  }
}

// Writes a scalar; false for containers.
bool write_scalar(std::string& out, const Json& value, Ascii mode) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return true;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return true;
    case Json::value_t::number_float:
      append_double(out, value.get<double>());
      return true;
    case Json::value_t::string:
      append_quoted(out, value.get_ref<const std::string&>(), mode);
      return true;
    case Json::value_t::array:
    case Json::value_t::object:
      return false;
    case Json::value_t::binary:
      if (is_big_integer(value)) {
        out += big_integer_digits(value);
        return true;
      }
      break;
    case Json::value_t::discarded:
      break;
  }
  // Reached for raw bytes and discarded values. Whatever was already appended to out stays there,
  // so a caller that catches this must drop the text.
  throw std::invalid_argument("value has no JSON text form");
}

// Lists and objects with ", " between items and ": " after keys, written
// iteratively so that the depth of a value built in code is no concern.
// scalar(out, value) writes anything else and returns false for a list or
// an object; key(out, name) writes a member's name.
template <class Scalar, class Key>
void write_nested(std::string& out, const Json& root, Scalar scalar, Key key) {
  // A container whose opening bracket is written. next is the position of the member to write
  // next, and equals the size once only the closing bracket is left. The pointers lead into root,
  // which must not change during the walk.
  struct Open {
    const Json* container;
    std::size_t next;
  };
  std::vector<Open> stack;
  const Json* value = &root;
  for (;;) {
    if (!scalar(out, *value)) {
      out += value->is_object() ? '{' : '[';
      stack.push_back({value, 0});
    }
    value = nullptr;
    // Looks for the next value to write, closing each container that has run out on the way. For
    // [[1], 2], after the 1 it writes the inner bracket, pops, then finds the 2 in the outer list.
    while (!value && !stack.empty()) {
      Open& top = stack.back();
      const bool object = top.container->is_object();
      const std::size_t size = top.container->size();
      if (top.next == size) {
        out += object ? '}' : ']';
        stack.pop_back();
        continue;
      }
      if (top.next > 0) out += ", ";
      const Json* const container = top.container;
      if (object) {
        // The cast reaches the sequence beneath the object, where [] takes a position instead of a
        // key. Members therefore come out in stored order.
        const auto& members = static_cast<const Json::object_t::Container&>(container->get_ref<const Json::object_t&>());
        const auto& member = members[top.next];
        key(out, member.first);
        out += ": ";
        value = &member.second;
      } else {
        value = &container->get_ref<const Json::array_t&>()[top.next];
      }
      // Must happen before the next round, because a push_back there may move the stack and leave
      // top dangling.
      ++top.next;
    }
    // No value found means the stack is empty and the root is complete. A scalar root leaves here
    // in the first round.
    if (!value) return;
  }
}

void write(std::string& out, const Json& root, Ascii mode) {
  write_nested(
      out, root, [mode](std::string& o, const Json& v) { return write_scalar(o, v, mode); },
      [mode](std::string& o, const std::string& name) { append_quoted(o, name, mode); });
}

// ---------------------------------------------------------------- reader

class Reader {
 public:
  // Keeps a view of the text and a reference to the options, so both must outlive the Reader.
  Reader(std::string_view text, const ReadOptions& options) : s_(text), opt_(options) {}

  Json run() {
    check_utf8();
    // The mark is skipped by moving pos_, not by cutting the text, so error offsets still count
    // from the first byte of the input.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") {
      if (!opt_.allow_bom) fail(ParseError::Kind::Bom, 0, "Unexpected UTF-8 byte-order mark");
      pos_ = 3;
    }
    Json root = document();
    skip_ws();
    // Only whitespace may follow the root value: "1 2" stops here with offset 2.
    if (pos_ != s_.size()) fail(ParseError::Kind::Syntax, pos_, "Extra data");
    return root;
  }

 private:
  // One container still being filled. For an object, key holds the name already read whose value
  // is yet to come.
  struct Frame {
    Json value;
    bool object = false;
    std::string key;
    // Key positions, built once an object grows past a few members, so that
    // large objects do not cost a linear search per member.
    std::unordered_map<std::string, std::size_t> index;
  };
  // Member count at which add stops searching linearly and builds Frame::index.
  static constexpr std::size_t kIndexFrom = 16;

  [[noreturn]] void fail(ParseError::Kind kind, std::size_t at, std::string_view what) const {
    throw ParseError(kind, at, fmt::format("{} at offset {}", what, at));
  }

  // Runs over the whole text first, so string_literal can copy bytes of 0x80 and above without
  // looking at them. ASCII bytes skip the decoder.
  void check_utf8() const {
    for (std::size_t i = 0; i < s_.size();) {
      if (static_cast<unsigned char>(s_[i]) < 0x80) {
        ++i;
        continue;
      }
      text::CodePoint cp = text::decode_one(s_, i);
      if (!cp.valid) fail(ParseError::Kind::BadUtf8, i, "Invalid UTF-8");
      i += cp.size;
    }
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool at_end() const { return pos_ >= s_.size(); }

  // Moves pos_ only on a match. Near the end substr returns a shorter piece, which simply fails to
  // compare equal. Nothing checks what follows the word, so "truex" yields true and the caller
  // then trips over the x.
  bool consume(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Reads `"key" :` for the object on top of the stack.
  void read_key(Frame& f) {
    // Called after an opening brace or a comma, so a trailing comma as in {"a":1,} fails here, at
    // the closing brace.
    skip_ws();
    if (at_end() || s_[pos_] != '"') fail(ParseError::Kind::Syntax, pos_, "Expecting property name enclosed in double quotes");
    f.key = string_literal();
    skip_ws();
    if (at_end() || s_[pos_] != ':') fail(ParseError::Kind::Syntax, pos_, "Expecting ':' delimiter");
    ++pos_;
  }

  static void add(Frame& f, Json&& v) {
    if (!f.object) {
      f.value.get_ref<Json::array_t&>().push_back(std::move(v));
      return;
    }
    auto& members = f.value.get_ref<Json::object_t&>();
    auto& list = static_cast<Json::object_t::Container&>(members);
    // While the object is small the index is empty and must not be consulted. It is filled when
    // the 16th member arrives, and from then on each append goes through it. Since members are
    // never removed, the two stay in step.
    if (members.size() < kIndexFrom) {
      for (auto& member : list) {
        if (member.first == f.key) {
          member.second = std::move(v);  // the last value wins, the first position stays
          return;
        }
      }
      list.emplace_back(std::move(f.key), std::move(v));
      if (list.size() == kIndexFrom) {
        for (std::size_t i = 0; i < list.size(); ++i) f.index.emplace(list[i].first, i);
      }
      return;
    }
    // list.size() is the position the new member is about to take, so this has to run before the
    // append below. The key is copied here because the append moves it away. For a duplicate,
    // emplace changes nothing and it points at the earlier position.
    auto [it, inserted] = f.index.emplace(f.key, list.size());
    if (!inserted) {
      list[it->second].second = std::move(v);
      return;
    }
    list.emplace_back(std::move(f.key), std::move(v));
  }

  // Each outer round reads a scalar or opens a container; the inner loop passes finished values
  // upwards. For [1,{"a":2}]: the list is opened, 1 is added, the comma leads to the object, 2 is
  // added under a, the brace hands the object to the list, and the last bracket empties the stack
  // and returns.
  Json document() {
    std::vector<Frame> stack;
    for (;;) {
      skip_ws();
      if (at_end()) fail(ParseError::Kind::Syntax, pos_, "Expecting value");
      Json v;
      char c = s_[pos_];
      bool have_value = true;
      if (c == '{' || c == '[') {
        // Counts the containers already open. With max_depth 2, [[]] is read and a third opening
        // bracket fails; with 0 even [] is refused.
        if (stack.size() >= opt_.max_depth) fail(ParseError::Kind::TooDeep, pos_, "Nesting too deep");
        ++pos_;
        Frame f;
        f.object = c == '{';
        f.value = f.object ? Json::object() : Json::array();
        skip_ws();
        // An empty container is finished at once and never goes on the stack. Once pushed, a frame
        // expects a first key or value, so this is the only place where a closing bracket may
        // directly follow the opening one.
        if (!at_end() && s_[pos_] == (f.object ? '}' : ']')) {
          ++pos_;
          v = std::move(f.value);
        } else {
          stack.push_back(std::move(f));
          // The key is read after the push so that it lands in the frame on the stack, not in the
          // moved-from local.
          if (stack.back().object) read_key(stack.back());
          have_value = false;
        }
      } else {
        v = scalar();
      }
      if (!have_value) continue;

      // Hand the finished value to its container, closing containers as
      // their closing brackets come.
      for (;;) {
        if (stack.empty()) return v;
        Frame& top = stack.back();
        add(top, std::move(v));
        skip_ws();
        if (at_end()) fail(ParseError::Kind::Syntax, pos_, top.object ? "Expecting ',' delimiter or '}'" : "Expecting ',' delimiter or ']'");
        char d = s_[pos_];
        if (d == ',') {
          ++pos_;
          // The next name is read right at the comma, so that an object's frame holds its key by
          // the time add receives the value.
          if (top.object) read_key(top);
          break;
        }
        if (d != (top.object ? '}' : ']')) {
          fail(ParseError::Kind::Syntax, pos_, top.object ? "Expecting ',' delimiter or '}'" : "Expecting ',' delimiter or ']'");
        }
        ++pos_;
        // Taken out before pop_back destroys the frame. top is invalid after the pop and is
        // fetched anew in the next round, where v goes to the enclosing container.
        v = std::move(top.value);
        stack.pop_back();
      }
    }
  }

  Json scalar() {
    const std::size_t start = pos_;
    char c = s_[pos_];
    if (c == '"') return Json(string_literal());
    if (consume("true")) return Json(true);
    if (consume("false")) return Json(false);
    if (consume("null")) return Json(nullptr);
    if (consume("NaN")) return non_finite(start, std::numeric_limits<double>::quiet_NaN());
    if (consume("Infinity")) return non_finite(start, std::numeric_limits<double>::infinity());
    // Must be tried before number(), which would also claim the leading minus and then fail for
    // lack of a digit.
    if (consume("-Infinity")) return non_finite(start, -std::numeric_limits<double>::infinity());
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    fail(ParseError::Kind::Syntax, start, "Expecting value");
  }

  // consume has already moved pos_ past the word, so the caller passes the offset where it began.
  Json non_finite(std::size_t at, double v) const {
    if (!opt_.allow_non_finite) fail(ParseError::Kind::NonFinite, at, "Non-finite number");
    return Json(v);
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  Json number() {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (at_end() || !digit(s_[pos_])) fail(ParseError::Kind::Syntax, start, "Expecting value");
    // A leading zero ends the integer part. "01" therefore reads 0, and the 1 is left for the
    // caller to reject.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (!at_end() && digit(s_[pos_])) ++pos_;
    }
    bool is_float = false;
    // A fraction or exponent only counts when digits follow, as in Python:
    // "1." reads the integer 1 and then fails on the extra ".".
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && digit(s_[pos_ + 1])) {
      is_float = true;
      pos_ += 1;
      while (!at_end() && digit(s_[pos_])) ++pos_;
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      // Looks ahead with e and moves pos_ only when a digit follows. "1e+" reads the integer 1 and
      // leaves "e+" to fail in the caller.
      std::size_t e = pos_ + 1;
      if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
      if (e < s_.size() && digit(s_[e])) {
        is_float = true;
        pos_ = e;
        while (!at_end() && digit(s_[pos_])) ++pos_;
      }
    }
    std::string_view token = s_.substr(start, pos_ - start);
    const char* first = token.data();
    const char* last = first + token.size();
    if (!is_float) {
      // Tries the narrowest form first: 9223372036854775807 is stored signed, 9223372036854775808
      // unsigned, and 18446744073709551616 fits neither, so the options decide. A negative token
      // skips the unsigned attempt.
      std::int64_t i = 0;
      auto r = std::from_chars(first, last, i);
      if (r.ec == std::errc()) return Json(i);
      if (token[0] != '-') {
        std::uint64_t u = 0;
        auto ru = std::from_chars(first, last, u);
        if (ru.ec == std::errc()) return Json(u);
      }
      if (opt_.exact_big_integers) {
        // The minus sign does not count towards the digit limit.
        if (token.size() - (token[0] == '-' ? 1 : 0) > MAX_INTEGER_DIGITS) {
          fail(ParseError::Kind::OutOfRange, start, "Integer too long");
        }
        return big_integer(token);
      }
      // With big_integers_as_double set, the integer token falls through and is converted as a
      // double below.
      if (!opt_.big_integers_as_double) fail(ParseError::Kind::OutOfRange, start, "Integer out of range");
    }
    double d = 0;
    auto r = std::from_chars(first, last, d, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
      // Either overflow (infinity) or underflow (zero): the general reader
      // tells which.
      d = num::parse_float(token).value_or(0.0);
      // Only overflow can be an error: 1e400 is refused unless overflow_to_infinity is set, while
      // 1e-400 is accepted as the value the general reader gave.
      if (std::isinf(d) && !opt_.overflow_to_infinity) fail(ParseError::Kind::OutOfRange, start, "Number out of range");
    }
    return Json(d);
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four digits without moving pos_, which is left to the caller. The length check comes
  // first because the text may end inside the escape.
  unsigned hex4(std::size_t at) const {
    if (at + 4 > s_.size()) fail(ParseError::Kind::Syntax, at, "Invalid \\uXXXX escape");
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = hex_value(s_[at + k]);
      if (h < 0) fail(ParseError::Kind::Syntax, at, "Invalid \\uXXXX escape");
      v = (v << 4) | static_cast<unsigned>(h);
    }
    return v;
  }

  // At the opening quote; leaves pos_ after the closing one.
  std::string string_literal() {
    // Kept for the unterminated-string error, which points at the opening quote and not at the end
    // of the text.
    const std::size_t start = pos_;
    ++pos_;
    std::string out;
    for (;;) {
      std::size_t run = pos_;
      while (run < s_.size()) {
        auto b = static_cast<unsigned char>(s_[run]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++run;
      }
      // Copies everything up to the next quote, backslash or control character in one append.
      out.append(s_.substr(pos_, run - pos_));
      pos_ = run;
      if (at_end()) fail(ParseError::Kind::Syntax, start, "Unterminated string starting");
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      // The run stops at only three kinds of byte, and the quote is already handled, so anything
      // but a backslash is a control character.
      if (c != '\\') fail(ParseError::Kind::Syntax, pos_, "Invalid control character");
      const std::size_t esc = pos_;
      ++pos_;
      if (at_end()) fail(ParseError::Kind::Syntax, start, "Unterminated string starting");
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
          unsigned unit = hex4(pos_);
          pos_ += 4;
          char32_t cp = unit;
          // A low half may only appear behind a high half, where the next block consumes it. Met
          // here, it has no partner.
          if (unit >= 0xDC00 && unit <= 0xDFFF) fail(ParseError::Kind::Syntax, esc, "Lone surrogate in \\u escape");
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u") fail(ParseError::Kind::Syntax, esc, "Lone surrogate in \\u escape");
            unsigned low = hex4(pos_ + 2);
            if (low < 0xDC00 || low > 0xDFFF) fail(ParseError::Kind::Syntax, esc, "Lone surrogate in \\u escape");
            // Skips the second escape whole: backslash, u and four digits.
            pos_ += 6;
            cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          out += text::to_utf8(cp);
          break;
        }
        default:
          fail(ParseError::Kind::Syntax, esc, "Invalid \\escape");
      }
    }
  }

  std::string_view s_;
  const ReadOptions& opt_;
  std::size_t pos_ = 0;
};

// Python's repr of a value other than a list or an object; false for those.
bool append_repr_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::array:
    case Json::value_t::object: return false;
    case Json::value_t::string:
      text::append_py_repr(out, text::to_u32(v.get_ref<const std::string&>()));
      break;
    case Json::value_t::null: out += "None"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: out += num::repr(v.get<double>()); break;
    case Json::value_t::binary:
      // Big integers print as bare digits, like any other integer; other binary values take the
      // bytes form.
      if (is_big_integer(v)) {
        out += big_integer_digits(v);
      } else {
        // Raw bytes, as Python writes a bytes value.
        out += "b'";
        for (std::uint8_t b : v.get_binary()) {
          if (b == '\\' || b == '\'') {
            out += '\\';
            out += static_cast<char>(b);
          } else if (b >= 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
          } else {
            out += fmt::format("\\x{:02x}", b);
          }
        }
        out += '\'';
      }
      break;
    default: out += "None"; break;
  }
  return true;
}

}  // namespace

void append_quoted(std::string& out, std::string_view utf8, Ascii mode) {
  out += '"';
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto b = static_cast<unsigned char>(utf8[i]);
    // Printable ASCII that needs no escape is copied as one run, in both modes.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      std::size_t run = i + 1;
      while (run < utf8.size()) {
        auto c = static_cast<unsigned char>(utf8[run]);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
        ++run;
      }
      out.append(utf8.substr(i, run - i));
      i = run;
      continue;
    }
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        // Left here are the control characters without a short escape, and U+007F.
        default:
          if (b < 0x20 || mode == Ascii::Escape) {
            append_u_escape(out, b);
          } else {
            out += static_cast<char>(b);  // U+007F is kept as it is
          }
      }
      ++i;
      continue;
    }
    // Only bytes of 0x80 and above get this far. The loop advances by cp.size, so it relies on
    // decode_one reporting at least one byte even for invalid input.
    text::CodePoint cp = text::decode_one(utf8, i);
    if (mode == Ascii::Keep) {
      if (cp.valid) {
        out.append(utf8.substr(i, cp.size));
      } else {
        out += "\xEF\xBF\xBD";
      }
    } else if (cp.cp > 0xFFFF) {
      char32_t v = cp.cp - 0x10000;
      append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp.cp));
    }
    i += cp.size;
  }
  out += '"';
}

std::string dumps(const Json& value, Ascii mode) {
  std::string out;
  write(out, value, mode);
  return out;
}

// The Reader lives only for this call, so its view and reference stay valid. Malformed input
// leaves as a ParseError with the byte offset.
Json parse(std::string_view text, const ReadOptions& options) {
  return Reader(text, options).run();
}

bool is_big_integer(const Json& value) {
  // The order matters: get_binary throws for other types, so is_binary has to be asked first.
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kBigIntegerSubtype;
}

// The value must be binary, so callers check is_big_integer beforehand. A leading minus is part of
// the result.
std::string big_integer_digits(const Json& value) {
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

// Stores the characters unchecked. They must be an optional minus and decimal digits, and not
// empty: dumps prints them as they are, and py_int looks at the first one.
Json big_integer(std::string_view digits) {
  return Json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), kBigIntegerSubtype);
}

bool is_strict_json(const Json& value) {
  // A worklist replaces recursion. It takes the last entry first, and order does not matter
  // because a single offending value settles the answer.
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    switch (v->type()) {
      case Json::value_t::number_float:
        if (!std::isfinite(v->get<double>())) return false;
        break;
      case Json::value_t::binary:
        if (!is_big_integer(*v)) return false;
        break;
      case Json::value_t::discarded:
        return false;
      case Json::value_t::array:
        for (const Json& e : v->get_ref<const Json::array_t&>()) pending.push_back(&e);
        break;
      case Json::value_t::object:
        for (const auto& member : v->items()) pending.push_back(&member.value());
        break;
      default:
        break;
    }
  }
  return true;
}

bool is_falsy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return value.get<double>() == 0.0;  // NaN is not zero, so it is truthy
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::binary:
      // Tests the stored bytes, not a number. A big integer from the reader has digits and is
      // therefore truthy; empty raw bytes are falsy.
      return value.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

// Gives nullopt for null, strings, containers and raw bytes; strings are left to py_float.
// Integers too wide for a double's 53-bit precision come back rounded.
std::optional<double> number_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>();
    default:
      if (is_big_integer(value)) return num::parse_float(big_integer_digits(value));
      return std::nullopt;
  }
}

double py_float(const Json& value) {
  if (auto d = number_value(value)) {
    // As Python: an integer beyond the double range overflows, a float text was already inf.
    if (std::isinf(*d) && is_big_integer(value)) throw std::overflow_error("int too large to convert to float");
    return *d;
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (std::optional<double> v = num::parse_float(s)) return *v;
    const std::string shown = text::py_repr(text::to_u32(s));
    throw std::invalid_argument("could not convert string to float: " + shown);
  }
  // Numbers, booleans and strings have been dealt with above, so whatever is not null, a list or
  // an object is named as bytes.
  const char* kind = value.is_null() ? "NoneType" : value.is_array() ? "list" : value.is_object() ? "dict" : "bytes";
  throw std::invalid_argument(std::string("float() argument must be a string or a real number, not '") + kind + "'");
}

// Clamps to the 64-bit range where Python's int would keep growing. NaN, infinity and types
// without an integer form throw invalid_argument.
std::int64_t py_int(const Json& value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Unsigned first: is_number_integer() holds for unsigned values too.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // Compared as unsigned before the cast, so 9223372036854775808 becomes 9223372036854775807 and
    // does not wrap to a negative number.
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // The reader makes a big integer only when neither 64-bit type can hold it, so the sign alone
  // decides which limit applies.
  if (is_big_integer(value)) return big_integer_digits(value).front() == '-' ? kMin : kMax;
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) throw std::invalid_argument("cannot convert float NaN to integer");
    if (std::isinf(d)) throw std::invalid_argument("cannot convert float infinity to integer");
    // Rounds towards zero as Python does: -2.7 gives -2.
    const double t = std::trunc(d);
    // Casting a double outside the range is undefined, hence the limits first. The bound is 2^63,
    // which a double holds exactly while kMax does not. It is already one too many, so the test is
    // >=, whereas -2^63 still fits and the lower test is strict.
    if (t >= 9223372036854775808.0) return kMax;
    if (t < -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(t);
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (auto n = num::parse_int_saturating(s)) return *n;
    throw std::invalid_argument("invalid literal for int() with base 10: " + text::py_repr(text::to_u32(s)));
  }
  const char* kind = value.is_null() ? "NoneType" : value.is_array() ? "list" : value.is_object() ? "dict" : "bytes";
  throw std::invalid_argument(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                              kind + "'");
}

std::string py_str(const Json& value) {
  // Only a string at the top comes back bare. Inside a container strings and keys get their repr,
  // so "a" gives a, but ["a"] gives ['a'].
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  write_nested(out, value, append_repr_scalar,
               [](std::string& o, const std::string& name) { text::append_py_repr(o, text::to_u32(name)); });
  return out;
}

// A ParseError from here names an offset but not the path, so a caller that reports it has to add
// the path.
Json parse_file(const std::string& path, const ReadOptions& options) {
  return parse(files::read_all(path), options);
}

}  // namespace qvn::json
