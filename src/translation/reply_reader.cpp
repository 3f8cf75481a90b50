/*
 * Turns the text of a reply into a ReplyValue with two recursive-descent readers, one for JSON and
 * one for Python literals. Each holds a single cursor that its methods move forward, and each is
 * made for one call to document. JSON errors are thrown with their position, and nesting beyond
 * the limit has its own exception; the literal reader throws LiteralFail internally, which
 * read_python_literal turns into an empty result. Both share the integer conversion and the
 * builder that merges duplicate keys.
 */
#include "translation/reply_reader.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <cstdint>
#include <unordered_map>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/numbers.h"
#include "translation/wtf8.h"

namespace qvn::translation {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits (no sign, no separators) with an optional minus sign.
ReplyValue integer_from_digits(std::string_view digits, bool negative) {
  // Leading zeros go, but the last digit stays, so "000" becomes "0" and never an empty text.
  std::size_t z = 0;
  while (z + 1 < digits.size() && digits[z] == '0') ++z;
  digits.remove_prefix(z);
  std::uint64_t u = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  // False when the digits exceed 64 bits; the value is then kept as text.
  const bool fits = ec == std::errc() && p == digits.data() + digits.size();
  if (fits) {
    constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(INT64_MAX);
    if (!negative && u <= kMaxPos) return ReplyValue::integer(static_cast<std::int64_t>(u));
    if (negative && u <= kMaxPos + 1) {
      // The magnitude 9223372036854775808 has no positive int64 form, so negating it after a cast
      // would not work and INT64_MIN is named directly.
      return ReplyValue::integer(u == kMaxPos + 1 ? INT64_MIN : -static_cast<std::int64_t>(u));
    }
  }
  if (negative && digits == "0") return ReplyValue::integer(0);
  return ReplyValue::big_integer((negative ? "-" : "") + std::string(digits));
}

// Identity of a hashable value for de-duplicating map keys and set members,
// consistent with Python equality.
std::optional<std::string> hash_key(const ReplyValue& v) {
  using K = ReplyValue::Kind;
  // Equal values must give equal keys. Bool and Int share a branch and whole floats use the same
  // "i" form, so 1 and 1.0 both become "i1".
  switch (v.kind()) {
    case K::None: return std::string("n");
    case K::Bool:
    case K::Int:
      return v.is_big_integer() ? "i" + v.str() : "i" + std::to_string(v.as_int());
    case K::Float: {
      const double d = v.as_float();
      // The range test comes before the cast, because converting a double outside the int64 range
      // is undefined. NaN fails the comparisons and takes the "f" form below.
      if (d > -9.2e18 && d < 9.2e18 && d == static_cast<double>(static_cast<std::int64_t>(d))) {
        return "i" + std::to_string(static_cast<std::int64_t>(d));
      }
      return "f" + num::repr(d);
    }
    case K::Str: return "s" + std::to_string(v.str().size()) + ":" + v.str();
    case K::Tuple: {
      // The length before each member keeps neighbours from running together: (1, "a") becomes
      // "t(2:i14:s1:a)". One unhashable member makes the whole tuple unhashable.
      std::string key = "t(";
      for (const auto& e : v.items()) {
        auto k = hash_key(e);
        if (!k) return std::nullopt;
        key += std::to_string(k->size()) + ":" + *k;
      }
      return key + ")";
    }
    default: return std::nullopt;  // lists, maps and sets are unhashable
  }
}

class DictBuilder {
 public:
  // false when the key is unhashable.
  bool add(ReplyValue key, ReplyValue value) {
    auto h = hash_key(key);
    if (!h) return false;
    // A repeated key keeps its first position and its first spelling and takes the newest value,
    // as in a Python dict: a:1, b:2, a:3 gives a:3, b:2.
    auto [it, inserted] = index_.emplace(std::move(*h), pairs_.size());
    if (inserted) pairs_.emplace_back(std::move(key), std::move(value));
    else pairs_[it->second].second = std::move(value);
    return true;
  }
  // Moves the pairs out while the index still holds their old positions, so nothing may be added
  // afterwards.
  ReplyValue::Pairs take() { return std::move(pairs_); }

