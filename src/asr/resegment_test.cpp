/*
 * Feeds hand-built utterances, timed in milliseconds, through resegment and compares the cues,
 * timed in seconds, with exact expected values. Whole lists go through run, which flattens cues to
 * Row so that they compare and print in one step; checks on the written JSON form or on the
 * speaker type keep the cues themselves. The helpers han and char_words build texts and word
 * timings of a known length, so that limits on characters, seconds and pauses can be hit exactly.
 * The last case compares a stored engine transcript cue by cue.
 */
#include "asr/resegment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "asr/asr_test_util.h"
#include "base/json.h"

namespace qvn::asr {
namespace {

using test::utt;
using test::word;

// Times compare with plain ==, without tolerance, so an expected value must be the very double
// that rounding to 3 decimals gives. The speaker is held as JSON so that one row can expect a
// number, a text or null.
struct Row {
  double start;
  double end;
  std::string text;
  json::Json speaker;
  bool operator==(const Row&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, so it has to
// stay in the namespace of Row.
void PrintTo(const Row& r, std::ostream* os) {
  *os << "{" << r.start << ", " << r.end << ", \"" << r.text << "\", " << r.speaker.dump() << "}";
}

std::vector<Row> rows(const std::vector<RecognitionCue>& cues) {
  std::vector<Row> out;
  for (const auto& c : cues) out.push_back({c.start, c.end, c.text, c.speaker.to_json()});
  return out;
}

std::vector<Row> run(std::vector<EngineUtterance> us) { return rows(resegment(std::move(us))); }

// The pool holds 36 different characters and then repeats, so up to that length han(k) is a prefix
// of every longer han(n). Expected cues can therefore be written as han(12) and han(25).substr(12
// * 3), the factor 3 being the UTF-8 length of each pool character.
std::string han(std::size_t n) {
  static const std::u32string pool = U"一二三四五六七八九十百千万亿甲乙丙丁戊己庚辛壬癸子丑寅卯辰巳午未申酉戌亥";
  std::u32string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(pool[i % pool.size()]);
  return text::to_utf8(s);
}

// One word per character, words back to back except the given pauses (in
// ms) before the character positions listed.
std::vector<EngineWord> char_words(const std::string& text, double start, double per_char,
                                   const std::vector<std::pair<std::size_t, double>>& pauses = {}) {
  std::vector<EngineWord> out;
  double t = start;
  std::size_t i = 0;
  for (char32_t c : text::to_u32(text)) {
    for (const auto& [pos, ms] : pauses) {
      // The pause moves t itself, so this word and all later ones shift. With 24 words of 300 ms
      // and pauses of 400, 400 and 100 ms, the last word ends at 8100 ms.
      if (pos == i) t += ms;
    }
    out.push_back({std::u32string(1, c), t, t + per_char});
    t += per_char;
    ++i;
  }
  return out;
}

TEST(Resegment, NothingInNothingOut) {
  EXPECT_TRUE(run({}).empty());
  // The second text holds only blanks, among them an ideographic and a no-break space; trimming
  // has to remove those too, or a cue with no visible text would come out.
  EXPECT_TRUE(run({utt("", 0, 1000), utt(" \u3000\u00A0 ", 0, 1000, "1")}).empty());
  EXPECT_EQ(_resegment_utterances(json::Json::array()), json::Json::array());
  // JSON null counts as an empty list, not as an error.
  EXPECT_EQ(_resegment_utterances(json::Json(nullptr)), json::Json::array());
}

TEST(Resegment, WorkedExamples) {
  struct Case {
    std::string name;
    std::vector<EngineUtterance> in;
    std::vector<Row> want;
  };
  const std::string c16 = han(15) + "，";
  // Without words, time is shared out evenly by character: 16 of 26 characters over 10 s end at
  // 6.154, 12 of 25 over 7 s at 3.36, and 8 of 17 over 6.001 s at 2.824. In the sentence cases 14
  // of 16 characters over 2 s end at 1.75; the rest would last only 0.25 s, so it is extended to
  // 1.75 + 1.5 = 3.25. The zero-length word first ends at 1.2 and then, still under 1.0 s long, at
  // 2.5.
  const std::vector<Case> cases = {
      {"packing by time", {utt(c16 + han(10), 0, 10000)},
       {{0.0, 6.154, c16, nullptr}, {6.154, 10.0, han(10), nullptr}}},
      {"subdivision without words", {utt(han(25), 0, 7000)},
       {{0.0, 3.36, han(12), nullptr}, {3.36, 7.0, han(25).substr(12 * 3), nullptr}}},
      {"exactly 6.0 s is kept whole", {utt(han(17), 0, 6000)}, {{0.0, 6.0, han(17), nullptr}}},
      {"just over 6.0 s is cut", {utt(han(17), 0, 6001)},
       {{0.0, 2.824, han(8), nullptr}, {2.824, 6.001, han(17).substr(8 * 3), nullptr}}},
      {"exactly 16 characters is kept whole", {utt(han(16), 0, 9000)}, {{0.0, 9.0, han(16), nullptr}}},
      {"13 characters ending a sentence stay open", {utt(han(12) + "。好的", 0, 2000)},
       {{0.0, 2.0, han(12) + "。好的", nullptr}}},
      {"14 characters ending a sentence close", {utt(han(13) + "。好的", 0, 2000)},
       {{0.0, 1.75, han(13) + "。", nullptr}, {1.75, 3.25, "好的", nullptr}}},
      {"14 characters ending with ！ close", {utt(han(13) + "！好的", 0, 2000)},
       {{0.0, 1.75, han(13) + "！", nullptr}, {1.75, 3.25, "好的", nullptr}}},
      {"14 characters ending with ? close", {utt(han(13) + "?好的", 0, 2000)},
       {{0.0, 1.75, han(13) + "?", nullptr}, {1.75, 3.25, "好的", nullptr}}},
      {"a comma never closes", {utt(han(13) + "，好的", 0, 2000)}, {{0.0, 2.0, han(13) + "，好的", nullptr}}},
      // The packed cue keeps the space before the joining clause; had the
      // clauses been packed apart, the merge would have dropped it.
      {"26 characters pack together", {utt(han(19) + "， " + han(5), 0, 2000)},
       {{0.0, 2.0, han(19) + "， " + han(5), nullptr}}},
      {"27 characters do not", {utt(han(19) + "， " + han(6), 0, 2000)},
       {{0.0, 2.0, han(19) + "，" + han(6), nullptr}}},
      {"zero-length word gets 0.2 s, then is extended", {utt("好", 1000, 1000, "1", {word("好", 1000, 1000)})},
       {{1.0, 2.5, "好", 1}}},
      {"negative times become zero", {utt("好的，", -3000, -1000)}, {{0.0, 1.5, "好的，", nullptr}}},
      {"overlapping speakers stay overlapping and in order",
       {utt("你好。", 1000, 3000, "1"), utt("我不同意。", 2000, 4000, "2")},
       {{1.0, 3.0, "你好。", 1}, {2.0, 4.0, "我不同意。", 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.in), c.want) << c.name;
}

TEST(Resegment, SubdivisionCutsAtTheWidestPause) {
  // 24 one-character words of 300 ms: equal widest pauses before 9 and 15,
  // so the leftmost wins.
  const std::string t = han(24);
  // The words end at 8100 ms although the utterance says 8000; the last cue's end of 8.1 shows
  // that word times take precedence.
  auto cues = run({utt(t, 0, 8000, nullptr, char_words(t, 0, 300, {{9, 400}, {15, 400}, {12, 100}}))});
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].text, han(9));
  EXPECT_EQ(cues[0].end, 2.7);
  // The pause belongs to neither cue: the first ends with its last word at 2.7 and the second
  // starts with its own first word, 400 ms later.
  EXPECT_EQ(cues[1].start, 3.1);
  EXPECT_EQ(cues[1].end, 8.1);

  // The widest pause falls inside "ModelScope" (two engine words): that cut
  // is unsafe, so the next widest (before position 15) is taken.
  const std::string mixed = han(8) + "ModelScope" + han(6);
  std::vector<EngineWord> ws = char_words(han(8), 0, 300);
  ws.push_back({U"Model", 2400, 2900});
  // This leaves 1600 ms of silence inside the name, against 200 ms between its end at 5000 and the
  // next word at 5200. Choosing by width alone would split the name.
  ws.push_back({U"Scope", 4500, 5000});
  for (auto& w : char_words(han(6), 5200, 300)) ws.push_back(w);
  ASSERT_EQ(text::length(mixed), 24u);
  cues = run({utt(mixed, 0, 7000, nullptr, ws)});
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].text, han(8) + "ModelScope");
  EXPECT_EQ(cues[1].text, han(6));
}

// Two words an hour apart with thousands of spaces between them: no cut is
// safe, so the subdivision falls back to its lower bounds.
TEST(Resegment, LongRunOfSpacesBetweenTwoWords) {
  const std::string t = "a" + std::string(4000, ' ') + "b";
  auto cues = run({utt(t, 0, 3600000)});
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].text, "a");
  // Four characters' share of the time: 4 × 3600 s / 4002 characters is 3.598 s. The blanks are
  // trimmed from the text but still count towards its end.
  EXPECT_EQ(cues[0].end, 3.598);
  EXPECT_EQ(cues[1].text, "b");
  // The last of the 4002 characters begins at 4001 × 3600 / 4002 = 3599.1 s.
  EXPECT_EQ(cues[1].start, 3599.1);
  // Within one second nothing calls for separate cues, and the 4000 spaces shrink to a single one.
  cues = run({utt(t, 0, 1000)});
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].text, "a b");
}

