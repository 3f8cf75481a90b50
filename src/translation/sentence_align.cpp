/*
 * Cuts the translated text into sentences by the reported target lengths, lays the source
 * sentences end to end over the source lines, and gives each translated sentence to the lines its
 * source sentence overlaps. A sentence over several lines is split at blanks in proportion to the
 * overlaps. Target lengths only cut text, so clamped 64-bit values do; source lengths are summed
 * with their signs, so they stay exact as BIGNUMs until a position is clamped. The counts of both
 * length lists must match before any length is read, because sentence k of one list is paired with
 * sentence k of the other.
 */
#include "translation/sentence_align.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <openssl/bn.h>

#include <memory>
#include <new>

#include "translation/wtf8.h"

namespace qvn::translation {

namespace {

// Lengths are clamped far beyond any real text so sums cannot overflow.
constexpr std::int64_t kLengthLimit = std::int64_t{1} << 40;

// Every integer is a length, however large.
std::int64_t length_of(const json::Json& v) {
  std::int64_t n;
  if (v.is_boolean()) n = v.get<bool>() ? 1 : 0;
  else if (v.is_number_integer() && !v.is_number_unsigned()) n = v.get<std::int64_t>();
  else if (v.is_number_unsigned()) {
    // The comparison is made unsigned, before the cast: 2^63 cast first would come out negative
    // and count as an empty sentence.
    const auto u = v.get<std::uint64_t>();
    n = u > static_cast<std::uint64_t>(kLengthLimit) ? kLengthLimit : static_cast<std::int64_t>(u);
  } else if (json::is_big_integer(v)) {
    // Such a value lies past the limit on one side or the other, so its sign alone decides the
    // result.
    n = json::big_integer_digits(v).starts_with('-') ? -kLengthLimit : kLengthLimit;
  } else {
    throw std::invalid_argument("sentence length is not an integer");
  }
  return std::clamp(n, -kLengthLimit, kLengthLimit);
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_new() {
  // BN_new returns null when memory runs out; throwing here means a Bn from this function is never
  // null.
  Bn b(BN_new());
  if (!b) throw std::bad_alloc();
  return b;
}

// A length as an exact integer, however large.
Bn exact_length(const json::Json& v) {
  Bn b = bn_new();
  int ok = 1;
  if (v.is_boolean()) {
    ok = BN_set_word(b.get(), v.get<bool>() ? 1 : 0);
  } else if (v.is_number_unsigned()) {
    ok = BN_set_word(b.get(), v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    // The magnitude is formed in unsigned arithmetic because negating INT64_MIN as a signed value
    // overflows; 0 - 2^63 wraps to 2^63, which is right.
    ok = BN_set_word(b.get(), i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i));
    // BN_set_word stores a non-negative number, so the sign has to follow it.
    BN_set_negative(b.get(), i < 0);
  } else if (json::is_big_integer(v)) {
    const std::string digits = json::big_integer_digits(v);
    BIGNUM* p = b.get();
    // With a non-null pointer BN_dec2bn fills the existing BIGNUM, so b stays the owner. It
    // returns 0 on failure and handles a leading minus itself.
    ok = BN_dec2bn(&p, digits.c_str());
  } else {
    throw std::invalid_argument("sentence length is not an integer");
  }
  if (ok == 0) throw std::bad_alloc();
  return b;
}

// A position moved into 0..limit: the line spans all lie there, so an
// overlap with them is the same as with the exact position.
std::int64_t clamp_position(const BIGNUM* pos, std::int64_t limit) {
  if (BN_is_negative(pos)) return 0;
  // Up to 62 bits the value fits a signed 64-bit integer, so the cast below cannot turn it
  // negative.
  if (BN_num_bits(pos) > 62) return limit;
  return std::min(static_cast<std::int64_t>(BN_get_word(pos)), limit);
}

// The value under key, nullptr when missing or empty.
const json::Json* lengths_value(const json::Json& sent_len, const char* key) {
  // The result points into sent_len, which must outlive it.
  auto it = sent_len.find(key);
  if (it == sent_len.end() || json::is_falsy(*it)) return nullptr;
  return &*it;
}

// How many entries the value holds; the counts are compared before any
// entry is read. Throws for a value that has no count.
std::size_t count_of(const json::Json& v, const char* key) {
  // Strings and objects have a count too, so they get past the comparison. With unequal counts the
  // caller returns nullopt; with equal counts the later array checks throw.
  if (v.is_array() || v.is_object()) return v.size();
  if (v.is_string()) return wtf8_decode(v.get_ref<const std::string&>()).size();
  throw std::invalid_argument(std::string(key) + " is not a list");
}

// Throws when the value is not an array of integers.
std::vector<std::int64_t> lengths_of(const json::Json& v, const char* key) {
  if (!v.is_array()) throw std::invalid_argument(std::string(key) + " is not a list");
  std::vector<std::int64_t> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(length_of(e));
  return out;
}

// (result + " " + piece).strip()
void append_piece(std::string& result, const std::string& piece) {
  // Stripping after each join removes the blank that an empty result would leave in front.
  result = py_strip(result + " " + piece);
}

}  // namespace

std::vector<std::string> _split_by_lengths(std::string_view text,
                                           const std::vector<std::int64_t>& lengths) {
  // Lengths count code points, so the cuts are made on decoded text and cannot split a multi-byte
  // character.
  const std::u32string cps = wtf8_decode(text);
  const auto size = static_cast<std::int64_t>(cps.size());
  std::vector<std::string> out;
  out.reserve(lengths.size());
  std::int64_t pos = 0;
  for (std::int64_t n : lengths) {
    // Callers may pass raw values; INT64_MAX would overflow pos + n.
    n = std::clamp<std::int64_t>(n, 0, kLengthLimit);
    // substr throws for a start beyond the end, so both bounds stop at size. For "ab" with lengths
    // 1, 0, 5, 2 the last piece starts at pos 6, which becomes 2, and is empty.
    const std::int64_t start = std::min(pos, size);
    const std::int64_t end = std::min(pos + n, size);
    out.push_back(wtf8_encode(std::u32string_view(cps).substr(static_cast<std::size_t>(start),
                                                             static_cast<std::size_t>(end - start))));
    pos += n;
  }
  return out;
}

std::optional<std::vector<std::string>> _align_by_sentlen(const std::vector<std::string>& src_lines,
                                                          const json::Json& item) {
  json::Json sent_len = json::Json::object();
  if (auto it = item.find("sentLen"); it != item.end() && !json::is_falsy(*it)) {
    if (!it->is_object()) throw std::invalid_argument("sentLen is not an object");
    sent_len = *it;
  }
  // Both pointers refer into the local copy sent_len, which is left unchanged from here on.
  const json::Json* src_value = lengths_value(sent_len, "srcSentLen");
  const json::Json* trans_value = lengths_value(sent_len, "transSentLen");
  if (src_value == nullptr || trans_value == nullptr ||
      count_of(*src_value, "srcSentLen") != count_of(*trans_value, "transSentLen")) {
    return std::nullopt;
  }
  // Source sentences lie end to end at exact sums: huge lengths of both
  // signs may bring a sum back into the text.
  if (!src_value->is_array()) throw std::invalid_argument("srcSentLen is not a list");
  std::vector<Bn> src_lens;
  src_lens.reserve(src_value->size());
  for (const auto& e : *src_value) src_lens.push_back(exact_length(e));
  const std::vector<std::int64_t> trans_lens = lengths_of(*trans_value, "transSentLen");

  std::string text;
  if (auto it = item.find("text"); it != item.end()) {
    if (!it->is_string()) throw std::invalid_argument("translation text is not a string");
    text = it->get<std::string>();
  }
  const std::vector<std::string> sentences = _split_by_lengths(text, trans_lens);

  struct Span {
    std::int64_t start, end;
  };
  std::vector<Span> cue_spans;
  std::int64_t pos = 0;
  for (const auto& line : src_lines) {
    const auto len = static_cast<std::int64_t>(wtf8_decode(line).size());
    cue_spans.push_back({pos, pos + len});
    // The extra 1 is the separator between lines: "ab" and "cd" get the spans 0..2 and 3..5, and
    // position 2 belongs to no line.
    pos += len + 1;
  }
  const std::int64_t limit = cue_spans.empty() ? 0 : cue_spans.back().end;
  std::vector<Span> sent_spans;
  Bn start = bn_new(), end = bn_new();
  BN_zero(start.get());
  for (const Bn& n : src_lens) {
    if (BN_add(end.get(), start.get(), n.get()) == 0) throw std::bad_alloc();
    sent_spans.push_back({clamp_position(start.get(), limit), clamp_position(end.get(), limit)});
    // This sentence's end is the next one's start; the old start becomes the buffer that the next
    // BN_add overwrites.
    std::swap(start, end);
  }

  std::vector<std::string> results(src_lines.size());
  for (std::size_t k = 0; k < sent_spans.size(); ++k) {
    const Span s = sent_spans[k];
    std::vector<std::pair<std::size_t, std::int64_t>> overlaps;
    for (std::size_t i = 0; i < cue_spans.size(); ++i) {
      // Spans are half-open, so touching spans give 0. A negative length puts the end before the
      // start and gives no overlap either.
      const std::int64_t ov = std::min(s.end, cue_spans[i].end) - std::max(s.start, cue_spans[i].start);
      if (ov > 0) overlaps.emplace_back(i, ov);
    }
    if (overlaps.empty()) continue;
    std::string t = sentences[k];
    // Line feeds become blanks first, so they also separate words in the split below.
    std::replace(t.begin(), t.end(), '\n', ' ');
    t = py_strip(t);
    if (t.empty()) continue;
    if (overlaps.size() == 1) {
      append_piece(results[overlaps[0].first], t);
      continue;
    }
    // Words at every single blank: a run of blanks gives empty words.
    std::vector<std::string> words;
    for (std::size_t b = 0;;) {
      const std::size_t e = t.find(' ', b);
      words.push_back(t.substr(b, e == std::string::npos ? std::string::npos : e - b));
      if (e == std::string::npos) break;
      b = e + 1;
    }
    const auto w = static_cast<std::int64_t>(words.size());
    std::int64_t total = 0;
    for (const auto& o : overlaps) total += o.second;
    std::int64_t wpos = 0;
    for (std::size_t j = 0; j < overlaps.size(); ++j) {
      std::int64_t from = std::min(wpos, w);
      std::int64_t to;
      if (j + 1 < overlaps.size()) {
        // Seven words over overlaps of 5, 5 and 4: 35 / 14 = 2.5 rounds to the even 2 in the
        // default rounding mode, so the first two lines take two words each and the last takes
        // three.
        const double share = static_cast<double>(w * overlaps[j].second) / static_cast<double>(total);
        const auto n = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::nearbyint(share)));
        to = std::min(wpos + n, w);
        // wpos may run past w when the minimum of one exceeds the words left; the min calls keep
        // the indexes in range.
        wpos += n;
      } else {
        // The last line takes what is left, so rounding loses no word.
        to = w;
      }
      if (to <= from) continue;
      std::string piece;
      for (std::int64_t x = from; x < to; ++x) {
        if (x > from) piece += ' ';
        piece += words[static_cast<std::size_t>(x)];
      }
      append_piece(results[overlaps[j].first], piece);
    }
  }
  return results;
}

}  // namespace qvn::translation