 private:
  ReplyValue::Pairs pairs_;
  std::unordered_map<std::string, std::size_t> index_;
};

// ---------------------------------------------------------------- JSON

class JsonReader {
 public:
  // Keeps a view, so the text must outlive the reader.
  explicit JsonReader(std::string_view s) : s_(s) {}

  ReplyValue document() {
    skip_ws();
    ReplyValue v = value(0);
    skip_ws();
    // The text has to be exactly one value, with nothing but white space around it.
    if (i_ != s_.size()) fail("Extra data");
    return v;
  }

 private:
  // Reports the current cursor, so a caller that wants an earlier position moves i_ back first.
  [[noreturn]] void fail(const char* what) const {
    throw ReplySyntaxError(fmt::format("{}: char {}", what, i_), i_);
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool take_word(std::string_view w) {
    // Does not look at what follows the word: "nullx" yields null here, and the leftover "x" then
    // fails in the caller.
    if (s_.substr(i_, w.size()) == w) {
      i_ += w.size();
      return true;
    }
    return false;
  }

  // Expects the cursor on the first character of the value. The depth counts the enclosing
  // containers, so scalars add nothing to it.
  ReplyValue value(std::size_t depth) {
    if (i_ >= s_.size()) fail("Expecting value");
    const char c = s_[i_];
    if (c == '"') return ReplyValue::string(string());
    if (c == '{') return object(depth + 1);
    if (c == '[') return array(depth + 1);
    if (take_word("null")) return ReplyValue();
    if (take_word("true")) return ReplyValue::boolean(true);
    if (take_word("false")) return ReplyValue::boolean(false);
    if (take_word("NaN")) return ReplyValue::floating(std::numeric_limits<double>::quiet_NaN());
    if (take_word("Infinity")) return ReplyValue::floating(std::numeric_limits<double>::infinity());
    // Has to come before the number branch, which would take the minus sign and then fail on the
    // "I".
    if (take_word("-Infinity")) return ReplyValue::floating(-std::numeric_limits<double>::infinity());
    if (c == '-' || is_digit(c)) return number();
    fail("Expecting value");
  }

  ReplyValue number() {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= s_.size() || !is_digit(s_[i_])) {
      i_ = start;
      fail("Expecting value");
    }
    const std::size_t int_start = i_;
    // A leading zero ends the integer part, so "012" reads as 0 and the caller fails on the "1".
    if (s_[i_] == '0') ++i_;
    else while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    const std::size_t int_end = i_;
    bool is_float = false;
    // The point counts only with a digit after it; in "1." it stays unread and the caller rejects
    // it.
    if (i_ + 1 < s_.size() && s_[i_] == '.' && is_digit(s_[i_ + 1])) {
      i_ += 2;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      is_float = true;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      // Looks ahead with j, so an incomplete exponent such as "1e+" leaves the cursor before the
      // "e".
      std::size_t j = i_ + 1;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j < s_.size() && is_digit(s_[j])) {
        while (j < s_.size() && is_digit(s_[j])) ++j;
        i_ = j;
        is_float = true;
      }
    }
    if (is_float) {
      auto d = num::parse_float(s_.substr(start, i_ - start));
      if (!d) fail("Expecting value");
      return ReplyValue::floating(*d);
    }
    return integer_from_digits(s_.substr(int_start, int_end - int_start), negative);
  }