TEST(Resegment, SpeakerLabels) {
  // Reattachment compares the raw labels ('1' is not '01'); the cues compare
  // the integers they spell.
  EXPECT_EQ(run({utt("Hello", 0, 500, "1"), utt("world", 600, 1000, "01")}),
            (std::vector<Row>{{0.0, 1.0, "Hello world", 1}}));
  // Unlike the Latin pair above, a Han character next to a Latin one is joined without a space.
  EXPECT_EQ(run({utt("你好", 0, 500, "1"), utt("world", 600, 1000, "01")}),
            (std::vector<Row>{{0.0, 1.0, "你好world", 1}}));
  EXPECT_EQ(run({utt("你好，", 0, 500, "A"), utt("世界", 600, 1000, "A")}),
            (std::vector<Row>{{0.0, 1.0, "你好，世界", "A"}}));
  // Two absent labels count as the same speaker.
  EXPECT_EQ(run({utt("你好，", 0, 500), utt("世界", 600, 1000)}),
            (std::vector<Row>{{0.0, 1.0, "你好，世界", nullptr}}));
  // An absent label does not match "A", so the cues stay apart. The first is under 1.0 s and is
  // extended only to 0.05 s before its successor, 0.6 - 0.05 = 0.55, while the last has nothing
  // after it and gets its full 1.5 s.
  EXPECT_EQ(run({utt("你好，", 0, 500, "A"), utt("世界", 600, 1000)}),
            (std::vector<Row>{{0.0, 0.55, "你好，", "A"}, {0.6, 2.1, "世界", nullptr}}));
  // A label that is a number stays a number, and equals the digit text.
  EXPECT_EQ(run({utt("你好，", 0, 500, 2), utt("世界", 600, 1000, "2")}),
            (std::vector<Row>{{0.0, 1.0, "你好，世界", 2}}));
  // Arabic-Indic digits spell an integer too; superscripts do not.
  EXPECT_EQ(run({utt("好。", 0, 1000, "\u0663")})[0].speaker, json::Json(3));
  // The superscript two stays a text label.
  EXPECT_EQ(run({utt("好。", 0, 1000, "\u00B2")})[0].speaker, json::Json("\u00B2"));

  // Labels that are not texts are written as sent, even when equal to the
  // previous utterance's label.
  auto odd = resegment({utt("好。", 0, 1000, 0.0), utt("好。", 1000, 2000, -0.0),
                        utt("好。", 3000, 4000, json::Json::array({1})), utt("好。", 4000, 5000, json::Json::array({1.0}))});
  // Each text ends a sentence, so no two cues merge and each keeps its own label for the checks
  // below.
  ASSERT_EQ(odd.size(), 4u);
  // As numbers 0.0 and -0.0 are equal, so only the written form can show that the second label was
  // not replaced by the first.
  EXPECT_EQ(json::dumps(odd[1].speaker.to_json()), "-0.0");
  EXPECT_EQ(json::dumps(odd[3].speaker.to_json()), "[1.0]");

  // Beyond 64 bits: equal by value, written as the digits.
  const std::string big = "123456789012345678901234567890";
  // The leading zeros change the text but not the value, so both fragments belong to one speaker
  // and merge.
  auto cues = resegment({utt("你好，", 0, 500, big), utt("世界", 600, 1000, "000" + big)});
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_TRUE(cues[0].speaker.is_big_integer());
  EXPECT_EQ(json::dumps(cues[0].to_json()),
            R"({"start": 0.0, "end": 1.0, "text": "你好，世界", "speaker": 123456789012345678901234567890})");
  EXPECT_EQ(cues[0].speaker, CueSpeaker::from_label(json::Json(big)));
  EXPECT_FALSE(cues[0].speaker == CueSpeaker::from_label(json::Json(big + "1")));
  // A label of 5000 digits is past what is read as an integer and stays a text, whereas the
  // 20-digit value below, the largest unsigned 64-bit one, becomes a plain number.
  const std::string huge(5000, '7');
  EXPECT_EQ(CueSpeaker::from_label(json::Json(huge)).to_json(), json::Json(huge));
  EXPECT_EQ(CueSpeaker::from_label(json::Json("18446744073709551615")).to_json(),
            json::Json(std::numeric_limits<std::uint64_t>::max()));
}

