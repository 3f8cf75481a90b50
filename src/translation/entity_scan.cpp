#include "translation/entity_scan.h"

#include <string_view>

#include <unicode/uchar.h>

#include "translation/wtf8.h"

namespace qvn::translation {

namespace {

bool is_word(char32_t c) {
  if (c == '_') return true;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

// Letters that match an ASCII letter when case is ignored.
bool is_folded_latin(char32_t c) { return c == 0x130 || c == 0x131 || c == 0x17F || c == 0x212A; }

bool is_latin_letter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_folded_latin(c);
}

bool is_latin_alnum(char32_t c) { return is_latin_letter(c) || (c >= '0' && c <= '9'); }

bool is_model_char(char32_t c) {
  return is_latin_alnum(c) || c == '.' || c == '_' || c == '/' || c == '+' || c == ':' || c == '-';
}

// c matches the lower-case ASCII or CJK literal lit, ignoring case.
bool ci_char(char32_t c, char32_t lit) {
  if (c == lit) return true;
  if (lit >= 'a' && lit <= 'z' && c == lit - 32) return true;
  switch (lit) {
    case 'i': return c == 0x130 || c == 0x131;
    case 'k': return c == 0x212A;
    case 's': return c == 0x17F;
    default: return false;
  }
}


bool is_sign(char32_t c) { return c == '+' || c == '-'; }

// End of \d+(?:[.,]\d+)* from a digit at i.
std::size_t chain_end(const std::u32string& s, std::size_t i) {
  const std::size_t n = s.size();
  while (i < n && is_digit(s[i])) ++i;
  while (i + 1 < n && (s[i] == '.' || s[i] == ',') && is_digit(s[i + 1])) {
    i += 1;
    while (i < n && is_digit(s[i])) ++i;
  }
  return i;
}

std::size_t skip_space(const std::u32string& s, std::size_t i) {
  while (i < s.size() && py_isspace(s[i])) ++i;
  return i;
}

// The digit that starts [+-]?\d at i, or npos.
std::size_t number_start(const std::u32string& s, std::size_t i) {
  if (is_digit(s[i])) return i;
  if (is_sign(s[i]) && i + 1 < s.size() && is_digit(s[i + 1])) return i + 1;
  return std::u32string::npos;
}

}  // namespace

bool ci_at(const std::u32string& s, std::size_t pos, std::u32string_view lit) {
  if (pos + lit.size() > s.size()) return false;
  for (std::size_t k = 0; k < lit.size(); ++k) {
    if (!ci_char(s[pos + k], lit[k])) return false;
  }
  return true;
}

// A start that fails leaves every later start in the same digit chain to
// fail the same way (they share its end), so the scan skips the chain.
std::vector<std::u32string> scan_percentages(const std::u32string& s) {
  std::vector<std::u32string> out;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t d = number_start(s, i);
    if (d == std::u32string::npos || (i > 0 && is_word(s[i - 1]))) {
      ++i;
      continue;
    }
    const std::size_t e = chain_end(s, d);
    const std::size_t j = skip_space(s, e);
    if (j < n && s[j] == '%') {
      out.push_back(s.substr(i, j + 1 - i));
      i = j + 1;
    } else if (ci_at(s, j, U"percent") && (j + 7 == n || !is_word(s[j + 7]))) {
      out.push_back(s.substr(i, j + 7 - i));
      i = j + 7;
    } else {
      i = e;
    }
  }
  return out;
}

std::vector<std::u32string> scan_money(const std::u32string& s) {
  static constexpr std::u32string_view kWords[] = {U"usd", U"eur", U"gbp", U"cny", U"rmb",
                                                   U"元",  U"美元", U"欧元", U"英镑", U"人民币"};
  std::vector<std::u32string> out;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = s[i];
    if (c == '$' || c == 0x20AC || c == 0xA3 || c == 0xA5) {
      std::size_t k = skip_space(s, i + 1);
      if (k < n && is_sign(s[k])) ++k;
      if (k < n && is_digit(s[k])) {
        const std::size_t e = chain_end(s, k);
        out.push_back(s.substr(i, e - i));
        i = e;
      } else {
        ++i;
      }
      continue;
    }
    const std::size_t d = number_start(s, i);
    if (d == std::u32string::npos) {
      ++i;
      continue;
    }
    const std::size_t e = chain_end(s, d);
    const std::size_t j = skip_space(s, e);
    std::size_t end = std::u32string::npos;
    for (std::u32string_view w : kWords) {
      if (ci_at(s, j, w) && (j + w.size() == n || !is_word(s[j + w.size()]))) {
        end = j + w.size();
        break;
      }
    }
    if (end != std::u32string::npos) {
      out.push_back(s.substr(i, end - i));
      i = end;
    } else {
      i = e;
    }
  }
  return out;
}

// A token runs from an ASCII letter or digit that follows none over the
// model characters; later starts in the same run see a subset of it, so
// only the first start can qualify.
std::vector<std::u32string> scan_model_tokens(const std::u32string& s) {
  std::vector<std::u32string> out;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (!is_latin_alnum(s[i]) || (i > 0 && is_latin_alnum(s[i - 1]))) {
      ++i;
      continue;
    }
    bool letter = false, digit = false;
    std::size_t q = i;
    while (q < n && is_model_char(s[q])) {
      letter = letter || is_latin_letter(s[q]);
      digit = digit || (s[q] >= '0' && s[q] <= '9');
      ++q;
    }
    if (q < n && is_digit(s[q])) digit = true;
    if (letter && digit) out.push_back(s.substr(i, q - i));
    i = q;
  }
  return out;
}

}  // namespace qvn::translation
