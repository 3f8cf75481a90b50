/*
 * Rewrites a Python regular expression as ICU source and runs it. to_icu_pattern walks the decoded
 * pattern once, hands bracketed classes to translate_class and single characters to literal,
 * copies the operators and throws std::invalid_argument on constructs it does not support. Case is
 * ignored by spelling out the variants of a letter, so ICU gets no case flag. A PyRegex compiles
 * once in its constructor, and each search then makes its own matcher, so a search leaves nothing
 * behind in the object.
 */
#include "translation/py_regex.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "translation/wtf8.h"

namespace qvn::translation {

namespace {

// Both sets come without brackets, so they can be pasted into a larger class or wrapped as "[...]"
// or "[^...]".
constexpr std::string_view kWordSet = "\\p{L}\\p{N}_";
constexpr std::string_view kSpaceSet = "\\x{09}-\\x{0D}\\x{1C}-\\x{20}\\x{85}\\p{Z}";

// Letters that share an upper-case form but lower-case differently; Python
// treats each group as one letter when ignoring case.
const std::vector<std::vector<char32_t>>& case_groups() {
  static const std::vector<std::vector<char32_t>> groups = {
      {0x69, 0x131},         {0x73, 0x17F},   {0xB5, 0x3BC},   {0x345, 0x3B9, 0x1FBE},
      {0x390, 0x1FD3},       {0x3B0, 0x1FE3}, {0x3B2, 0x3D0},  {0x3B5, 0x3F5},
      {0x3B8, 0x3D1},        {0x3BA, 0x3F0},  {0x3C0, 0x3D6},  {0x3C1, 0x3F1},
      {0x3C2, 0x3C3},        {0x3C6, 0x3D5},  {0x1E61, 0x1E9B}, {0xFB05, 0xFB06},
  };
  return groups;
}

// lower-case form -> every other code point with that simple lower-case form
const std::map<char32_t, std::vector<char32_t>>& lower_sources() {
  // Built on first use by scanning the whole code space, then kept for the life of the process.
  static const std::map<char32_t, std::vector<char32_t>> table = [] {
    std::map<char32_t, std::vector<char32_t>> t;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
      // Jumps over the surrogates, which are not characters and have no case.
      if (c == 0xD800) c = 0xE000;
      const UChar32 l = u_tolower(c);
      if (l != c) t[static_cast<char32_t>(l)].push_back(static_cast<char32_t>(c));
    }
    return t;
  }();
  return table;
}

// Every code point that matches cp when case is ignored.
std::set<char32_t> case_closure(char32_t cp) {
  // Goes down to the lower-case form, widens it by its group, then collects the code points that
  // lower to any of those forms. For "K" this gives K, k and the Kelvin sign U+212A; for "s" it
  // gives S, s and the long s U+017F.
  const auto l0 = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
  std::set<char32_t> lowers{l0};
  for (const auto& g : case_groups()) {
    if (std::find(g.begin(), g.end(), l0) != g.end()) {
      for (char32_t m : g) lowers.insert(static_cast<char32_t>(u_tolower(static_cast<UChar32>(m))));
    }
  }
  // Starts with cp itself, so the result is never empty and a size of one means there are no
  // variants.
  std::set<char32_t> out{cp};
  const auto& src = lower_sources();
  for (char32_t l : lowers) {
    if (static_cast<char32_t>(u_tolower(static_cast<UChar32>(l))) == l) out.insert(l);
    if (auto it = src.find(l); it != src.end()) out.insert(it->second.begin(), it->second.end());
  }
  return out;
}

// In this form a character cannot act as an operator, inside a class or outside: "$" becomes
// \x{24}.
std::string hex_cp(char32_t cp) { return fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(cp)); }

