/*
 * Decodes, repairs, measures, trims, splits and case-maps UTF-8 text, with decode_at as the one
 * decoder behind the Unicode scans. Functions that cut pieces out of a text first pass it through
 * valid_view, so the slices they return are valid UTF-8. Counting and to_u32 read the raw bytes
 * instead and still agree with the repaired text, since an invalid subpart stands for one U+FFFD
 * either way. Case mapping and normalisation convert to ICU's UTF-16 strings and back.
 * replace_all, escape_controls and the ASCII helpers leave invalid bytes as they are.
 */
#include "base/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <stdexcept>

#include <fmt/format.h>

namespace qvn::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// After a failed decode cp is U+FFFD and len is still at least 1, so a loop that advances by len
// always ends.
struct Decoded {
  char32_t cp;
  std::size_t len;  // bytes consumed
  bool ok;
};

// Decodes one sequence at s[i]. An invalid sequence consumes its maximal
// invalid subpart (at least one byte), which is how Python's "replace"
// handler counts replacement characters.
Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // need counts the continuation bytes to come. C0 and C1 could only begin overlong forms of
  // ASCII, so two-byte leads start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // E0 with a second byte under A0 would spell a value below U+0800, which fits in two bytes;
    // the raised bound rejects that overlong form.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // The same for four bytes: F0 with a second byte under 90 would stay below U+10000.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    // A cut or broken sequence consumes only the bytes accepted so far, and the offending byte
    // starts the next decode. F0 9F 98 at the end of the text gives length 3; E2 41 gives length
    // 1, so the "A" survives.
    if (j >= s.size()) return {kReplacement, j - i, false};
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) return {kReplacement, j - i, false};
    // Each continuation byte adds six bits: C3 A9 starts with cp = 3, then (3 << 6) | 0x29 gives
    // U+00E9.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values above U+10FFFF have no UTF-8 form; writing U+FFFD for them keeps the
  // output valid.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Valid input is returned as a view of itself; invalid input is repaired
// into `storage` first, so every helper below only sees valid UTF-8.
std::string_view valid_view(std::string_view s, std::string& storage) {
  // The result may point into s or into storage, so the caller must keep both alive and unchanged
  // while using it.
  if (is_valid_utf8(s)) return s;
  storage = decode_lossy(s);
  return storage;
}

// storage need only live until fromUTF8 has built its own UTF-16 copy, so a local is enough.
icu::UnicodeString to_icu(std::string_view s) {
  std::string storage;
  std::string_view v = valid_view(s, storage);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(v.data(), static_cast<int32_t>(v.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The breaks of Python's str.splitlines. U+001F is left out although is_space accepts it, so it
// separates words but not lines.
bool is_line_break(char32_t cp) {
  switch (cp) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// ICU owns the shared instance behind this reference, so callers must not delete it.
const icu::Normalizer2& normalizer(bool compat) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n =
      compat ? icu::Normalizer2::getNFKCInstance(status) : icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || !n) throw std::runtime_error(std::string("ICU normalizer unavailable: ") + u_errorName(status));
  return *n;
}

std::string normalize(std::string_view s, bool compat) {
  const icu::Normalizer2& n = normalizer(compat);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString result = n.normalize(to_icu(s), status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("Unicode normalisation failed: ") + u_errorName(status));
  return from_icu(result);
}

}  // namespace

CodePoint decode_one(std::string_view s, std::size_t pos) {
  Decoded d = decode_at(s, pos);
  return {d.cp, d.len, d.ok};
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII runs dominate real text.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = decode_at(s, i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count is an upper bound and out does not
  // have to grow again.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    Decoded d = decode_at(utf8, i);
    out += d.cp;
    i += d.len;
  }
  return out;
}

std::string to_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

std::string to_utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

namespace {

// A surrogate code point encoded on its own: ED A0..BF 80..BF.
bool lone_surrogate_at(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The size check must come first: it keeps at() from reading past the end of a short tail.
  return i + 3 <= s.size() && at(0) == 0xED && at(1) >= 0xA0 && at(1) <= 0xBF && at(2) >= 0x80 &&
         at(2) <= 0xBF;
}

std::string replace_invalid(std::string_view bytes, bool surrogates_whole) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    // Tested before decode_at, which rejects A0 after ED and steps byte by byte: ED A0 80 would
    // then give three U+FFFD instead of one.
    if (surrogates_whole && lone_surrogate_at(bytes, i)) {
      append_utf8(out, kReplacement);
      i += 3;
      continue;
    }
    Decoded d = decode_at(bytes, i);
    if (d.ok) {
      out.append(bytes.substr(i, d.len));
    } else {
      append_utf8(out, kReplacement);
    }
    i += d.len;
  }
  return out;
}

}  // namespace

std::string decode_lossy(std::string_view bytes) { return replace_invalid(bytes, false); }

std::string decode_lossy_text(std::string_view text) { return replace_invalid(text, true); }

std::size_t length(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size(); ++n) i += decode_at(utf8, i).len;
  return n;
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    Decoded d = decode_at(utf8, i);
    // Code points above U+FFFF take a surrogate pair in UTF-16. An invalid subpart counts as one
    // unit, like the U+FFFD that replaces it.
    n += d.cp > 0xFFFF ? 2 : 1;
    i += d.len;
  }
  return n;
}

