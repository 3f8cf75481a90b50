#include "base/numbers.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "base/py_text.h"
#include "base/text.h"

namespace qvn::num {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The white space Python's int() and float() skip around a number: C's
// isspace set in ASCII (so not U+001C to U+001F, which str.strip() removes)
// and the Unicode white space beyond it.
bool is_number_space(char32_t cp) {
  return cp < 0x80 ? cp == U' ' || (cp >= U'\t' && cp <= U'\r') : text::is_space(cp);
}

// The ASCII form of a number text as Python sees it: surrounding white
// space removed and any Unicode decimal digit (of Python's character data)
// replaced by its ASCII digit. nullopt for invalid UTF-8 or any other
// non-ASCII character.
std::optional<std::string> ascii_form(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  std::string stripped = text::strip_if(text, is_number_space);
  std::string out;
  out.reserve(stripped.size());
  for (std::size_t i = 0; i < stripped.size(); ++i) {
    auto b = static_cast<unsigned char>(stripped[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      continue;
    }
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    std::u32string cps = text::to_u32(std::string_view(stripped).substr(i, len));
    i += len - 1;
    char32_t cp = cps.empty() ? 0 : cps[0];
    if (u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER || !text::py_assigned(cp)) return std::nullopt;
    int32_t d = u_charDigitValue(static_cast<UChar32>(cp));
    if (d < 0 || d > 9) return std::nullopt;
    out += static_cast<char>('0' + d);
  }
  return out;
}

// Underscores are allowed only between two digits; returns the text without
// them, or nullopt when one is misplaced.
std::optional<std::string> drop_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') {
      out += s[i];
      continue;
    }
    if (i == 0 || i + 1 >= s.size() || !is_digit(s[i - 1]) || !is_digit(s[i + 1])) return std::nullopt;
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Reads back a non-negative decimal this file formatted itself.
double parse_plain(std::string_view s) {
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (res.ec == std::errc::result_out_of_range) {
    std::size_t point = s.find('.');
    bool big = s.substr(0, point).find_first_not_of('0') != std::string_view::npos;
    return big ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return v;
}

// Removes a leading "+" or "-"; true for "-".
bool take_sign(std::string_view& s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  const bool negative = s[0] == '-';
  s.remove_prefix(1);
  return negative;
}

}  // namespace

namespace {

std::optional<std::int64_t> read_int(std::string_view text, bool saturate) {
  auto form = ascii_form(text);
  if (!form) return std::nullopt;
  std::string_view s = *form;
  const bool negative = take_sign(s);
  auto digits = drop_underscores(s);
  if (!digits || digits->empty()) return std::nullopt;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : *digits) {
    if (!is_digit(c)) return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (overflow || value > (limit - d) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 + d;
  }
  if (overflow) {
    if (!saturate) return std::nullopt;
    value = limit;
  }
  if (negative) return value == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                         : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::optional<std::int64_t> parse_int(std::string_view text) { return read_int(text, false); }

std::optional<std::int64_t> parse_int_saturating(std::string_view text) { return read_int(text, true); }

std::optional<double> parse_float(std::string_view text) {
  auto form = ascii_form(text);
  if (!form) return std::nullopt;
  std::string_view s = *form;
  const bool negative = take_sign(s);
  if (iequals(s, "inf") || iequals(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals(s, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  }
  auto body = drop_underscores(s);
  if (!body) return std::nullopt;
  s = *body;

  // digits [. digits] [e [sign] digits], with at least one mantissa digit.
  std::size_t i = 0;
  std::string canon;
  std::size_t int_begin = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  std::string_view int_part = s.substr(int_begin, i - int_begin);
  std::string_view frac_part;
  if (i < s.size() && s[i] == '.') {
    std::size_t f = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    frac_part = s.substr(f, i - f);
  }
  if (int_part.empty() && frac_part.empty()) return std::nullopt;
  long long exp10 = 0;
  std::string_view exp_part;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t e = ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t d = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == d) return std::nullopt;
    exp_part = s.substr(e, i - e);
    bool exp_negative = s[e] == '-';
    for (std::size_t k = d; k < i; ++k) {
      if (exp10 < 1'000'000'000) exp10 = exp10 * 10 + (s[k] - '0');  // saturates; only the sign matters past this
    }
    if (exp_negative) exp10 = -exp10;
  }
  if (i != s.size()) return std::nullopt;

  canon.append(int_part.empty() ? "0" : int_part);
  canon += '.';
  canon.append(frac_part.empty() ? "0" : frac_part);
  if (!exp_part.empty()) {
    canon += 'e';
    canon.append(exp_part);
  }
  double v = 0;
  auto res = std::from_chars(canon.data(), canon.data() + canon.size(), v, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the position of the first
    // significant digit.
    long long lead = 0;
    std::size_t nz = int_part.find_first_not_of('0');
    if (nz != std::string_view::npos) {
      lead = static_cast<long long>(int_part.size() - nz);
    } else {
      std::size_t fz = frac_part.find_first_not_of('0');
      lead = fz == std::string_view::npos ? 0 : -static_cast<long long>(fz);
    }
    v = lead + exp10 > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != canon.data() + canon.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

void append_repr(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest round-trip digits, in scientific form: d[.ddd]e<sign>x.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* const stop = res.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  const char* const e = std::find(p, stop, 'e');
  char digits[32];
  int n = 0;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  int x = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), stop, x);
  const std::string_view d(digits, static_cast<std::size_t>(n));
  if (x < -4 || x >= 16) {
    out += d[0];
    if (n > 1) {
      out += '.';
      out.append(d.substr(1));
    }
    out += 'e';
    out += x < 0 ? '-' : '+';
    const int a = x < 0 ? -x : x;
    if (a < 10) out += '0';
    char exp[8];
    out.append(exp, static_cast<std::size_t>(std::to_chars(exp, exp + sizeof exp, a).ptr - exp));
  } else if (x >= 0) {
    if (n <= x + 1) {
      out.append(d);
      out.append(static_cast<std::size_t>(x + 1 - n), '0');
      out += ".0";
    } else {
      out.append(d.substr(0, static_cast<std::size_t>(x + 1)));
      out += '.';
      out.append(d.substr(static_cast<std::size_t>(x + 1)));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-x - 1), '0');
    out.append(d);
  }
}

std::string repr(double v) {
  std::string out;
  append_repr(out, v);
  return out;
}

std::string fixed(double v, int decimals) {
  if (decimals < 0) decimals = 6;  // printf treats a negative precision as absent
  // A NaN prints without its sign (x86 arithmetic makes negative ones).
  if (std::isnan(v)) return "nan";
  return fmt::format("{:.{}f}", v, decimals);
}

double round_half_even(double v) { return std::nearbyint(v); }

double py_round(double v, int ndigits) {
  // Beyond these the result is the value itself, or a signed zero.
  constexpr int kMaxDigits = 323;
  constexpr int kMinDigits = -308;
  if (!std::isfinite(v) || v == 0.0 || ndigits > kMaxDigits) return v;
  if (ndigits < kMinDigits) return 0.0 * v;
  if (ndigits >= 0) {
    // fmt prints the exact binary value rounded half-even, as Python does.
    std::string s = fmt::format("{:.{}f}", std::fabs(v), ndigits);
    double r = parse_plain(s);
    return std::signbit(v) ? -r : r;
  }
  // Rounding to tens, hundreds, ...: round the exact integer part's digits,
  // with any fraction acting as a sticky bit.
  const double whole = std::trunc(std::fabs(v));
  const bool sticky = whole != std::fabs(v);
  const auto k = static_cast<std::size_t>(-ndigits);
  std::string digits = fmt::format("{:.0f}", whole);
  if (digits.size() < k + 1) digits.insert(0, k + 1 - digits.size(), '0');
  std::string head = digits.substr(0, digits.size() - k);
  std::string tail = digits.substr(digits.size() - k);
  std::string half = "5" + std::string(k - 1, '0');
  bool up = tail > half || (tail == half && (sticky || (head.back() - '0') % 2 == 1));
  if (up) {
    std::size_t p = head.size();
    while (p > 0 && head[p - 1] == '9') head[--p] = '0';
    if (p == 0) {
      head.insert(0, 1, '1');
    } else {
      ++head[p - 1];
    }
  }
  double r = parse_plain(head + std::string(k, '0'));
  if (std::isinf(r)) throw std::overflow_error("rounded value too large to represent");
  return std::signbit(v) ? -r : r;
}

}  // namespace qvn::num