// Ignoring case, "a" becomes [\x{41}\x{61}], while "1" has no variants and stays as it is.
std::string literal(char32_t cp, bool icase) {
  if (icase) {
    auto cl = case_closure(cp);
    if (cl.size() > 1) {
      std::string out = "[";
      for (char32_t c : cl) out += hex_cp(c);
      return out + "]";
    }
  }
  if ((cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z')) {
    return std::string(1, static_cast<char>(cp));
  }
  return hex_cp(cp);
}

std::string word_boundary() {
  // A zero-width test with two branches: a word character behind and none ahead, or the reverse.
  // At either end of the text the positive look fails and the negative one holds, so an end counts
  // as a non-word character.
  const std::string w = fmt::format("[{}]", kWordSet);
  return fmt::format("(?:(?<={0})(?!{0})|(?<!{0})(?={0}))", w);
}

char32_t simple_escape(char32_t c) {
  switch (c) {
    case 't': return '\t';
    case 'n': return '\n';
    case 'r': return '\r';
    case 'f': return '\f';
    case 'v': return '\v';
    // Any other escaped character stands for itself, so "\." gives a plain dot.
    default: return c;
  }
}

// Rewrites one bracketed class starting after "[" at p; returns the ICU set.
std::string translate_class(const std::u32string& src, std::size_t& p, bool icase) {
  // On return p is just past the closing bracket, where the caller goes on reading.
  std::string out = "[";
  if (p < src.size() && src[p] == '^') {
    out += '^';
    ++p;
  }
  // A "]" right after "[" or "[^" is an ordinary member, as in Python, and does not close the
  // class.
  bool first = true;
  auto add_range = [&](char32_t lo, char32_t hi) {
    out += hex_cp(lo);
    if (hi != lo) out += "-" + hex_cp(hi);
    // Case variants are added for ranges of up to 512 code points. For [a-z] they are A to Z,
    // U+0130, U+0131, U+017F and U+212A. The subtraction cannot wrap, because callers pass lo no
    // greater than hi.
    if (icase && hi - lo < 512) {
      std::set<char32_t> extra;
      for (char32_t c = lo; c <= hi; ++c) {
        for (char32_t v : case_closure(c)) {
          if (v < lo || v > hi) extra.insert(v);
        }
      }
      for (char32_t v : extra) out += hex_cp(v);
    }
  };
  while (true) {
    if (p >= src.size()) throw std::invalid_argument("unterminated character class");
    char32_t c = src[p];
    if (c == ']' && !first) {
      ++p;
      break;
    }
    first = false;
    char32_t lo;
    if (c == '\\') {
      if (p + 1 >= src.size()) throw std::invalid_argument("dangling backslash");
      const char32_t e = src[p + 1];
      p += 2;
      if (e == 'w') { out += kWordSet; continue; }
      if (e == 's') { out += kSpaceSet; continue; }
      if (e == 'd') { out += "\\p{Nd}"; continue; }
      if (e == 'W' || e == 'S' || e == 'D' || e == 'b' || e == 'B') {
        throw std::invalid_argument("unsupported escape in class");
      }
      lo = simple_escape(e);
    } else {
      lo = c;
      ++p;
    }
    // A "-" just before "]" is a literal: [a-c-] reads the range a to c and then a hyphen.
    if (p + 1 < src.size() && src[p] == '-' && src[p + 1] != ']') {
      char32_t hi = src[p + 1];
      p += 2;
      if (hi == '\\') {
        if (p >= src.size()) throw std::invalid_argument("dangling backslash");
        hi = simple_escape(src[p++]);
      }
      if (hi < lo) throw std::invalid_argument("bad range");
      add_range(lo, hi);
    } else {
      add_range(lo, lo);
    }
  }
  return out + "]";
}

}  // namespace