std::string cut(std::string_view utf8, std::size_t n) {
  std::string storage;
  std::string_view v = valid_view(utf8, storage);
  std::size_t i = 0;
  // Steps over whole sequences of the repaired text, so a broken subpart uses up one of the n, and
  // an n past the end returns everything.
  for (std::size_t k = 0; k < n && i < v.size(); ++k) i += decode_at(v, i).len;
  return std::string(v.substr(0, i));
}

bool is_space(char32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  if (cp >= 0x1C && cp <= 0x20) return true;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

namespace {

// Moves begin forward and end back over dropped code points, then copies what lies between. If the
// left pass drops the whole text, begin equals end and the right pass does nothing.
template <class Pred>
std::string strip_impl(std::string_view s, bool left, bool right, Pred drop) {
  std::string storage;
  std::string_view v = valid_view(s, storage);
  std::size_t begin = 0;
  std::size_t end = v.size();
  if (left) {
    while (begin < end) {
      Decoded d = decode_at(v, begin);
      if (!drop(d.cp)) break;
      begin += d.len;
    }
  }
  if (right) {
    while (end > begin) {
      // Walks back over continuation bytes (10xxxxxx) to the lead byte of the last code point,
      // which works because v is valid. For U+3000 (E3 80 80), start goes from the last byte back
      // two to E3.
      std::size_t start = end - 1;
      while (start > begin && (static_cast<unsigned char>(v[start]) & 0xC0) == 0x80) --start;
      if (!drop(decode_at(v, start).cp)) break;
      end = start;
    }
  }
  return std::string(v.substr(begin, end - begin));
}

}  // namespace

std::string strip(std::string_view s) { return strip_impl(s, true, true, is_space); }
std::string lstrip(std::string_view s) { return strip_impl(s, true, false, is_space); }
std::string rstrip(std::string_view s) { return strip_impl(s, false, true, is_space); }

std::string strip_chars(std::string_view s, std::u32string_view chars) {
  return strip_impl(s, true, true, [chars](char32_t cp) { return chars.find(cp) != std::u32string_view::npos; });
}

std::string strip_if(std::string_view s, bool (*drop)(char32_t)) { return strip_impl(s, true, true, drop); }

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would be found at pos each time without moving it, and the loop would not end.
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    // Continues after the match in s, never in out. Replacing "aa" by "a" in "aaa" matches once at
    // 0, then copies the last "a", giving "aa".
    pos = hit + from.size();
  }
  out.append(s, pos, std::string_view::npos);
  return out;
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::string storage;
  std::string_view v = valid_view(s, storage);
  std::vector<std::string> out;
  std::size_t i = 0;
  // npos means no word is open; otherwise this is the byte where the current word began. Runs of
  // spaces therefore yield no empty words.
  std::size_t word = std::string_view::npos;
  while (i < v.size()) {
    Decoded d = decode_at(v, i);
    if (is_space(d.cp)) {
      if (word != std::string_view::npos) {
        out.emplace_back(v.substr(word, i - word));
        word = std::string_view::npos;
      }
    } else if (word == std::string_view::npos) {
      word = i;
    }
    i += d.len;
  }
  // A word that reaches the end of the text has no space after it to close it.
  if (word != std::string_view::npos) out.emplace_back(v.substr(word));
  return out;
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const CodePoint d = decode_one(s, i);
    const char32_t cp = d.cp;
    // Judged on the decoded code point, not on bytes: 80 to 9F also occur as continuation bytes of
    // ordinary characters, which must stay whole.
    const bool control = d.valid && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029);
    if (!control) {
      out.append(s.substr(i, d.size));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp <= 0xFF) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    }
    i += d.size;
  }
  return out;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::string storage;
  std::string_view v = valid_view(s, storage);
  std::vector<std::string> out;
  std::size_t line = 0;
  std::size_t i = 0;
  while (i < v.size()) {
    Decoded d = decode_at(v, i);
    if (!is_line_break(d.cp)) {
      i += d.len;
      continue;
    }
    // The byte length of the break: 1 for "\n", 2 for U+0085, 3 for U+2028.
    std::size_t brk = d.len;
    // "\r\n" is taken as one break; otherwise "a\r\nb" would gain an empty line in the middle.
    if (d.cp == '\r' && i + 1 < v.size() && v[i + 1] == '\n') brk = 2;
    std::size_t stop = keepends ? i + brk : i;
    out.emplace_back(v.substr(line, stop - line));
    i += brk;
    line = i;
  }
  // After a final break line equals v.size(), so no empty last line is added: "a\n" gives just
  // "a".
  if (line < v.size()) out.emplace_back(v.substr(line));
  return out;
}

std::string lower(std::string_view s) {
  icu::UnicodeString u = to_icu(s);
  // The root locale keeps the result the same on every machine; Turkish rules, for one, would
  // lower "I" to a dotless "ı".
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

std::string upper(std::string_view s) {
  icu::UnicodeString u = to_icu(s);
  u.toUpper(icu::Locale::getRoot());
  return from_icu(u);
}

std::string casefold(std::string_view s) {
  icu::UnicodeString u = to_icu(s);
  // Folding serves comparison rather than display: "ς" and "σ" both become "σ", while toLower
  // keeps them apart.
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return from_icu(u);
}

std::string nfkc(std::string_view s) { return normalize(s, true); }
std::string nfc(std::string_view s) { return normalize(s, false); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes from 80 up lie outside A to Z, so multi-byte sequences pass through unchanged.
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace qvn::text