  // Reads four digits without moving the cursor; the caller steps over them. A short or bad escape
  // is reported at its first digit.
  unsigned hex4(std::size_t at) const {
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = at + k < s_.size() ? hex_value(s_[at + k]) : -1;
      if (h < 0) throw ReplySyntaxError(fmt::format("Invalid \\uXXXX escape: char {}", at), at);
      v = v * 16 + static_cast<unsigned>(h);
    }
    return v;
  }

  std::string string() {
    const std::size_t begin = i_;
    ++i_;  // opening quote
    std::string out;
    while (true) {
      if (i_ >= s_.size()) {
        // Points the error at the opening quote and not at the end of the text.
        i_ = begin;
        fail("Unterminated string starting at");
      }
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      // Control characters must be written as escapes; a raw line break inside a string is an
      // error.
      if (c < 0x20) fail("Invalid control character at");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      if (i_ + 1 >= s_.size()) {
        i_ = begin;
        fail("Unterminated string starting at");
      }
      const char e = s_[i_ + 1];
      i_ += 2;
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
          char32_t cp = hex4(i_);
          i_ += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 1 < s_.size() && s_[i_] == '\\' &&
              s_[i_ + 1] == 'u') {
            const char32_t low = hex4(i_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              i_ += 6;
            }
          }
          wtf8_append(out, cp);
          break;
        }
        default:
          // Steps back to the backslash, so the error position names the start of the escape.
          i_ -= 2;
          fail("Invalid \\escape");
      }
    }
  }

  ReplyValue array(std::size_t depth) {
    // Checked before going deeper, so hostile or broken nesting cannot exhaust the call stack.
    if (depth > MAX_REPLY_DEPTH) throw ReplyTooDeep("reply nesting is too deep");
    ++i_;
    ReplyValue::Items items;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return ReplyValue::list(std::move(items));
    }
    while (true) {
      skip_ws();
      // After a comma a value is required, so "[1,]" fails here.
      items.push_back(value(depth));
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return ReplyValue::list(std::move(items));
      }
      fail("Expecting ',' delimiter");
    }
  }

  ReplyValue object(std::size_t depth) {
    if (depth > MAX_REPLY_DEPTH) throw ReplyTooDeep("reply nesting is too deep");
    ++i_;
    DictBuilder dict;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return ReplyValue::dict(dict.take());
    }
    while (true) {
      skip_ws();
      // This also refuses a comma before the closing brace.
      if (i_ >= s_.size() || s_[i_] != '"') fail("Expecting property name enclosed in double quotes");
      ReplyValue key = ReplyValue::string(string());
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != ':') fail("Expecting ':' delimiter");
      ++i_;
      skip_ws();
      // The result can be ignored, because a string key is always hashable.
      dict.add(std::move(key), value(depth));
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return ReplyValue::dict(dict.take());
      }
      fail("Expecting ',' delimiter");
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// ------------------------------------------------------- Python literals

struct LiteralFail {};

class LiteralReader {
 public:
  // Owns its text, unlike the JSON reader, because the caller builds a normalised copy.
  explicit LiteralReader(std::string src) : s_(std::move(src)) {}