TEST(Resegment, MergeBounds) {
  struct Case {
    std::string name;
    std::vector<EngineUtterance> in;
    std::size_t cues;
  };
  // Neighbouring rows sit on either side of one limit. An overlap counts as a negative gap: a
  // start at 0 after an end at 0.2 still merges, after 0.21 it does not. For the 36-character
  // limit 20 + 16 fits and 20 + 17 does not; the joining space is left out, so 18 + 18 merges into
  // a text of 37. The 4.2 s run from the first start to the second end. Labels "1" and "01" keep
  // fragments apart until the merge, which sees them as equal.
  const std::vector<Case> cases = {
      {"gap of 0.6 s", {utt("你好，", 0, 400), utt("世界", 1000, 1500)}, 1},
      {"gap of 0.61 s", {utt("你好，", 0, 400), utt("世界", 1010, 1500)}, 2},
      {"overlap of 0.2 s", {utt("你好，", 0, 200), utt("世界", 0, 500)}, 1},
      {"overlap of 0.21 s", {utt("你好，", 0, 210), utt("世界", 0, 500)}, 2},
      {"36 characters", {utt(han(19) + "，", 0, 1000), utt(han(16), 1000, 2000)}, 1},
      {"37 characters", {utt(han(19) + "，", 0, 1000), utt(han(17), 1000, 2000)}, 2},
      {"a joining space is not counted", {utt(han(17) + "a", 0, 1000, "1"), utt("b" + han(17), 1000, 2000, "01")}, 1},
      {"ends at 4.2 s", {utt("你好，", 0, 1000), utt("世界", 1000, 4200)}, 1},
      {"ends after 4.2 s", {utt("你好，", 0, 1000), utt("世界", 1000, 4201)}, 2},
      {"after 。", {utt("你好。", 0, 1000), utt("世界", 1000, 2000)}, 2},
      {"after ?", {utt("你好?", 0, 1000), utt("世界", 1000, 2000)}, 2},
      {"after ASCII full stop", {utt("Hi.", 0, 1000, "1"), utt("world", 1000, 2000, "01")}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.in).size(), c.cues) << c.name;
  // No space is put after the full stop, while two letters that meet, as in the next check, get
  // one.
  EXPECT_EQ(run({utt("Hi.", 0, 1000, "1"), utt("world", 1000, 2000, "01")})[0].text, "Hi.world");
  EXPECT_EQ(run({utt(han(17) + "a", 0, 1000, "1"), utt("b" + han(17), 1000, 2000, "01")})[0].text,
            han(17) + "a b" + han(17));
}

