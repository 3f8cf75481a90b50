/*
 * Runs _reattach_dangling_tails on small hand-made utterances and checks the text, times and words
 * that come back. The brief helper flattens the result to UTF-8 records, so that whole vectors can
 * be compared and printed, while the conditions table checks mainly whether the tail moved at all.
 * Times are in milliseconds.
 */
#include "asr/dangling_tails.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asr/asr_test_util.h"

namespace qvn::asr {
namespace {

using test::utt;
using test::word;

// Times are compared exactly, so expected cuts should come out as whole numbers. Word times are
// not kept, so a change to them goes unseen here.
struct Brief {
  std::string text;
  double start;
  double end;
  std::vector<std::string> words;
  bool operator==(const Brief&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Brief's namespace. It
// prints only the number of words; two records that differ in word text alone look the same.
void PrintTo(const Brief& b, std::ostream* os) {
  *os << "{" << b.text << " " << b.start << "-" << b.end << " words:" << b.words.size() << "}";
}

std::vector<Brief> brief(const std::vector<EngineUtterance>& us) {
  std::vector<Brief> out;
  for (const auto& u : us) {
    Brief b{text::to_utf8(u.text), u.start_time, u.end_time, {}};
    for (const auto& w : u.words) b.words.push_back(text::to_utf8(w.text));
    out.push_back(b);
  }
  return out;
}

// The tail starts at index 4, after the comma. Its first word starts at 1000, which becomes the
// receiver's start, and the last word before it ends at 900, which becomes the giver's end. The
// space comes from the M that follows.
TEST(ReattachDanglingTails, MovesTailWithItsWords) {
  std::vector<EngineUtterance> in = {
      utt("先下载，像这个", 0, 1600, "1", {word("先下载", 0, 900), word("像", 1000, 1200), word("这个", 1200, 1600)}),
      utt("ModelScope它是支持的", 2000, 4000, "1", {word("ModelScope", 2000, 2600)}),
  };
  auto out = _reattach_dangling_tails(in);
  std::vector<Brief> want = {
      {"先下载，", 0, 900, {"先下载"}},
      {"像这个 ModelScope它是支持的", 1000, 4000, {"像", "这个", "ModelScope"}},
  };
  EXPECT_EQ(brief(out), want);
  EXPECT_EQ(text::to_utf8(in[0].text), "先下载，像这个");  // the input is untouched
}

// The giver has 7 characters and its tail starts at 3, so the cut is 1000 + 7000 * 3 / 7 = 4000.
// No space is added, as neither character at the join is ASCII.
TEST(ReattachDanglingTails, ProportionalCutWithoutWords) {
  auto out = _reattach_dangling_tails({utt("今天，我们来看", 1000, 8000), utt("这个模型", 8500, 9500)});
  std::vector<Brief> want = {{"今天，", 1000, 4000, {}}, {"我们来看这个模型", 4000, 9500, {}}};
  EXPECT_EQ(brief(out), want);
}

// Without a mark the tail starts at 0 and is the whole text, so the giver is left blank and is
// erased.
TEST(ReattachDanglingTails, WholeShortUtteranceMovesAndDisappears) {
  auto out = _reattach_dangling_tails({utt("Okay", 0, 700), utt("let us start", 1000, 2000)});
  std::vector<Brief> want = {{"Okay let us start", 0, 2000, {}}};
  EXPECT_EQ(brief(out), want);
}

TEST(ReattachDanglingTails, ConditionsTable) {
  struct Case {
    std::string name;
    EngineUtterance u;
    EngineUtterance v;
    bool moves;
  };
  const std::string tail12 = "一二三四五六七八九十一二";
  // Limits are tested on the edge and just past it: 2.0 s against 2.001 s, 0.2 s of overlap
  // against 0.21 s, 12 characters against 13. The label "1" and the number 1 are different
  // speakers, while two utterances without a label count as the same.
  const std::vector<Case> cases = {
      {"pause of exactly 2.0 s", utt("你好", 0, 1000), utt("世界", 3000, 4000), true},
      {"pause just over 2.0 s", utt("你好", 0, 1000), utt("世界", 3001, 4000), false},
      {"overlap of exactly 0.2 s", utt("你好", 0, 1200), utt("世界", 1000, 2000), true},
      {"overlap just over 0.2 s", utt("你好", 0, 1200), utt("世界", 990, 2000), false},
      {"ends with 。", utt("你好。", 0, 1000), utt("世界", 1100, 2000), false},
      {"ends with ，", utt("你好，", 0, 1000), utt("世界", 1100, 2000), false},
      {"ends with !", utt("你好!", 0, 1000), utt("世界", 1100, 2000), false},
      {"ends with :", utt("你好:", 0, 1000), utt("世界", 1100, 2000), false},
      {"ends with ASCII full stop", utt("你好.", 0, 1000), utt("世界", 1100, 2000), true},
      {"tail of 12", utt("前，" + tail12, 0, 1000), utt("世界", 1100, 2000), true},
      {"tail of 13", utt("前，" + tail12 + "三", 0, 1000), utt("世界", 1100, 2000), false},
      {"different labels", utt("你好", 0, 1000, "1"), utt("世界", 1100, 2000, "2"), false},
      {"text label and number", utt("你好", 0, 1000, "1"), utt("世界", 1100, 2000, 1), false},
      {"label and none", utt("你好", 0, 1000, "1"), utt("世界", 1100, 2000), false},
      {"tail not in the words", utt("你好", 0, 1000, nullptr, {word("别", 0, 500)}),
       utt("世界", 1100, 2000), false},
      {"trailing white space ignored", utt("你好  ", 0, 1000), utt("世界", 1100, 2000), true},
  };
  for (const auto& c : cases) {
    auto out = _reattach_dangling_tails({c.u, c.v});
    // A move shows in one of two ways: the giver vanishes when its whole text was the tail, or it
    // stays with a shorter text when a mark came before the tail.
    EXPECT_EQ(out.size() == 1 || text::to_utf8(out[0].text) != text::to_utf8(c.u.text), c.moves) << c.name;
    if (c.moves) {
      EXPECT_TRUE(text::to_utf8(out.back().text).ends_with("世界")) << c.name;
    }
  }
}

// The space after the comma belongs to neither side: tail_start steps over it and the kept text is
// stripped on the right. In the second case the tail ends in a Han character, and the w of the
// receiver alone brings in the space.
TEST(ReattachDanglingTails, LeadingSpacesLeaveTheTailAndJoinerFollowsAsciiEdges) {
  auto out = _reattach_dangling_tails({utt("你好， abc", 0, 1000), utt("世界", 1100, 2000)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(text::to_utf8(out[0].text), "你好，");
  EXPECT_EQ(text::to_utf8(out[1].text), "abc 世界");
  out = _reattach_dangling_tails({utt("你好，再见", 0, 1000), utt("world", 1100, 2000)});
  EXPECT_EQ(text::to_utf8(out[1].text), "再见 world");
}

TEST(ReattachDanglingTails, MovesChainAndEmptyUtterancesBlockAndVanish) {
  // The second utterance receives "甲" and then gives away "甲乙" in turn.
  auto out = _reattach_dangling_tails({utt("甲", 0, 500), utt("乙", 600, 900), utt("丙。", 1000, 1500)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(text::to_utf8(out[0].text), "甲乙丙。");
  EXPECT_EQ(out[0].start_time, 0);

  // The empty utterance takes part in both pairs and stops each of them, so the first text does
  // not reach the third although only 0.1 s lies between them.
  out = _reattach_dangling_tails({utt("甲", 0, 500), utt("", 550, 580), utt("乙", 600, 900)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(text::to_utf8(out[0].text), "甲");
  EXPECT_EQ(text::to_utf8(out[1].text), "乙");
}

TEST(ReattachDanglingTails, NoLastKeptWordKeepsGiverEnd) {
  // The whole text is the tail: the giver keeps its end and loses all words.
  auto out = _reattach_dangling_tails(
      {utt("你好", 0, 1000, nullptr, {word("你好", 100, 900)}), utt("世界", 1500, 2000, nullptr, {word("世界", 1500, 2000)})});
  // The receiver starts at 100, the start of the moved word, not at 0, where the giver started.
  std::vector<Brief> want = {{"你好世界", 100, 2000, {"你好", "世界"}}};
  EXPECT_EQ(brief(out), want);
}

}  // namespace
}  // namespace qvn::asr