  ReplyValue document() {
    // The order matters: indentation is judged before the first value, and testlist also accepts a
    // bare tuple such as "1, 2".
    leading_blank_lines();
    ReplyValue v = testlist();
    // only white space and line breaks may follow at the top level
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\f' && c != '\n') throw LiteralFail{};
      ++i_;
    }
    return v;
  }

 private:
  void leading_blank_lines() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    while (i_ < s_.size() && s_[i_] == '\n') {
      ++i_;
      std::size_t j = i_;
      while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t' || s_[j] == '\f')) ++j;
      if (j < s_.size() && s_[j] == '\n') {
        i_ = j;
        continue;
      }
      if (j != i_ && j < s_.size()) throw LiteralFail{};  // an indented first line
      i_ = j;
    }
  }

  void skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // A line break is white space only inside brackets; at the top level it ends the expression.
      if (c == ' ' || c == '\t' || c == '\f' || (c == '\n' && depth_ > 0)) ++i_;
      else break;
    }
  }

  bool at(char c) {
    skip_ws();
    return i_ < s_.size() && s_[i_] == c;
  }

  // Asked after a comma, to tell a trailing comma from one with another element behind it.
  bool ends_expression() {
    skip_ws();
    return i_ >= s_.size() || s_[i_] == '\n' || s_[i_] == ')' || s_[i_] == ']' || s_[i_] == '}' ||
           s_[i_] == ':';
  }

  // A comma-separated sequence; one element without a comma is itself.
  ReplyValue testlist() {
    ReplyValue first = expression();
    // The comma makes the tuple, not the brackets: "(1)" is 1 and "(1,)" is a tuple of one.
    if (!at(',')) return first;
    ReplyValue::Items items;
    items.push_back(std::move(first));
    while (at(',')) {
      ++i_;
      if (ends_expression()) break;
      items.push_back(expression());
    }
    return ReplyValue::tuple(std::move(items));
  }

  void open() {
    // Bounds the recursion for all three kinds of bracket and, through depth_, lets line breaks
    // count as white space until close. A throw leaves the count raised, which does no harm
    // because the reader is then dropped.
    if (++depth_ > MAX_LITERAL_DEPTH) throw LiteralFail{};
    ++i_;
  }

  void close(char c) {
    if (!at(c)) throw LiteralFail{};
    ++i_;
    --depth_;
  }

  ReplyValue expression() {
    skip_ws();
    if (i_ >= s_.size()) throw LiteralFail{};
    const char c = s_[i_];
    if (c == '\'' || c == '"') return strings();
    if (c == '+' || c == '-') {
      ++i_;
      skip_ws();
      // Lets a sign stand before a number without an integer part, as in "-.5".
      const bool fraction = i_ + 1 < s_.size() && s_[i_] == '.' && is_digit(s_[i_ + 1]);
      // One sign is accepted, and only before a number, so "--1" and "-[1]" are refused.
      if (i_ >= s_.size() || !(is_digit(s_[i_]) || fraction)) throw LiteralFail{};
      return number(c == '-');
    }
    if (is_digit(c) || (c == '.' && i_ + 1 < s_.size() && is_digit(s_[i_ + 1]))) return number(false);
    if (c == '[') return list();
    if (c == '(') return parenthesised();
    if (c == '{') return braces();
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') return name();
    throw LiteralFail{};
  }

  ReplyValue name() {
    const std::size_t b = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
    const std::string_view w = std::string_view(s_).substr(b, i_ - b);
    // A byte of 0x80 or above would continue the word, so it cannot be one of the three constants.
    if (i_ < s_.size() && static_cast<unsigned char>(s_[i_]) >= 0x80) throw LiteralFail{};
    if (w == "True") return ReplyValue::boolean(true);
    if (w == "False") return ReplyValue::boolean(false);
    if (w == "None") return ReplyValue();
    throw LiteralFail{};
  }

  ReplyValue list() {
    open();
    ReplyValue::Items items;
    while (!at(']')) {
      items.push_back(expression());
      // Without a comma the loop ends and close insists on the bracket: "[1,]" is read and "[1 2]"
      // is refused.
      if (!at(',')) break;
      ++i_;
    }
    close(']');
    return ReplyValue::list(std::move(items));
  }

  ReplyValue parenthesised() {
    open();
    if (at(')')) {
      close(')');
      return ReplyValue::tuple({});
    }
    ReplyValue v = testlist();
    close(')');
    return v;
  }

  ReplyValue braces() {
    open();
    // Empty braces are a dict, as in Python; otherwise the sign after the first element decides
    // between dict and set.
    if (at('}')) {
      close('}');
      return ReplyValue::dict({});
    }
    ReplyValue first = expression();
    if (at(':')) {
      DictBuilder dict;
      ++i_;
      // An unhashable key, such as a list, makes the whole literal fail.
      if (!dict.add(std::move(first), expression())) throw LiteralFail{};
      while (at(',')) {
        ++i_;
        if (at('}')) break;
        ReplyValue key = expression();
        if (!at(':')) throw LiteralFail{};
        ++i_;
        if (!dict.add(std::move(key), expression())) throw LiteralFail{};
      }
      close('}');
      return ReplyValue::dict(dict.take());
    }
    ReplyValue::Items members;
    std::unordered_map<std::string, bool> seen;
    auto add = [&](ReplyValue v) {
      auto h = hash_key(v);
      if (!h) throw LiteralFail{};
      // Of equal members the first is kept, so {1, 1.0} holds just 1.
      if (seen.emplace(std::move(*h), true).second) members.push_back(std::move(v));
    };
    add(std::move(first));
    while (at(',')) {
      ++i_;
      if (at('}')) break;
      add(expression());
    }
    close('}');
    return ReplyValue::set(std::move(members));
  }

  // digits with single underscores between them; returns them without.
  std::string digit_part(bool (*ok)(char)) {
    std::string out;
    if (i_ >= s_.size() || !ok(s_[i_])) throw LiteralFail{};
    while (i_ < s_.size()) {
      if (ok(s_[i_])) {
        out += s_[i_++];
      } else if (s_[i_] == '_' && i_ + 1 < s_.size() && ok(s_[i_ + 1])) {
        ++i_;
      } else {
        break;
      }
    }
    return out;
  }

  // The sign has already been consumed, and the cursor is on a digit or on a point with a digit
  // after it.
  ReplyValue number(bool negative) {
    auto dec = [](char c) { return c >= '0' && c <= '9'; };
    ReplyValue v;
    if (s_[i_] == '0' && i_ + 1 < s_.size() && std::string_view("xXoObB").find(s_[i_ + 1]) != std::string_view::npos) {
      const char base_c = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[i_ + 1])));
      i_ += 2;
      // One underscore may follow the prefix, as in "0x_ff".
      if (i_ < s_.size() && s_[i_] == '_') ++i_;
      std::string digits;
      int base = 16;
      if (base_c == 'x') digits = digit_part([](char c) { return hex_value(c) >= 0; });
      else if (base_c == 'o') { base = 8; digits = digit_part([](char c) { return c >= '0' && c <= '7'; }); }
      else { base = 2; digits = digit_part([](char c) { return c == '0' || c == '1'; }); }
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
      if (ec != std::errc() || p != digits.data() + digits.size()) throw LiteralFail{};
      // Goes back through decimal text, so the sign and the int64 limits are handled in one place:
      // -0x10 becomes "16" and then -16.
      v = integer_from_digits(std::to_string(u), negative);
    } else {
      std::string text;
      bool is_float = false;
      if (s_[i_] != '.') text = digit_part(dec);
      if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        text += '.';
        is_float = true;
        if (i_ < s_.size() && dec(s_[i_])) text += digit_part(dec);
      }
      if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        text += 'e';
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) text += s_[i_++];
        // Unlike in the JSON reader, an "e" without digits fails at once.
        text += digit_part(dec);
        is_float = true;
      }
      if (is_float) {
        // The point came first, so ".5" is handed on as "0.5".
        if (text.front() == '.') text.insert(text.begin(), '0');
        auto d = num::parse_float(text);
        if (!d) throw LiteralFail{};
        v = ReplyValue::floating(negative ? -*d : *d);
      } else {
        // "00" is still zero and passes, while "012" fails. Floats skip this test, so "01.5" is
        // allowed.
        if (text.size() > 1 && text[0] == '0' && text.find_first_not_of('0') != std::string::npos) {
          throw LiteralFail{};  // leading zeros are not a decimal integer
        }
        v = integer_from_digits(text, negative);
      }
    }
    if (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (std::isalnum(c) || c == '_' || c >= 0x80) throw LiteralFail{};  // 1j, 1abc
    }
    return v;
  }

  // One or more adjacent string literals, joined.
  ReplyValue strings() {
    std::string out;
    do {
      string_literal(out);
    } while (at('\'') || at('"'));
    return ReplyValue::string(std::move(out));
  }

  void string_literal(std::string& out) {
    const char q = s_[i_];
    // Two quotes without a third are an empty string: the first opens it and the second closes it.
    const bool triple = i_ + 2 < s_.size() && s_[i_ + 1] == q && s_[i_ + 2] == q;
    i_ += triple ? 3 : 1;
    while (true) {
      if (i_ >= s_.size()) throw LiteralFail{};
      const char c = s_[i_];
      if (c == q) {
        if (!triple) {
          ++i_;
          return;
        }
        if (i_ + 2 < s_.size() && s_[i_ + 1] == q && s_[i_ + 2] == q) {
          i_ += 3;
          return;
        }
        // Inside triple quotes, a quote that does not start a closing run of three is content.
        out += c;
        ++i_;
        continue;
      }
      // Carriage returns were turned into line breaks beforehand, so this one test covers them
      // all.
      if (c == '\n' && !triple) throw LiteralFail{};
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      if (i_ + 1 >= s_.size()) throw LiteralFail{};
      const char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '\n': break;  // line continuation
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'x': out += code_point_escape(2); break;
        case 'u': out += code_point_escape(4); break;
        case 'U': out += code_point_escape(8); break;
        case 'N': out += named_escape(); break;
        default:
          if (e >= '0' && e <= '7') {
            char32_t v = static_cast<char32_t>(e - '0');
            // Takes up to two more octal digits: \101 goes 1, 8, 65 and gives "A".
            for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++k) {
              v = v * 8 + static_cast<char32_t>(s_[i_++] - '0');
            }
            wtf8_append(out, v);
          } else {
            out += '\\';  // an unknown escape keeps its backslash
            // Steps back onto the character itself, so the next round copies it like any other,
            // including one of several bytes.
            --i_;
          }
      }
    }
  }

  std::string code_point_escape(int n) {
    char32_t v = 0;
    // Exactly n digits are required. With eight at most, the value fits in 32 bits and the range
    // test below sees it whole.
    for (int k = 0; k < n; ++k) {
      const int h = i_ < s_.size() ? hex_value(s_[i_]) : -1;
      if (h < 0) throw LiteralFail{};
      v = v * 16 + static_cast<char32_t>(h);
      ++i_;
    }
    if (v > 0x10FFFF) throw LiteralFail{};
    std::string out;
    wtf8_append(out, v);
    return out;
  }

  std::string named_escape() {
    if (i_ >= s_.size() || s_[i_] != '{') throw LiteralFail{};
    const std::size_t close = s_.find('}', i_);
    if (close == std::string::npos) throw LiteralFail{};
    const std::string name = s_.substr(i_ + 1, close - i_ - 1);
    i_ = close + 1;
    UErrorCode status = U_ZERO_ERROR;
    UChar32 c = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &status);
    if (U_FAILURE(status)) {
      // ICU calls do nothing when the status already holds an error, so it must be cleared before
      // the second lookup by alias.
      status = U_ZERO_ERROR;
      c = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &status);
    }
    if (U_FAILURE(status) || name.empty()) throw LiteralFail{};
    std::string out;
    wtf8_append(out, static_cast<char32_t>(c));
    return out;
  }

  std::string s_;
  std::size_t i_ = 0;
  // Number of brackets open at the cursor.
  std::size_t depth_ = 0;
};

}  // namespace

// Errors go to the caller as exceptions, in contrast to the function below.
ReplyValue read_reply_json(std::string_view text) { return JsonReader(text).document(); }

std::optional<ReplyValue> read_python_literal(std::string_view text) {
  std::string src;
  src.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // a NUL or a lone surrogate cannot be source text
    if (c == 0) return std::nullopt;
    // ED followed by A0 or above encodes U+D800 to U+DFFF; with a lower second byte it is an
    // ordinary character.
    if (c == 0xED && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
      return std::nullopt;
    }
    // Both "\r\n" and a lone "\r" become "\n", so the reader has one kind of line break to handle.
    if (c == '\r') {
      src += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      continue;
    }
    src += static_cast<char>(c);
  }
  try {
    return LiteralReader(std::move(src)).document();
  } catch (const LiteralFail&) {
    return std::nullopt;
  }
}

}  // namespace qvn::translation
