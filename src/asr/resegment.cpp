/*
 * Turns recognised utterances of uneven length into subtitle cues. Each utterance's stripped text
 * becomes clause spans, which are packed together within length and time limits, cut again if they
 * last too long, and timed from the words, or from their position in the text when no word is
 * mapped. Afterwards neighbouring cues are merged where they continue one another, and very short
 * ones are lengthened. The stages of one utterance share a Scratch, whose cut table has to be
 * reset to that utterance's text first.
 */
#include "asr/resegment.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "asr/char_util.h"
#include "asr/clause_atoms.h"
#include "asr/dangling_tails.h"
#include "asr/word_alignment.h"
#include "base/numbers.h"
#include "base/text.h"

namespace qvn::asr {

namespace {

// A half-open range [s, e) of code points in the stripped text, signed so that offsets such as j0
// - 6 may fall below zero before clamping.
struct Span {
  std::int64_t s;
  std::int64_t e;
};

struct Cue {
  double start;
  double end;
  std::u32string text;
  CueSpeaker speaker;
};

// num::py_round(v, 3) without its heap string: cue times are small, so the
// "%.3f" text fits a stack buffer; anything else takes the general path.
double round3(double v) {
  if (std::isfinite(v) && std::fabs(v) < 1e15) {
    char buf[32];
    auto end = fmt::format_to_n(buf, sizeof buf, "{:.3f}", v).out;
    double r = 0.0;
    if (auto [p, ec] = std::from_chars(buf, end, r); ec == std::errc() && p == end) return r;
  }
  return num::py_round(v, 3);
}

// The cut table of an utterance's text, built when a cut is first tested:
// most utterances are too short ever to need one.
class LazyCutTable {
 public:
  // Keeps only a view, so the text has to outlive its use here, and each new text needs a reset or
  // the old table would be served.
  void reset(std::u32string_view text) {
    text_ = text;
    built_ = false;
  }
  const CutTable& get() {
    if (!built_) {
      table_.reset(text_);
      built_ = true;
    }
    return table_;
  }

 private:
  std::u32string_view text_;
  CutTable table_;
  bool built_ = false;
};

// Timing and cutting helpers bound to one utterance.
class UtteranceCuts {
 public:
  UtteranceCuts(std::u32string_view text, const EngineUtterance& u, LazyCutTable& safety)
      : text_(text),
        safety_(safety),
        words_(u.words),
        char_word_(_map_chars_to_words(text, u.words)),
        utt_start_(u.start_time / 1000.0),
        utt_end_(u.end_time / 1000.0),
        total_chars_(static_cast<double>(std::max<std::size_t>(text.size(), 1))) {
    // An empty map is treated like a missing one, so the other methods need to test only the
    // optional.
    if (char_word_ && char_word_->empty()) char_word_.reset();
  }

  // Uses the start of the first mapped word and the end of the last one in [cs, ce). Spans without
  // a mapped word are placed by proportion instead.
  std::pair<double, double> span_time(std::int64_t cs, std::int64_t ce) const {
    if (char_word_) {
      const auto n = static_cast<std::int64_t>(char_word_->size());
      std::int32_t first = NO_WORD;
      std::int32_t last = NO_WORD;
      for (std::int64_t i = std::max<std::int64_t>(cs, 0); i < std::min(ce, n); ++i) {
        std::int32_t w = (*char_word_)[static_cast<std::size_t>(i)];
        if (w == NO_WORD) continue;
        if (first == NO_WORD) first = w;
        last = w;
      }
      if (first != NO_WORD) {
        return {words_[static_cast<std::size_t>(first)].start_time / 1000.0,
                words_[static_cast<std::size_t>(last)].end_time / 1000.0};
      }
    }
    // In an utterance from 10 s to 14 s with 20 characters, the span [5, 10) gets 11 s to 12 s. An
    // end before the start counts as zero length, which puts every span at the start.
    const double dur = std::max(utt_end_ - utt_start_, 0.0);
    return {utt_start_ + dur * static_cast<double>(cs) / total_chars_,
            utt_start_ + dur * static_cast<double>(ce) / total_chars_};
  }

