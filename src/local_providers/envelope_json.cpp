#include "local_providers/envelope_json.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <vector>

#include <fmt/format.h>

#include "base/numbers.h"
#include "base/text.h"

namespace qvn::local_providers {

namespace {

using Json = json::Json;
using Kind = json::ParseError::Kind;

constexpr std::uint64_t kBigIntegerSubtype = 0x51;
// Integer texts longer than this are not read (the same bound Python puts
// on integer conversion).
constexpr std::size_t kMaxIntegerDigits = 4300;

// Correctly rounded decimal-to-double that saturates to an infinity or a
// zero instead of failing.
double decimal_to_double(std::string_view token) {
  double value = 0.0;
  const auto res = std::from_chars(token.data(), token.data() + token.size(), value);
  if (res.ec == std::errc() && res.ptr == token.data() + token.size()) return value;
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string copy(token);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Json document() {
    if (s_.starts_with("\xEF\xBB\xBF")) fail(Kind::Bom, "Unexpected UTF-8 BOM");
    skip_ws();
    Json value = parse_value(0);
    skip_ws();
    if (pos_ != s_.size()) fail(Kind::Syntax, "Extra data");
    return value;
  }

 private:
  [[noreturn]] void fail(Kind kind, const char* what) const {
    throw json::ParseError(kind, pos_, fmt::format("{}: char {}", what, pos_));
  }

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  void skip_ws() {
    while (!at_end()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool consume_word(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Json parse_value(std::size_t depth) {
    if (at_end()) fail(Kind::Syntax, "Expecting value");
    const char c = s_[pos_];
    switch (c) {
      case '{':
        return parse_object(depth + 1);
      case '[':
        return parse_array(depth + 1);
      case '"':
        return Json(parse_string());
      default:
        break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      if (std::optional<Json> number = parse_number()) return std::move(*number);
    }
    if (consume_word("null")) return Json(nullptr);
    if (consume_word("true")) return Json(true);
    if (consume_word("false")) return Json(false);
    if (consume_word("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
    if (consume_word("Infinity")) return Json(std::numeric_limits<double>::infinity());
    if (consume_word("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
    fail(Kind::Syntax, "Expecting value");
  }

  void enter(std::size_t depth) const {
    if (depth > ENVELOPE_MAX_DEPTH) fail(Kind::TooDeep, "Document nested too deeply");
  }

  Json parse_object(std::size_t depth) {
    enter(depth);
    ++pos_;  // '{'
    Json object = Json::object();
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return object;
    }
    while (true) {
      if (peek() != '"') fail(Kind::Syntax, "Expecting property name enclosed in double quotes");
      std::string key = parse_string();
      skip_ws();
      if (peek() != ':') fail(Kind::Syntax, "Expecting ':' delimiter");
      ++pos_;
      skip_ws();
      // A repeated key keeps its first place and takes the later value.
      object[key] = parse_value(depth);
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return object;
      }
      fail(Kind::Syntax, "Expecting ',' delimiter");
    }
  }

  Json parse_array(std::size_t depth) {
    enter(depth);
    ++pos_;  // '['
    Json array = Json::array();
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return array;
    }
    while (true) {
      array.push_back(parse_value(depth));
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return array;
      }
      fail(Kind::Syntax, "Expecting ',' delimiter");
    }
  }

  unsigned hex4() {
    if (pos_ + 4 > s_.size()) fail(Kind::Syntax, "Invalid \\uXXXX escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[pos_ + i];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= unsigned(h - '0');
      else if (h >= 'a' && h <= 'f') v |= unsigned(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= unsigned(h - 'A' + 10);
      else fail(Kind::Syntax, "Invalid \\uXXXX escape");
    }
    pos_ += 4;
    return v;
  }

  std::string parse_string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (at_end()) fail(Kind::Syntax, "Unterminated string");
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail(Kind::Syntax, "Invalid control character");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) fail(Kind::Syntax, "Unterminated string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u") fail(Kind::Syntax, "Unpaired surrogate");
            pos_ += 2;
            const char32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail(Kind::Syntax, "Unpaired surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // Text with a lone surrogate cannot be held as UTF-8.
            fail(Kind::Syntax, "Unpaired surrogate");
          }
          out += text::to_utf8(cp);
          break;
        }
        default:
          fail(Kind::Syntax, "Invalid \\escape");
      }
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)? ; nullopt when no digit follows
  // a minus (so that -Infinity can still match).
  std::optional<Json> parse_number() {
    const std::size_t start = pos_;
    std::size_t p = pos_;
    if (s_[p] == '-') ++p;
    if (p >= s_.size() || !digit(s_[p])) return std::nullopt;
    if (s_[p] == '0') {
      ++p;
    } else {
      while (p < s_.size() && digit(s_[p])) ++p;
    }
    bool is_float = false;
    if (p + 1 < s_.size() && s_[p] == '.' && digit(s_[p + 1])) {
      p += 2;
      while (p < s_.size() && digit(s_[p])) ++p;
      is_float = true;
    }
    if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
      std::size_t q = p + 1;
      if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
      if (q < s_.size() && digit(s_[q])) {
        while (q < s_.size() && digit(s_[q])) ++q;
        p = q;
        is_float = true;
      }
    }
    const std::string_view token = s_.substr(start, p - start);
    pos_ = p;
    if (is_float) return Json(decimal_to_double(token));

    std::int64_t small = 0;
    auto res = std::from_chars(token.data(), token.data() + token.size(), small);
    if (res.ec == std::errc()) return Json(small);
    std::uint64_t wide = 0;
    res = std::from_chars(token.data(), token.data() + token.size(), wide);
    if (res.ec == std::errc()) return Json(wide);
    const std::size_t digits = token.size() - (token.front() == '-' ? 1 : 0);
    if (digits > kMaxIntegerDigits) {
      pos_ = start;
      fail(Kind::Syntax, "Integer too long");
    }
    return Json::binary(std::vector<std::uint8_t>(token.begin(), token.end()), kBigIntegerSubtype);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Containers are written by the shared JSON writer, which knows nothing of
// the big-integer tag: those become their nearest double first.
Json without_big_integers(const Json& value) {
  if (is_big_integer(value)) return Json(*numeric_value(value));
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) out[k] = without_big_integers(v);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(without_big_integers(v));
    return out;
  }
  return value;
}

}  // namespace

Json parse_envelope_json(std::string_view text) { return Parser(text).document(); }

bool is_big_integer(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kBigIntegerSubtype;
}

std::string big_integer_digits(const Json& value) {
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

bool is_json_number(const Json& value) { return value.is_number() || is_big_integer(value); }

std::string value_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return num::repr(value.get<double>());
    case Json::value_t::binary:
      if (is_big_integer(value)) return big_integer_digits(value);
      break;
    default:
      break;
  }
  return json::dumps(without_big_integers(value));
}

std::optional<double> numeric_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::binary:
      if (is_big_integer(value)) return decimal_to_double(big_integer_digits(value));
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace qvn::local_providers
