#include "tts/speaker_references.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sound_file.h"
#include "testing/console_capture.h"
#include "testing/temp_dir.h"
#include "tts/task_fields.h"
#include "tts/tts_test_util.h"

namespace qvn::tts {
namespace {

namespace fs = std::filesystem;
using json::Json;

Json cue(Json speaker, double start, double duration) {
  return Json{{"speaker", std::move(speaker)}, {"start", start}, {"duration", duration}};
}

class SpeakerReferenceBuilding : public ::testing::Test {
 protected:
  std::string source = test::source_audio().string();
  testing::TempDir dir;
  testing::ConsoleCapture console;
};

TEST_F(SpeakerReferenceBuilding, PicksTheLongestRealSpeechUpToTheLimitsAndJoinsIt) {
  Json tasks = Json::array();
  // a: 15 s alone reaches the 12 s target; b: 8 + 8; c: the first 20 s of 25;
  // d: 4.995 s passes the 5 s minimum by its tolerance; e: 4.98 s does not;
  // f: nothing longer than 0.25 s.
  for (double d : {5.0, 15.0, 10.0}) tasks.push_back(cue("a", 1.0, d));
  for (double d : {8.0, 8.0, 8.0}) tasks.push_back(cue("b", 2.0, d));
  for (double d : {3.0, 25.0}) tasks.push_back(cue("c", 0.5, d));
  for (double d : {4.0, 0.995}) tasks.push_back(cue("d", 3.0, d));
  for (double d : {4.0, 0.98}) tasks.push_back(cue("e", 3.0, d));
  for (double d : {0.25, 0.1}) tasks.push_back(cue("f", 3.0, d));
  // A duration of 0 with an end is skipped: the end counts only without a duration.
  tasks.push_back(Json{{"speaker", "f"}, {"start", 1.0}, {"duration", 0}, {"end", 9.0}});

  const fs::path base = dir / "it's voices";  // the join list must quote the apostrophe
  // Watch the folder to see the names of the part clips and lists, which do not stay.
  fs::create_directories(base);
  const int watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, base.c_str(), IN_CREATE), 0);
  const SpeakerReferences refs = prepare_speaker_references(tasks, source, base.string());
  std::vector<std::string> created;
  alignas(inotify_event) char events[1 << 16];
  for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
    for (char* at = events; at < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len) created.emplace_back(event->name);
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  // Every part clip draws its own random name part; each list is named after its reference.
  std::set<std::string> part_names;
  std::vector<std::string> lists;
  std::smatch m;
  for (const std::string& name : created) {
    if (std::regex_match(name, m, std::regex("vcref_part_([0-9a-f]{6})_([0-9])\\.wav"))) part_names.insert(m[1]);
    if (name.ends_with(".txt")) lists.push_back(name);
  }
  EXPECT_EQ(part_names.size(), 6u) << ::testing::PrintToString(created);  // a 1, b 2, c 1, d 2
  ASSERT_EQ(lists.size(), 2u);  // b and d are joined