  // The cut near j0 (within [lo, hi]) at the widest pause between words.
  std::int64_t best_cut(std::int64_t j0, std::int64_t lo, std::int64_t hi) {
    std::optional<std::int64_t> best;
    // Gaps are in milliseconds, so words that overlap by 1 ms or more never win. Inside a single
    // word left and right are the same and the gap is minus its length, which keeps this search
    // from cutting words that last that long.
    double best_gap = -1.0;
    if (char_word_) {
      build_neighbours();
      for (std::int64_t j = std::max(lo, j0 - 6); j <= std::min(hi, j0 + 6); ++j) {
        if (safety_.get().unsafe(j)) continue;
        if (j < 0 || j > static_cast<std::int64_t>(text_.size())) continue;
        const std::int32_t left = word_before_[static_cast<std::size_t>(j)];
        const std::int32_t right = word_from_[static_cast<std::size_t>(j)];
        if (left == NO_WORD || right == NO_WORD) continue;
        const double gap = words_[static_cast<std::size_t>(right)].start_time -
                           words_[static_cast<std::size_t>(left)].end_time;
        if (gap > best_gap) {
          best = j;
          best_gap = gap;
        }
      }
    }
    return best ? *best : safety_.get().cut_left(j0, lo);
  }

 private:
  // word_before_[j]: word of the nearest mapped character left of cut j;
  // word_from_[j]: that of the nearest one at or right of j.
  void build_neighbours() {
    // A built table has at least two entries, because the constructor drops an empty map, so
    // emptiness marks it as not built. For the map {0, none, 1} the results are {none, 0, 0, 1}
    // and {0, 1, 1, none}.
    if (!word_before_.empty()) return;
    const std::size_t n = char_word_->size();
    word_before_.assign(n + 1, NO_WORD);
    word_from_.assign(n + 1, NO_WORD);
    for (std::size_t j = 1; j <= n; ++j) {
      std::int32_t w = (*char_word_)[j - 1];
      word_before_[j] = w != NO_WORD ? w : word_before_[j - 1];
    }
    for (std::size_t j = n; j-- > 0;) {
      std::int32_t w = (*char_word_)[j];
      word_from_[j] = w != NO_WORD ? w : word_from_[j + 1];
    }
  }