TEST(Resegment, Extension) {
  struct Case {
    std::string name;
    std::vector<EngineUtterance> in;
    std::vector<double> ends;
  };
  // A cue under 1.0 s is stretched to 1.5 s, or to 0.05 s before the next start if that comes
  // first: 1.8 - 0.05 = 1.75 and 1.01 - 0.05 = 0.96. Where the next cue starts at 1.2, before the
  // current end of 1.5, the end is left alone and not pulled back.
  const std::vector<Case> cases = {
      {"one second is long enough", {utt("你好。", 2000, 3000)}, {3.0}},
      {"last short cue reaches 1.5 s", {utt("你好。", 3000, 3300)}, {4.5}},
      {"stops short of the next cue", {utt("你好。", 1000, 1500, "A"), utt("世界。", 1800, 3000, "B")}, {1.75, 3.0}},
      {"overlapped by its successor", {utt("你好。", 1000, 1500, "A"), utt("世界。", 1200, 2500, "B")}, {1.5, 2.5}},
      {"gap of 0.61 s", {utt("你好，", 0, 400), utt("世界", 1010, 1500)}, {0.96, 2.51}},
  };
  for (const auto& c : cases) {
    std::vector<double> ends;
    for (const auto& r : run(c.in)) ends.push_back(r.end);
    EXPECT_EQ(ends, c.ends) << c.name;
  }
}