std::string to_icu_pattern(std::string_view python_pattern, bool ignore_case) {
  // Decoding first lets each step below handle a whole code point instead of a byte.
  std::u32string src = wtf8_decode(python_pattern);
  std::size_t p = 0;
  bool icase = ignore_case;
  // The prefix is consumed here and not passed on. For example, "(?i)k\d" becomes
  // [\x{4B}\x{6B}\x{212A}]\p{Nd}.
  if (src.compare(0, 4, U"(?i)") == 0) {
    icase = true;
    p = 4;
  }
  std::string out;
  while (p < src.size()) {
    const char32_t c = src[p];
    if (c == '\\') {
      if (p + 1 >= src.size()) throw std::invalid_argument("dangling backslash");
      const char32_t e = src[p + 1];
      p += 2;
      switch (e) {
        case 'w': out += fmt::format("[{}]", kWordSet); break;
        case 'W': out += fmt::format("[^{}]", kWordSet); break;
        case 's': out += fmt::format("[{}]", kSpaceSet); break;
        case 'S': out += fmt::format("[^{}]", kSpaceSet); break;
        case 'd': out += "\\p{Nd}"; break;
        case 'D': out += "\\P{Nd}"; break;
        case 'b': out += word_boundary(); break;
        case 'B': case 'A': case 'Z': throw std::invalid_argument("unsupported escape");
        default: out += literal(simple_escape(e), icase); break;
      }
    } else if (c == '[') {
      ++p;
      out += translate_class(src, p, icase);
    } else if (c == '(') {
      ++p;
      out += '(';
      if (p < src.size() && src[p] == '?') {
        // group kinds: (?: (?= (?! (?<= (?<!
        std::size_t len = 0;
        if (src.compare(p, 3, U"?<=") == 0 || src.compare(p, 3, U"?<!") == 0) len = 3;
        else if (src.compare(p, 2, U"?:") == 0 || src.compare(p, 2, U"?=") == 0 ||
                 src.compare(p, 2, U"?!") == 0) len = 2;
        else throw std::invalid_argument("unsupported group");
        // Only the opening marker is copied; the body of the group goes through the main loop like
        // the rest.
        out += wtf8_encode(src.substr(p, len));
        p += len;
      }
    } else if (c == '{') {
      const std::size_t close = src.find('}', p);
      if (close == std::u32string::npos) throw std::invalid_argument("unterminated repeat");
      // The whole repeat is copied as it stands, since its digits and comma must not pass through
      // literal.
      out += wtf8_encode(src.substr(p, close - p + 1));
      p = close + 1;
    } else if (c == ')' || c == '|' || c == '?' || c == '*' || c == '+' || c == '.' ||
               c == '^' || c == '$') {
      out.push_back(static_cast<char>(c));
      ++p;
    } else {
      out += literal(c, icase);
      ++p;
    }
  }
  return out;
}

PyRegex::PyRegex(std::string_view python_pattern, bool ignore_case) {
  const icu::UnicodeString source = to_unicode(to_icu_pattern(python_pattern, ignore_case));
  UParseError pe;
  UErrorCode status = U_ZERO_ERROR;
  // Only "\n" ends a line, as in Python.
  pattern_.reset(icu::RegexPattern::compile(source, UREGEX_UNIX_LINES, pe, status));
  // On failure the constructor throws, so an existing PyRegex has a compiled pattern.
  if (U_FAILURE(status)) {
    throw std::invalid_argument(fmt::format("pattern does not compile ({}): {}",
                                            u_errorName(status), python_pattern));
  }
}

std::vector<icu::UnicodeString> PyRegex::find_all(const icu::UnicodeString& text) const {
  std::vector<icu::UnicodeString> out;
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to the text without copying it, so the text must stay unchanged until the
  // loop is done.
  std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(text, status));
  if (U_FAILURE(status)) throw std::runtime_error("regex matcher failed");
  while (m->find(status) && U_SUCCESS(status)) {
    const int32_t s = m->start(status);
    const int32_t e = m->end(status);
    // Copies the whole match, even when the pattern has groups. Offsets count UTF-16 units.
    out.emplace_back(text, s, e - s);
  }
  // find also returns false on an error, so the status has to tell a failed search from one that
  // ran out of matches.
  if (U_FAILURE(status)) throw std::runtime_error(fmt::format("regex search failed: {}", u_errorName(status)));
  return out;
}

bool PyRegex::search(const icu::UnicodeString& text) const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(text, status));
  if (U_FAILURE(status)) throw std::runtime_error("regex matcher failed");
  const bool found = m->find(status);
  if (U_FAILURE(status)) throw std::runtime_error(fmt::format("regex search failed: {}", u_errorName(status)));
  return found;
}

}  // namespace qvn::translation