  std::u32string_view text_;
  LazyCutTable& safety_;
  const std::vector<EngineWord>& words_;
  std::optional<std::vector<std::int32_t>> char_word_;
  double utt_start_;
  double utt_end_;
  double total_chars_;
  std::vector<std::int32_t> word_before_;
  std::vector<std::int32_t> word_from_;
};

// Buffers reused from one utterance to the next.
struct Scratch {
  LazyCutTable safety;
  std::vector<std::size_t> atoms;
  std::vector<std::size_t> pieces;
  std::vector<Span> spans;
  std::vector<Span> packed;
  std::vector<Span> cut;
};

void clause_spans(std::u32string_view text, Scratch& scratch) {
  scratch.atoms.clear();
  scratch.spans.clear();
  split_atom_lengths(text, scratch.atoms);
  std::int64_t pos = 0;
  for (std::size_t atom : scratch.atoms) {
    // Clauses are consecutive, so each one starts where the last ended.
    const auto len = static_cast<std::int64_t>(atom);
    if (len <= RESEG_MAX_CHARS) {
      scratch.spans.push_back({pos, pos + len});
    } else {
      scratch.pieces.clear();
      hard_split_lengths(scratch.safety.get(), pos, pos + len, scratch.pieces);
      std::int64_t p = pos;
      for (std::size_t piece : scratch.pieces) {
        scratch.spans.push_back({p, p + static_cast<std::int64_t>(piece)});
        p += static_cast<std::int64_t>(piece);
      }
    }
    pos += len;
  }
}

// Trailing whitespace is skipped when looking for the sentence mark but counts towards the length.
// Sentences below the flush length stay open and can take in more clauses.
bool closes_at_sentence_end(std::u32string_view text, Span cue) {
  std::u32string_view body = rstrip_view(text.substr(static_cast<std::size_t>(cue.s),
                                                     static_cast<std::size_t>(cue.e - cue.s)));
  return !body.empty() && is_sentence_end(body.back()) && cue.e - cue.s >= RESEG_SENT_FLUSH_CHARS;
}

void pack(std::u32string_view text, const std::vector<Span>& spans, const UtteranceCuts& cuts,
          std::vector<Span>& out) {
  out.clear();
  std::optional<Span> cur;
  for (const Span& a : spans) {
    if (!cur) {
      cur = a;
      continue;
    }
    // The length test looks at the span as it would be with a added, the sentence test at the
    // current one alone. A single clause is never cut here; subdivide handles those that last too
    // long.
    bool close = a.e - cur->s > RESEG_PACK_CHARS || closes_at_sentence_end(text, *cur);
    if (!close) {
      auto [st, en] = cuts.span_time(cur->s, a.e);
      close = en - st > RESEG_MAX_SECONDS;
    }
    if (close) {
      out.push_back(*cur);
      cur = a;
    } else {
      cur->e = a.e;
    }
  }
  if (cur) out.push_back(*cur);
}

void subdivide(Span span, UtteranceCuts& cuts, std::vector<Span>& out) {
  const auto [st, en] = cuts.span_time(span.s, span.e);
  const std::int64_t n_chars = span.e - span.s;
  // Written so that a NaN duration keeps the span whole too.
  if (!(en - st > RESEG_FORCE_SECONDS) || n_chars <= 16) {
    out.push_back(span);
    return;
  }
  // Aims at pieces of about RESEG_MAX_SECONDS, but of no fewer than 8 characters on average. With
  // 40 characters and by_time = 3, n is min(3, 5) = 3, and from position 0 the targets are 13 and
  // 27.
  const double by_time = std::ceil((en - st) / RESEG_MAX_SECONDS);
  const std::int64_t by_chars = n_chars / 8;
  const std::int64_t n = by_time < static_cast<double>(by_chars) ? static_cast<std::int64_t>(by_time) : by_chars;
  const double step = static_cast<double>(n_chars) / static_cast<double>(n);
  std::int64_t prev = span.s;
  for (std::int64_t k = 1; k < n; ++k) {
    const auto j0 = static_cast<std::int64_t>(
        std::nearbyint(static_cast<double>(span.s) + static_cast<double>(k) * step));
    // The bounds keep the pause search at least 4 characters away from the last cut and from the
    // end.
    const std::int64_t j = cuts.best_cut(j0, prev + 4, span.e - 4);
    // A cut that does not advance is skipped, so there may be fewer than n pieces, but together
    // they still cover the span.
    if (j > prev) {
      out.push_back({prev, j});
      prev = j;
    }
  }
  out.push_back({prev, span.e});
}

void emit_utterance(const EngineUtterance& u, const CueSpeaker& speaker, Scratch& scratch,
                    std::vector<Cue>& cues) {
  const std::u32string_view text = strip_view(u.text);
  scratch.safety.reset(text);
  UtteranceCuts cuts(text, u, scratch.safety);

  clause_spans(text, scratch);
  pack(text, scratch.spans, cuts, scratch.packed);
  scratch.cut.clear();
  for (const Span& s : scratch.packed) subdivide(s, cuts, scratch.cut);

  for (const Span& s : scratch.cut) {
    std::u32string_view body =
        strip_view(text.substr(static_cast<std::size_t>(s.s), static_cast<std::size_t>(s.e - s.s)));
    if (body.empty()) continue;
    auto [st, en] = cuts.span_time(s.s, s.e);
    st = _non_negative_time(st);
    en = _non_negative_time(en);
    // Empty or reversed timings get 0.2 s, so a cue at 3.0 to 3.0 ends at 3.2.
    if (en <= st) en = st + 0.2;
    cues.push_back({round3(st), round3(en), std::u32string(body), speaker});
  }
}

bool can_merge(const Cue& p, const Cue& c) {
  if (!(p.speaker == c.speaker)) return false;
  if (p.text.empty() || is_sentence_end(p.text.back())) return false;
  const double gap = c.start - p.end;
  // Allows 0.2 s of overlap; the negated form also refuses a NaN gap.
  if (!(gap >= -0.2 && gap <= RESEG_MERGE_GAP)) return false;
  if (static_cast<std::int64_t>(p.text.size() + c.text.size()) > RESEG_MAX_CHARS) return false;
  return c.end - p.start <= RESEG_MAX_SECONDS;
}

std::vector<Cue> merge(std::vector<Cue> cues) {
  std::vector<Cue> merged;
  merged.reserve(cues.size());
  for (Cue& c : cues) {
    // The test is against the cue grown so far, so its length and time checks look at the whole
    // merged cue and not just the last fragment.
    if (merged.empty() || !can_merge(merged.back(), c)) {
      merged.push_back(std::move(c));
      continue;
    }
    Cue& p = merged.back();
    // Only two ASCII word characters get a space between them: Hello and there become Hello there,
    // while Chinese text is joined directly. Calling back() is valid since can_merge refuses an
    // empty p.
    if (_is_ascii_word_char(p.text.back()) && !c.text.empty() && _is_ascii_word_char(c.text.front())) {
      p.text.push_back(U' ');
    }
    p.text.append(c.text);
    // Same-speaker fragments may overlap so that c ends before p starts; a
    // cue never ends before it starts.
    p.end = std::max(c.end, p.start);
  }
  return merged;
}

// Has to follow merge, which judges the gaps between cues by the unextended ends.
void extend_short(std::vector<Cue>& cues) {
  for (std::size_t i = 0; i < cues.size(); ++i) {
    Cue& c = cues[i];
    if (!(c.end - c.start < RESEG_MIN_SECONDS)) continue;
    const double target = c.start + RESEG_EXTEND_TARGET;
    const double limit = i + 1 < cues.size() ? cues[i + 1].start - 0.05 : target;
    const double new_end = limit < target ? limit : target;
    // The end only moves later, so a close or overlapping successor leaves the cue short.
    if (new_end > c.end) c.end = round3(new_end);
  }
}

}  // namespace

json::Json RecognitionCue::to_json() const {
  json::Json j = json::Json::object();
  auto& members = j.get_ref<json::Json::object_t&>();
  members.reserve(4);
  members.emplace_back("start", start);
  members.emplace_back("end", end);
  members.emplace_back("text", text);
  members.emplace_back("speaker", speaker.to_json());
  return j;
}

// NaN and -0.0 both fail the comparison and become 0.0.
double _non_negative_time(double value) { return value > 0.0 ? value : 0.0; }

// Accepts loosely typed values: true counts as 1, a string is parsed as a number, and what gives
// no number becomes 0.
double _non_negative_time(const json::Json& value) {
  if (value.is_number()) return _non_negative_time(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) {
    if (auto v = num::parse_float(value.get_ref<const std::string&>())) return _non_negative_time(*v);
  }
  return 0.0;
}

std::vector<RecognitionCue> resegment(std::vector<EngineUtterance> utterances) {
  std::vector<EngineUtterance> prepared = _reattach_dangling_tails(std::move(utterances));
  std::vector<Cue> cues;
  cues.reserve(prepared.size() * 2);
  Scratch scratch;
  // Neighbouring utterances mostly share a label: convert it once per run.
  // Only equal texts are the same label; equal numbers may still be written
  // differently (0.0 and -0.0, [1] and [1.0]).
  const json::Json* label = nullptr;
  CueSpeaker speaker;
  for (const EngineUtterance& u : prepared) {
    if (strip_view(u.text).empty()) continue;
    // The label pointer refers into prepared, which must not change during the loop. Labels that
    // are not strings are converted each time.
    if (label == nullptr || !u.speaker.is_string() || !label->is_string() || !(*label == u.speaker)) {
      label = &u.speaker;
      speaker = CueSpeaker::from_label(u.speaker);
    }
    emit_utterance(u, speaker, scratch, cues);
  }
  std::vector<Cue> merged = merge(std::move(cues));
  extend_short(merged);

  std::vector<RecognitionCue> out;
  out.reserve(merged.size());
  for (Cue& c : merged) out.push_back({c.start, c.end, text::to_utf8(c.text), std::move(c.speaker)});
  return out;
}

json::Json _resegment_utterances(const json::Json& utterances) {
  json::Json out = json::Json::array();
  for (const RecognitionCue& c : resegment(engine_utterances_from_json(utterances))) out.push_back(c.to_json());
  return out;
}

}  // namespace qvn::asr