  ASSERT_EQ(refs.size(), 4u);
  const std::vector<std::pair<std::string, double>> expected = {{"a", 15.0}, {"b", 16.0}, {"c", 20.0}, {"d", 4.995}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(refs[i].speaker, Json(expected[i].first));
    EXPECT_EQ(fs::path(refs[i].path).parent_path(), base);
    EXPECT_TRUE(std::regex_match(fs::path(refs[i].path).filename().string(),
                                 std::regex("vcref_spk_" + expected[i].first + "_[0-9a-f]{6}\\.wav")))
        << refs[i].path;
    sound::Info info = sound::info(refs[i].path);
    EXPECT_EQ(info.samplerate, 24000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_NEAR(sound::duration_seconds(refs[i].path), expected[i].second, 0.002) << expected[i].first;
  }
  EXPECT_EQ(lists[0], fs::path(refs[1].path).filename().string() + ".txt");
  EXPECT_EQ(lists[1], fs::path(refs[3].path).filename().string() + ".txt");
  EXPECT_EQ(console.out(),
            "[VClone] speaker a: reference 15.0s from 1 segment(s)\n"
            "[VClone] speaker b: reference 16.0s from 2 segment(s)\n"
            "[VClone] speaker c: reference 20.0s from 1 segment(s)\n"
            "[VClone] speaker d: reference 5.0s from 2 segment(s)\n"
            "[VClone] speaker e: only 5.0s real speech; requires at least 5.0s, skipping provider request\n");
  // Only the references stay: no part clips, no join lists.
  EXPECT_EQ(test::files_starting(base, "vcref_part_").size(), 0u);
  EXPECT_EQ(test::files_starting(base, "vcref_spk_").size(), 4u);
  for (const auto& e : fs::directory_iterator(base)) EXPECT_EQ(e.path().extension(), ".wav") << e.path();
}

TEST_F(SpeakerReferenceBuilding, GroupsBySpeakerKeyAndKeepsEveryFileInTheFolder) {
  // Cues without a speaker count only when no cue has one.
  Json mixed = Json::array({cue("A", 1, 6), cue(nullptr, 1, 9), cue(" ", 1, 9), cue("../up/B", 2, 6), cue(0, 3, 6)});
  const SpeakerReferences refs = prepare_speaker_references(mixed, source, (dir / "refs").string());
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].speaker, Json("A"));
  EXPECT_EQ(refs[1].speaker, Json("../up/B"));
  EXPECT_EQ(refs[2].speaker, Json(0));
  for (const SpeakerReference& r : refs) EXPECT_EQ(fs::path(r.path).parent_path(), dir / "refs") << r.path;
  EXPECT_NE(console.out().find("[VClone] speaker ../up/B: reference 6.0s from 1 segment(s)\n"), std::string::npos);
  EXPECT_NE(console.out().find("[VClone] speaker 0: reference 6.0s"), std::string::npos);

  Json anonymous = Json::array({cue(nullptr, 1, 7), cue("", 2, 4), Json{{"start", 5}, {"end", 6.5}}});
  const SpeakerReferences one = prepare_speaker_references(anonymous, source, (dir / "anon").string());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].speaker.is_null());
  EXPECT_EQ(fs::path(one[0].path).filename().string().substr(0, 12), "vcref_spk_x_");
  EXPECT_NEAR(sound::duration_seconds(one[0].path), 12.5, 0.002);
}

TEST_F(SpeakerReferenceBuilding, ASpeakerWhoseClipCannotBeCutFallsBackAndTheOthersStillGetTheirs) {
  // The second span lies past the end of the 30 s source.
  Json tasks = Json::array({cue("A", 1, 8), cue("A", 40, 6), cue("B", 1, 12)});
  const SpeakerReferences refs = prepare_speaker_references(tasks, source, dir.path().string());
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].speaker, Json("B"));
  EXPECT_NE(console.out().find("[VClone] speaker A: reference merge failed, falling back to per-segment clips\n"),
            std::string::npos);
  EXPECT_EQ(test::files_starting(dir.path(), "vcref_part_").size(), 0u);

  // A rebuild asks for at least 10 s.
  console.clear();
  Json short_cues = Json::array({cue("C", 1, 5), cue("C", 8, 4.5)});
  EXPECT_TRUE(prepare_speaker_references(short_cues, source, dir.path().string(), {40, 40, 10, 10}).empty());
  EXPECT_EQ(console.out(),
            "[VClone] speaker C: only 9.5s real speech; requires at least 10.0s, skipping provider request\n");
}

TEST_F(SpeakerReferenceBuilding, EmptyInputMakesOnlyTheFolderAndBadCuesAreErrors) {
  const fs::path base = dir / "a" / "b";
  EXPECT_TRUE(prepare_speaker_references(Json::array(), source, base.string()).empty());
  EXPECT_TRUE(fs::is_directory(base));
  EXPECT_EQ(console.out(), "");

  // A cue that is not an object fails before the folder is made.
  const fs::path never = dir / "never";
  EXPECT_THROW(prepare_speaker_references(Json::array({cue("A", 1, 6), "cue"}), source, never.string()),
               std::invalid_argument);
  EXPECT_FALSE(fs::exists(never));
  // A bad length fails on its speaker's turn: the speakers before it are built.
  EXPECT_THROW(prepare_speaker_references(
                   Json::array({cue("A", 1, 6), Json{{"speaker", "B"}, {"start", 1}, {"duration", "5"}}}), source,
                   base.string()),
               std::invalid_argument);
  EXPECT_EQ(console.out(), "[VClone] speaker A: reference 6.0s from 1 segment(s)\n");
  EXPECT_EQ(test::files_starting(base, "vcref_spk_A_").size(), 1u);
  EXPECT_THROW(prepare_speaker_references(Json::array({Json{{"start", 1}, {"duration", "5"}}}), source, base.string()),
               std::invalid_argument);
  EXPECT_THROW(prepare_speaker_references(Json::array({Json{{"start", "x"}, {"duration", 5}}}), source, base.string()),
               std::invalid_argument);
}

}  // namespace
}  // namespace qvn::tts
