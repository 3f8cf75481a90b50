#include "render/cue_audio.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/output_file.h"
#include "base/process.h"
#include "testing/media.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qvn::render {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::names_in;

const std::string fake_ffmpeg = std::string(QVN_BINARY_DIR) + "/tools/fake_ffmpeg";

// Constant-level clips, so every stretch of the mix has a known value.
const fs::path& level_quarter_2s_wav() {
  // One aevalsrc expression gives a mono clip, so the mixing test also covers the step to stereo.
  // The static asks for the clip once per process.
  static const fs::path p = testing::cached_media(
      "level25-2s.wav", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "aevalsrc=0.25:s=44100:d=2",
                         "-c:a", "pcm_s16le", "-f", "wav", "{out}"});
  return p;
}
const fs::path& level_half_1s_flac() {
  static const fs::path p = testing::cached_media(
      "level50-1s.flac", {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "aevalsrc=0.5|0.5:s=44100:d=1", "-c:a", "flac", "-f", "flac", "{out}"});
  return p;
}

std::string replaced(std::string text, const std::string& key, const std::string& value) {
  // The search restarts from the front after each replacement, so value must not contain key or
  // the loop would never end.
  for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

std::string message_of(const Json& items, const std::string& output, const CombineTools& tools = {}) {
  try {
    // Success gives an empty string; the returned duration is dropped.
    combine_cue_audio(items, output, tools);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(CueAudio, DelaysRoundHalfToEvenAndTheGraphMixesAtFullLevel) {
  // Exact halves go to the even neighbour: 2.5 ms gives 2, 3.5 gives 4, 0.5 gives 0 and 1.5 gives
  // 2.
  const std::pair<double, std::int64_t> delays[] = {{0.0025, 2},   {0.0035, 4}, {1.5, 1500},         {0, 0},
                                                    {-0.0, 0},     {0.0005, 0}, {604800, 604800000}, {0.0015, 2},
                                                    {2.0005, 2001}};  // 2000.5000000000002: the product rounds, not the text
  for (const auto& [offset, ms] : delays) EXPECT_EQ(cue_delay_ms(offset), ms) << offset;
  // normalize=0 makes amix add its inputs instead of scaling them down by their number, and
  // duration=longest runs the mix until the last clip ends. Offsets are seconds while adelay takes
  // milliseconds, so 1.5 becomes 1500.
  EXPECT_EQ(cue_audio_filter_graph({0.0, 1.5}),
            "[0:a]aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo,adelay=0:all=1[cue_audio_0];"
            "[1:a]aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo,adelay=1500:all=1[cue_audio_1];"
            "[cue_audio_0][cue_audio_1]amix=inputs=2:duration=longest:dropout_transition=0:normalize=0[combined]");
}

TEST(CueAudio, ValidationRefusesBadDocumentsBeforeWritingAnything) {
  testing::TempDir dir;
  for (const char* name : {"a.wav", "B.Mp3", "c.FLAC", "d.m4a", "e.aac", "f.ogg", "x.txt", ".wav", "out.wav"}) {
    dir.write(name, "not really audio");
  }
  fs::create_directory(dir / "folder.wav");
  // A second name for the output, to show that inputs are compared by the file they lead to, not
  // by path text.
  fs::create_symlink(dir / "out.wav", dir / "link.wav");
  const std::string d = dir.path().string();
  // Accepted documents reach FFmpeg, which this stand-in fails.
  testing::ScopedEnv env("FAKE_FFMPEG_STDERR", "stand-in\n");
  // This status and the text above make up the message in passed, so a row expecting it shows that
  // validation let the request through.
  env.set("FAKE_FFMPEG_EXIT", "3");
  CombineTools tools;
  tools.ffmpeg = fake_ffmpeg;
  const std::string passed = "本地配音合并失败 (FFmpeg 3): stand-in";
  std::string many = "[";
  for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + R"({"path": "{d}/a.wav", "offset": 0})";
  many += "]";
  struct Case {
    std::string items;
    std::string output;
    std::string expected;
  };
  // Rows with two faults pin the order of the checks: item count, output name, then each item in
  // turn, and only after them the overwrite and size checks. The size limit follows from 44100
  // frames of 4 bytes a second: an offset of 24000 s needs about 4.23 GB and passes, while 604800
  // s is a valid offset but far too long for a WAV file.
  const Case cases[] = {
      {"[]", "{d}/new/c.wav", "配音合并清单必须包含 1 到 64 个音频片段"},
      {many, "{d}/new/c.wav", "配音合并清单必须包含 1 到 64 个音频片段"},
      {R"({"path": "{d}/a.wav", "offset": 0})", "{d}/new/c.wav", "配音合并清单必须包含 1 到 64 个音频片段"},
      {R"([{"bad": 1}])", "{d}/new/c.mp3", "配音合并输出必须是 WAV 文件"},
      {R"([{"bad": 1}])", "", "配音合并输出必须是 WAV 文件"},
      {R"([{"path": "{d}/a.wav", "offset": 0}])", "{d}/new/C.WAV", passed},
      {R"([{"path": "{d}/a.wav", "offset": 0}, {"path": "{d}/a.wav", "offset": 0, "x": 1}])", "{d}/new/c.wav",
       "第 2 个配音片段格式无效"},
      {R"([{"path": "{d}/a.wav"}])", "{d}/new/c.wav", "第 1 个配音片段格式无效"},
      {R"([["{d}/a.wav", 0]])", "{d}/new/c.wav", "第 1 个配音片段格式无效"},
      {R"([{"path": "{d}/a.wav", "offset": 1, "offset": 2}])", "{d}/new/c.wav", passed},  // the last one counts
      {R"([{"path": "{d}/B.Mp3", "offset": 0}, {"path": "{d}/c.FLAC", "offset": 604799.5},
           {"path": "{d}/d.m4a", "offset": -0.0}, {"path": "{d}/e.aac", "offset": 2},
           {"path": "{d}/f.ogg", "offset": 1e-9}])",
       "{d}/new/c.wav", "配音合并结果超出 WAV 文件的 4 GiB 上限（约 6.7 小时），请减小偏移或缩短音频"},
      {R"([{"path": "{d}/B.Mp3", "offset": 0}, {"path": "{d}/d.m4a", "offset": 24000}])", "{d}/new/c.wav", passed},
      {R"([{"path": "{d}/a.wav", "offset": 604800}])", "{d}/new/c.wav",
       "配音合并结果超出 WAV 文件的 4 GiB 上限（约 6.7 小时），请减小偏移或缩短音频"},
      {R"([{"path": "{d}/a.wav", "offset": 604800}, {"path": 1}])", "{d}/new/c.wav", "第 2 个配音片段格式无效"},
      {R"([{"path": "{d}/a.wav", "offset": 604800.5}])", "{d}/new/c.wav", "第 1 个配音偏移无效"},
      {R"([{"path": "{d}/a.wav", "offset": -1}])", "{d}/new/c.wav", "第 1 个配音偏移无效"},
      {R"([{"path": "{d}/a.wav", "offset": true}])", "{d}/new/c.wav", "第 1 个配音偏移无效"},
      {R"([{"path": "{d}/a.wav", "offset": "1"}])", "{d}/new/c.wav", "第 1 个配音偏移无效"},
      {R"([{"path": "{d}/a.wav", "offset": null}])", "{d}/new/c.wav", "第 1 个配音偏移无效"},
      {R"([{"path": "{d}/a.wav", "offset": NaN}])", "{d}/new/c.wav", "第 1 个配音偏移无效"},
      {R"([{"path": "{d}/a.wav", "offset": -Infinity}])", "{d}/new/c.wav", "第 1 个配音偏移无效"},
      {R"([{"path": "{d}/a.wav", "offset": 1e400}])", "{d}/new/c.wav", "第 1 个配音偏移无效"},
      {R"([{"path": "{d}/x.txt", "offset": 0}])", "{d}/new/c.wav", "第 1 个配音音频不可用"},
      {R"([{"path": "{d}/.wav", "offset": 0}])", "{d}/new/c.wav", "第 1 个配音音频不可用"},
      {R"([{"path": "{d}/folder.wav", "offset": 0}])", "{d}/new/c.wav", "第 1 个配音音频不可用"},
      {R"([{"path": "{d}/missing.wav", "offset": 0}])", "{d}/new/c.wav", "第 1 个配音音频不可用"},
      {R"([{"path": "", "offset": 0}])", "{d}/new/c.wav", "第 1 个配音音频不可用"},
      {R"([{"path": ["{d}/a.wav"], "offset": 0}])", "{d}/new/c.wav", "第 1 个配音音频不可用"},
      {R"([{"path": "{d}/a.wav\u0000x", "offset": 0}])", "{d}/new/c.wav", "第 1 个配音音频不可用"},
      {R"([{"path": "{d}/a.wav", "offset": -1}, {"x": 1}])", "{d}/new/c.wav", "第 1 个配音偏移无效"},
      {R"([{"path": "{d}/out.wav", "offset": 0}])", "{d}/out.wav", "配音合并输出不能覆盖输入音频"},
      {R"([{"path": "{d}/a.wav", "offset": 0}, {"path": "{d}/link.wav", "offset": 0}])", "{d}/./out.wav",
       "配音合并输出不能覆盖输入音频"},
      {R"([{"path": "{d}/out.wav", "offset": -1}])", "{d}/out.wav", "第 1 个配音偏移无效"},
  };
  for (const Case& c : cases) {
    // Parsing happens outside message_of, so the NaN, -Infinity and 1e400 rows need a parser that
    // accepts them and leaves the refusal to combine_cue_audio.
    const Json items = json::parse(replaced(c.items, "{d}", d));
    EXPECT_EQ(message_of(items, replaced(c.output, "{d}", d), tools), c.expected) << c.items;
    // Only a request that reached FFmpeg may have created the output folder.
    if (c.expected != passed) {
      EXPECT_FALSE(fs::exists(dir / "new")) << c.items;
    }
    fs::remove_all(dir / "new");
  }
  EXPECT_EQ(testing::read_file(dir / "out.wav"), "not really audio");
  // A folder that cannot be made gives the system's reason.
  const std::string no_folder =
      message_of(Json::array({Json{{"path", d + "/a.wav"}, {"offset", 0}}}), d + "/x.txt/c.wav", tools);
  // Only the path is looked for, as the rest of the wording comes from the system. x.txt is a
  // plain file and cannot hold a folder's entries.
  EXPECT_NE(no_folder.find(d + "/x.txt"), std::string::npos) << no_folder;
}

// Every 16-bit sample of a stereo 44.1 kHz WAV, with its frame count.
std::vector<short> read_stereo_wav(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  // An empty result makes the callers' size checks fail.
  if (!f) return {};
  EXPECT_EQ(info.samplerate, 44100);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::vector<short> samples(static_cast<std::size_t>(info.frames) * 2);
  sf_readf_short(f, samples.data(), info.frames);
  sf_close(f);
  return samples;
}

TEST(CueAudio, MixesClipsAtTheirOffsetsAndAddsWhereTheyOverlap) {
  testing::TempDir dir;
  const fs::path out = dir / "mix" / "c.wav";
  const Json items = Json::array({Json{{"path", level_quarter_2s_wav().string()}, {"offset", 0}},
                                  Json{{"path", level_half_1s_flac().string()}, {"offset", 1.5}}});
  // The second clip starts at 1.5 s and lasts 1 s, so the mix ends at 2.5 s, which is 110250
  // frames at 44.1 kHz.
  EXPECT_DOUBLE_EQ(combine_cue_audio(items, out.string()), 2.5);
  std::vector<short> s = read_stereo_wav(out);
  ASSERT_EQ(s.size(), 110250u * 2);
  auto at = [&](std::size_t frame, int channel) { return static_cast<int>(s[frame * 2 + channel]); };
  // The mono clip reaches both channels at -3 dB (FFmpeg's mono-to-stereo).
  const int quarter = 5793, half = 16384;
  // 0.25 of 32768 is 8192, and times 0.7071 that is 5793; 0.5 of 32768 is 16384. The frames
  // checked lie on both sides of each change: the second clip enters at 66150 and the first ends
  // at 88200.
  for (int ch = 0; ch < 2; ++ch) {
    EXPECT_NEAR(at(1000, ch), quarter, 2);
    EXPECT_NEAR(at(66149, ch), quarter, 2);
    EXPECT_NEAR(at(66150, ch), quarter + half, 2);  // 1.5 s exactly
    EXPECT_NEAR(at(88199, ch), quarter + half, 2);
    EXPECT_NEAR(at(88200, ch), half, 2);
    EXPECT_NEAR(at(110249, ch), half, 2);
  }
  struct stat st {};
  ::stat(out.c_str(), &st);
  // The output gets the mode of an ordinary new file, for example 0644 under umask 022.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~outfile::current_umask());
  EXPECT_EQ(names_in(dir / "mix"), std::vector<std::string>{"c.wav"});

  // One clip still goes through the mix; the old output is replaced.
  EXPECT_DOUBLE_EQ(combine_cue_audio(Json::array({Json{{"path", level_half_1s_flac().string()}, {"offset", 0.25}}}),
                                     out.string()),
                   1.25);
  // 0.25 s of silence and 1 s of sound make 55125 frames, fewer than before, so nothing of the
  // longer old file may remain.
  EXPECT_EQ(read_stereo_wav(out).size(), 55125u * 2);

  // An output link is kept; the file it names is written as WAV whatever its name.
  fs::create_symlink("store.bin", dir / "mix" / "link.wav");
  // store.bin does not exist yet, so the run must create it through the link, relative to the
  // link's folder.
  EXPECT_DOUBLE_EQ(combine_cue_audio(items, (dir / "mix" / "link.wav").string()), 2.5);
  EXPECT_TRUE(fs::is_symlink(dir / "mix" / "link.wav"));
  EXPECT_EQ(read_stereo_wav(dir / "mix" / "store.bin").size(), 110250u * 2);
}

TEST(CueAudio, FailuresLeaveTheOldOutputAndNoTemporary) {
  testing::TempDir dir;
  dir.write("a.wav", "x");
  const std::string out = dir.write("out/c.wav", "old").string();
  const Json items = Json::array({Json{{"path", (dir / "a.wav").string()}, {"offset", 0}}});
  const std::string probe_ok = testing::write_stand_in(dir / "bin", "probe-ok", "echo ' 2.5 '").string();
  std::string last8;
  for (int i = 23; i <= 30; ++i) last8 += (i > 23 ? "\n" : "") + ("error line " + std::to_string(i));
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string ffprobe_script;  // empty: the stand-in above
    // The failure message, except that 2.5 marks the one row that must succeed.
    std::string expected;
  };
  // An output of 44 bytes is refused like a missing one, while 45 bytes go on to the duration
  // probe. The upper bound comes from the RIFF size field, which leaves out the first 8 bytes:
  // 4294967295 + 8 = 4294967303 is accepted and one byte more is not.
  const Case cases[] = {
      {{{"FAKE_FFMPEG_STDERR_LINES", "30"}, {"FAKE_FFMPEG_EXIT", "1"}}, "", "本地配音合并失败 (FFmpeg 1): " + last8},
      {{{"FAKE_FFMPEG_SIGNAL", "9"}}, "", "本地配音合并失败 (FFmpeg -9): "},
      {{}, "", "本地配音合并没有生成有效 WAV 文件"},
      {{{"FAKE_FFMPEG_OUTPUT_BYTES", "44"}}, "", "本地配音合并没有生成有效 WAV 文件"},
      {{{"FAKE_FFMPEG_OUTPUT_BYTES", "4294967303"}}, "", "2.5"},
      {{{"FAKE_FFMPEG_OUTPUT_BYTES", "4294967304"}}, "",
       "配音合并结果超出 WAV 文件的 4 GiB 上限（约 6.7 小时），请减小偏移或缩短音频"},
      {{{"FAKE_FFMPEG_OUTPUT_BYTES", "45"}}, "echo 0", "无法读取合并后配音时长"},
      {{{"FAKE_FFMPEG_OUTPUT_BYTES", "45"}}, "echo -1", "无法读取合并后配音时长"},
      {{{"FAKE_FFMPEG_OUTPUT_BYTES", "45"}}, "echo inf", "无法读取合并后配音时长"},
      {{{"FAKE_FFMPEG_OUTPUT_BYTES", "45"}}, "echo N/A", "无法读取合并后配音时长"},
      {{{"FAKE_FFMPEG_OUTPUT_BYTES", "45"}}, "echo 2.5; exit 1", "无法读取合并后配音时长"},
      {{{"FAKE_FFMPEG_OUTPUT_BYTES", "45"}, {"FAKE_FFMPEG_SLEEP_MS", "5000"}}, "",
       "本地配音合并超时：FFmpeg 运行超过 0.2 秒，已停止"},
      {{{"FAKE_FFMPEG_OUTPUT_BYTES", "45"}}, "exec sleep 5", "读取合并后配音时长超时：FFprobe 运行超过 0.2 秒，已停止"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Made anew for each row, because the row without variables must not see those of an earlier
    // one.
    testing::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    CombineTools tools;
    tools.ffmpeg = fake_ffmpeg;
    tools.ffprobe = c.ffprobe_script.empty()
                        ? probe_ok
                        : testing::write_stand_in(dir / "bin", "probe" + std::to_string(n++), c.ffprobe_script).string();
    // Far below the 5 s sleeps, and shown as 0.2 in the timeout messages.
    tools.ffmpeg_limit = tools.ffprobe_limit = std::chrono::milliseconds(200);
    const std::string got = message_of(items, out, tools);
    if (c.expected == "2.5") {
      EXPECT_EQ(got, "");  // exactly as much as a WAV file holds
      EXPECT_EQ(fs::file_size(out), 4294967303u);
      // The next rows expect the old content again.
      dir.write("out/c.wav", "old");
    } else {
      EXPECT_EQ(got, c.expected);
      EXPECT_EQ(testing::read_file(out), "old");
    }
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"c.wav"}) << c.expected;
  }
}

}  // namespace
}  // namespace qvn::render