TEST(Resegment, MergedCueNeverEndsBeforeItStarts) {
  // The second fragment (same speaker) overlaps the first so that it ends
  // before the first starts; a third speaker follows at once, so the
  // extension pass cannot hide the fault.
  auto cues = run({utt("甲，", 1000, 1050, "1"), utt("乙", 900, 950, "1"), utt("丙。", 960, 3000, "2")});
  // The overlap of 1.05 - 0.9 = 0.15 s is within the 0.2 s that still merges.
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].text, "甲，乙");
  EXPECT_EQ(cues[0].start, 1.0);
  // The second fragment's end of 0.95 is raised to the cue's start, which leaves a cue of zero
  // length. The next cue starts at 0.96, so there is no room to extend it.
  EXPECT_EQ(cues[0].end, 1.0);
}

TEST(Resegment, TimesRoundHalfEvenOnTheBinaryValue) {
  // 0.0625 is exact in binary, so it rounds to even: 0.062.
  auto cues = run({utt("好。", 62.5, 2000)});
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].start, 0.062);
  // 1.0005 is stored a little below the half, so it rounds down.
  auto exact = resegment({utt("好。", 1000.5, 3000)});
  EXPECT_EQ(exact[0].start, 1.0);
  EXPECT_EQ(json::dumps(exact[0].to_json()), R"({"start": 1.0, "end": 3.0, "text": "好。", "speaker": null})");
}

TEST(NonNegativeTime, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(_non_negative_time(1.5), 1.5);
  EXPECT_EQ(_non_negative_time(-1.5), 0.0);
  // A comparison with 0.0 would also accept -0.0, hence the look at the sign bit.
  EXPECT_FALSE(std::signbit(_non_negative_time(-0.0)));
  EXPECT_EQ(_non_negative_time(std::nan("")), 0.0);
  EXPECT_EQ(_non_negative_time(inf), inf);
  EXPECT_EQ(_non_negative_time(json::Json(3)), 3.0);
  EXPECT_EQ(_non_negative_time(json::Json("2.5")), 2.5);
  EXPECT_EQ(_non_negative_time(json::Json("soon")), 0.0);
  EXPECT_EQ(_non_negative_time(json::Json(nullptr)), 0.0);
}

// A file that cannot be opened gives an empty string here, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Resegment, GoldenEngineTranscript) {
  const std::string dir = std::string(QVN_SOURCE_DIR) + "/src/asr/testdata/";
  const json::Json input = json::parse(read_file(dir + "resegment_input.json"));
  const json::Json want = json::parse(read_file(dir + "resegment_expected.json"));
  const json::Json got = _resegment_utterances(input);
  // The loop below indexes both lists by the length of got, so it must not run on lists of
  // different length.
  ASSERT_EQ(got.size(), want.size()) << json::dumps(got);
  // Comparing the written text also covers key order and number format, such as 1.0 against 1, and
  // names the first cue that differs.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(json::dumps(got[i]), json::dumps(want[i])) << "cue " << i;
}

}  // namespace
}  // namespace qvn::asr
