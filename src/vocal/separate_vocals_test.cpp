/*
 * Checks vocal separation from the cache key to the finished stem files, and beneath that the stem
 * writer and the resampler directly. The Separation fixture gives a test its own model store,
 * input folder and output folder, and captures the console, so the returned JSON, the log and the
 * files on disk can be compared with one another. The output folder is also the stems cache, so
 * runs within a test affect each other: a fresh separation needs new content or a damaged stem.
 * Sessions outlive a call as well, and that changes the log lines of later runs.
 */
#include "vocal/separate_vocals.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "base/crypto.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "vocal/onnx_session.h"
#include "vocal/separation_driver.h"
#include "vocal/stem_audio.h"
#include "vocal/vocal_test_util.h"
#include "vocal/whole_mix_reference.h"

namespace qvn::vocal {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::names_in;

std::vector<std::string> lines_of(const testing::ConsoleCapture& capture) { return text::splitlines(capture.out()); }

// The log lines of a run without its progress output.
std::vector<std::string> log_lines(const testing::ConsoleCapture& capture) {
  // Progress lines, partial events and the lines starting with "共" are dropped, so that what
  // remains can be compared as an exact list or by position.
  std::vector<std::string> out;
  for (const std::string& l : lines_of(capture)) {
    if (!l.starts_with("[PROGRESS] ") && !l.starts_with("[PARTIAL] ") && !l.starts_with("[VocalSep] 共 ")) {
      out.push_back(l);
    }
  }
  return out;
}

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves this helper but not the
// calling test, which goes on without the output file. FFmpeg picks the output format from the
// extension of the target.
void convert(const fs::path& from, const fs::path& to) {
  proc::Result r = proc::run({"ffmpeg", "-v", "error", "-y", "-i", from.string(), to.string()});
  ASSERT_TRUE(r.ok()) << r.output;
}

// Runs separations in folders of the test's own. The members are built in order of declaration, so
// out_ must stay below dir_, whose path it extends.
class Separation : public ::testing::Test {
 protected:
  // The probe is shared by the whole process; without this reset a list set by one test would plan
  // the sessions of the next.
  void TearDown() override { set_provider_probe(nullptr); }

  Json separate(const fs::path& input, bool use_gpu = false, std::optional<std::string> model = std::nullopt) {
    // Clearing first means that the captured text belongs to the latest run alone, even when a
    // test separates several times.
    capture_.clear();
    return separate_vocals(input.string(), out_.string(), model, use_gpu);
  }
  fs::path wav(const std::string& name, double seconds = 1.0, int rate = 44100, int channels = 2) {
    // The frame count is cut to a whole number: 0.5 seconds at 44100 Hz gives 22050 frames.
    return test::write_sound(dir_ / name, rate, channels, static_cast<std::size_t>(seconds * rate),
                             test::two_sines(rate));
  }

  test::StandinStore store_;
  testing::TempDir dir_;
  fs::path out_ = dir_ / "out";
  testing::ConsoleCapture capture_;
};

TEST(CacheKey, SizeAndFirstMebibyte) {
  testing::TempDir dir;
  EXPECT_EQ(_get_cache_key(dir.write("abc", "abc").string()), "2f4fe09bb4f6bb9ad8ee6e7579e8f5e1");
  // An empty file has no bytes to add, so the hash covers just its size, "0".
  EXPECT_EQ(_get_cache_key(dir.write("empty", "").string()), crypto::md5_hex("0"));
  const std::string head(1048576, 'x');
  const std::string a = _get_cache_key(dir.write("a", head + "tail-1").string());
  // The tail adds 6 bytes to the 1048576 of the head, hence 1048582. "tail-2" has the same length
  // and so the same key, while "tail-10" makes the size 1048583 and changes it.
  EXPECT_EQ(a, crypto::md5_hex("1048582" + head));
  EXPECT_EQ(_get_cache_key(dir.write("b", head + "tail-2").string()), a);  // only the size and head count
  EXPECT_NE(_get_cache_key(dir.write("c", head + "tail-10").string()), a);
  const std::string missing = (dir / "missing.wav").string();
  // The inner handler checks the message and throws again, so that EXPECT_THROW still sees the
  // exception; a call that throws nothing fails here too.
  EXPECT_THROW(
      {
        try {
          _get_cache_key(missing);
        } catch (const std::exception& e) {
          EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + missing + "'");
          throw;
        }
      },
      std::exception);
  try {
    _get_cache_key(dir.path().string());
    ADD_FAILURE() << "a folder has no key";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 21] Is a directory: '" + dir.path().string() + "'");
  }
  // The cache folder is made first, and fails in the system's own words.
  const std::string file = dir.write("file", "x").string();
  try {
    // The same regular file serves as input and as output folder. It is readable, so its key could
    // be computed, and the error can come only from making the folder.
    separate_vocals(file, file);
    ADD_FAILURE() << "a file is no cache folder";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 17] File exists: '" + file + "'");
  }
}

TEST_F(Separation, SeparatesOnceAndServesTheSameContentFromTheCache) {
  const fs::path input = wav("mix.wav");
  const std::string key = _get_cache_key(input.string());
  const std::string vocals = (out_ / (key + "_vocals.wav")).string();
  const std::string instrumental = (out_ / (key + "_instrumental.wav")).string();

  Json r = separate(input);
  std::vector<std::string> keys;
  // The keys are collected in iteration order, so the comparison fixes their order as well as
  // their names.
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"vocals", "instrumental", "duration_sec", "device", "elapsed_sec"}));
  EXPECT_EQ(r["vocals"], vocals);
  EXPECT_EQ(r["instrumental"], instrumental);
  // Comparing the dumped text tells the floating-point 1.0 from the integer 1, which a comparison
  // of values would let pass.
  EXPECT_EQ(json::dumps(r["duration_sec"]), "1.0");
  EXPECT_EQ(r["device"], "CPU");
  // The elapsed time differs from run to run, so it is taken from the result and formatted into
  // the expected line; this also ties the log to the returned value.
  const double elapsed = r["elapsed_sec"].get<double>();
  std::vector<std::string> want = {
      "[VocalSep] 开始人声分离: " + input.string(),
      "[VocalSep] 模型: vocal_standin.onnx",
      "[VocalSep] 用户选择 CPU 模式，跳过 GPU 检测",
      "[VocalSep] 实际激活的 EP: ['CPUExecutionProvider']",
      "[VocalSep] 模型就绪，开始批量推理...",
      "[VocalSep] 分离完成:",
      "  人声: " + vocals,
      "  伴奏: " + instrumental,
      "  时长: 1.0s",
      "  耗时: " + num::repr(elapsed) + "s (CPU)",
  };
  EXPECT_EQ(log_lines(capture_), want);
  std::vector<Json> events = capture_.partial_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(json::dumps(events[0]), "{\"stage\": \"transfer\", \"transfer_stage\": \"vocal_separation\", "
                                    "\"message\": \"正在分离人声\", \"state\": \"processing\"}");
  // This looks at the unfiltered lines: no progress output may follow the summary.
  EXPECT_TRUE(lines_of(capture_).back().starts_with("  耗时: "));

  // Both stems: 16-bit stereo at 44.1 kHz, as long as the mix, and adding up
  // to it (instrumental = mix - 1.035 x vocals).
  test::Sound mix = test::read_sound(input), v = test::read_sound(vocals), in = test::read_sound(instrumental);
  for (const test::Sound* s : {&v, &in}) {
    EXPECT_EQ(s->info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(s->info.samplerate, 44100);
    EXPECT_EQ(s->info.channels, 2);
    EXPECT_EQ(s->info.frames, 44100);
  }
  double worst = 0, vocal_energy = 0;
  for (std::size_t i = 0; i < mix.samples.size(); ++i) {
    // The stems are rounded to 16 bits separately, so they add up to the mix only within a few
    // steps of 1/32768.
    worst = std::max(worst, std::fabs(mix.samples[i] - in.samples[i] - 1.035 * v.samples[i]));
    // A sine of amplitude 0.2 has a mean square of 0.2 x 0.2 / 2 = 0.02, the value expected below
    // once the sum is divided by the number of samples.
    vocal_energy += v.samples[i] * v.samples[i];
  }
  EXPECT_LT(worst, 3.0 / 32768);
  // The stand-in passes what is above 1 kHz: the 0.2 sine at 3 kHz.
  EXPECT_NEAR(vocal_energy / static_cast<double>(v.samples.size()), 0.02, 0.002);
  EXPECT_EQ(names_in(out_), (std::vector<std::string>{key + "_instrumental.wav", key + "_vocals.wav"}));

  // The same bytes elsewhere, asking for a model nobody knows: the stems.
  testing::TempDir elsewhere;
  fs::copy_file(input, elsewhere / "other name.wav");
  // A hit is served before the model name is checked and before a provider is chosen, so neither
  // the unknown name nor the GPU request matters.
  Json hit = separate(elsewhere / "other name.wav", true, "unknown.onnx");
  // The whole output is compared, without filtering: a hit prints this one line and no progress.
  EXPECT_EQ(capture_.out(), "[VocalSep] 命中缓存，跳过分离: " + key + "\n");
  EXPECT_EQ(hit["vocals"], vocals);
  EXPECT_EQ(hit["instrumental"], instrumental);
  EXPECT_EQ(json::dumps(hit["duration_sec"]), "1.0");
  EXPECT_EQ(hit["device"], "CACHE");

  // A vocal stem whose header cannot be read still counts; its length is 0.
  std::string saved = testing::read_file(vocals);
  { std::ofstream(vocals, std::ios::binary) << "not a wav file"; }
  // The damaged stem is not empty, so this is still a hit. The unknown length comes back as the
  // integer 0, not 0.0.
  EXPECT_EQ(json::dumps(separate(input)["duration_sec"]), "0");

  // A missing or empty stem is a miss: the whole separation runs again, on
  // the session made above.
  for (const std::string& broken : {vocals, instrumental}) {
    SCOPED_TRACE(broken);
    { std::ofstream(vocals, std::ios::binary) << saved; }
    // One round empties the vocal stem and the other removes the instrumental one, which covers
    // both kinds of miss. The vocal stem is restored first, because the check above left it
    // unreadable and the first round left it rewritten.
    if (broken == vocals) {
      std::ofstream(broken, std::ios::trunc).close();
    } else {
      fs::remove(broken);
    }
    Json again = separate(input);
    EXPECT_EQ(again["device"], "CPU");
    // The lines at 0 and 1 announce the input and the model; the line at 2 tells how the session
    // was obtained.
    EXPECT_EQ(log_lines(capture_)[2], "[VocalSep] 复用已缓存 session (EP: ['CPUExecutionProvider'])");
    // Repeating the separation gives the same bytes, so a rebuilt stem can replace a lost one
    // unnoticed.
    EXPECT_EQ(testing::read_file(vocals), saved);
    // Both stems have the same format and number of frames, so their files are equally long.
    EXPECT_EQ(fs::file_size(instrumental), fs::file_size(vocals));
  }
}

TEST_F(Separation, ProvidersDecideTheLinesTheMessageAndTheDevice) {
  const std::string long_message = "GPU 未启用，正在使用 CPU 分离人声，长视频耗时较长；可停止后调整设置";
  // One choice of device with the providers on offer, and the session lines and user message that
  // should follow from it.
  struct Case {
    const char* name;
    bool use_gpu;
    std::vector<std::string> offered;  // empty: what this machine's runtime offers
    std::vector<std::string> session_lines;
    std::string message;
  };
  const std::string active = "[VocalSep] 实际激活的 EP: ['CPUExecutionProvider']";
  // The second case takes the real provider list and so expects a runtime without Core ML. The
  // third offers Core ML through the probe, yet the session ends up with the CPU provider alone,
  // which must bring the fallback warning.
  const Case cases[] = {
      {"cpu chosen", false, {}, {"[VocalSep] 用户选择 CPU 模式，跳过 GPU 检测", active}, "正在分离人声"},
      {"no core ml", true, {}, {"[VocalSep] CoreML 不可用，使用 CPU", active}, long_message},
      {"core ml falls back",
       true,
       {COREML_PROVIDER, CPU_PROVIDER},
       {active, "[VocalSep] ⚠️ 警告：请求 CUDA 但 onnxruntime 静默回退到 CPU！"},
       long_message},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A store of its own: a new model path, so a new session.
    test::StandinStore store;
    std::vector<std::string> offered = c.offered;
    // An empty list becomes an empty function, not a function returning an empty list: the former
    // asks ONNX Runtime, the latter would claim that no provider exists.
    set_provider_probe(offered.empty() ? ProviderProbe{} : [offered] { return offered; });
    // The first round creates the session and the second must find it again, which shows in the
    // session lines.
    for (int round = 0; round < 2; ++round) {
      // The output folder is shared by all cases, so equal content would be a cache hit. Lengths
      // from 0.20 to 0.25 seconds keep the six inputs apart.
      const fs::path input = wav("in" + std::to_string(n) + ".wav", 0.2 + 0.01 * n);  // new content each time
      ++n;
      Json r = separate(input, c.use_gpu);
      EXPECT_EQ(r["device"], "CPU");
      std::vector<std::string> lines = log_lines(capture_);
      // Cuts off the two opening lines and the six closing ones (model ready, done, two paths,
      // duration, elapsed time). A run that gains or loses a line at either end needs these
      // numbers changed.
      std::vector<std::string> session(lines.begin() + 2, lines.end() - 6);
      if (round == 0) {
        EXPECT_EQ(session, c.session_lines);
      } else {
        EXPECT_EQ(session, (std::vector<std::string>{"[VocalSep] 复用已缓存 session (EP: ['CPUExecutionProvider'])"}));
      }
      // The message depends on the outcome for the device, so it is the same whether the session
      // is new or reused.
      EXPECT_EQ(capture_.partial_events().at(0)["message"], c.message);
      EXPECT_EQ(lines.back().substr(lines.back().size() - 5), "(CPU)");
    }
  }
}

TEST_F(Separation, ReadsWhatLibsndfileReadsAndConvertsTheRest) {
  // Temporary files go to a folder of the test's own, so that leftovers can be seen at the end of
  // a case.
  testing::ScopedEnv tmp("TMPDIR", (dir_ / "tmp").string());
  fs::create_directories(dir_ / "tmp");
  const fs::path base = wav("base.wav", 0.5);
  struct Case {
    std::string name;
    std::string convert_line;  // empty: read directly
  };
  // An upper-case suffix still counts as WAV. The file without an extension is written by the same
  // call as upper.WAV and is converted all the same: the suffix decides, not the content.
  const Case cases[] = {
      {"upper.WAV", ""},
      {"song.flac", ""},
      {"song.m4a", "[VocalSep] 转换 .m4a → WAV ..."},
      {"no_extension", "[VocalSep] 转换  → WAV ..."},
      {"歌曲.mp3", "[VocalSep] 转换 .mp3 → WAV ..."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = dir_ / c.name;
    if (c.name == "no_extension" || c.name == "upper.WAV") {
      // The frame count grows with each use, 22051 and then 22052, so the two files get different
      // keys and neither is served from the other's stems.
      test::write_sound(input, 44100, 2, 22050 + ++n, test::two_sines(44100));
    } else if (c.name.ends_with(".flac")) {
      test::write_sound(input, 44100, 2, 22050, test::two_sines(44100), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    } else {
      convert(base, input);
    }
    const std::string key = _get_cache_key(input.string());
    Json r = separate(input);
    std::vector<std::string> lines = log_lines(capture_);
    const bool converted = std::find(lines.begin(), lines.end(), c.convert_line) != lines.end();
    EXPECT_EQ(converted, !c.convert_line.empty());
    const fs::path copy = out_ / converted_copy_name(key);
    // The converted copy is kept beside the stems under the key, and must not appear for a file
    // that was read directly.
    EXPECT_EQ(fs::exists(copy), !c.convert_line.empty());
    EXPECT_EQ(test::read_sound(r["vocals"].get<std::string>()).info.samplerate, 44100);
    if (c.convert_line.empty()) continue;
    // The copy stays and serves the next miss of the same content.
    fs::remove(r["vocals"].get<std::string>());
    // With the vocal stem gone this is a miss and separates again, but the conversion line must be
    // absent because the kept copy is used.
    separate(input);
    lines = log_lines(capture_);
    EXPECT_EQ(std::find(lines.begin(), lines.end(), c.convert_line), lines.end());
    EXPECT_EQ(names_in(dir_ / "tmp"), std::vector<std::string>{}) << "a temporary copy is left";
  }
}

TEST_F(Separation, ConvertedCopyFollowsTheContentNotTheName) {
  // Two different files with one name: each gets its own copy and stems.
  testing::TempDir a, b;
  convert(wav("one.wav", 0.5), a / "take.m4a");
  convert(wav("two.wav", 1.5), b / "take.m4a");
  Json first = separate(a / "take.m4a");
  Json second = separate(b / "take.m4a");
  // Had the copy been named after the file, the second run could have picked up the first one's
  // audio; the lengths checked below would show it.
  EXPECT_NE(first["vocals"], second["vocals"]);
  // Lossy encoding may add a little padding, so the length is compared loosely.
  EXPECT_NEAR(first["duration_sec"].get<double>(), 0.5, 0.05);
  EXPECT_NEAR(second["duration_sec"].get<double>(), 1.5, 0.05);
}

// Covers the conversion to 44.1 kHz stereo and the inputs that must be refused: more than two
// channels, or no frames.
TEST_F(Separation, RatesAndChannels) {
  struct Case {
    std::string name;
    int rate, channels;
    std::size_t frames;
    std::size_t want_frames;  // 0: the separation fails
    std::string resample_line;
  };
  // The expected length is frames x 44100 / rate, cut to a whole number: 8001 frames at 32000 Hz
  // give 11026.4 and so 11026.
  const Case cases[] = {
      {"mono48k.wav", 48000, 1, 48000, 44100, "[VocalSep] 重采样: 48000 → 44100"},
      {"stereo22k.wav", 22050, 2, 11025, 22050, "[VocalSep] 重采样: 22050 → 44100"},
      {"odd.wav", 32000, 2, 8001, 11026, "[VocalSep] 重采样: 32000 → 44100"},
      {"three.wav", 44100, 3, 4410, 0, ""},
      {"empty.wav", 44100, 2, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = test::write_sound(dir_ / c.name, c.rate, c.channels, c.frames, test::two_sines(c.rate));
    if (c.want_frames == 0) {
      EXPECT_ANY_THROW(separate(input));
      // A failed run must leave no vocal stem, since a later run could take it for a cached
      // result.
      EXPECT_FALSE(fs::exists(out_ / (_get_cache_key(input.string()) + "_vocals.wav")));
      continue;
    }
    Json r = separate(input);
    std::vector<std::string> lines = log_lines(capture_);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.resample_line), lines.end());
    test::Sound v = test::read_sound(r["vocals"].get<std::string>());
    EXPECT_EQ(static_cast<std::size_t>(v.info.frames), c.want_frames);
    if (c.channels == 1) {
      // Samples are interleaved, so i and i + 1 are the left and right of one frame; a mono input
      // must give two equal channels.
      for (std::size_t i = 0; i < v.samples.size(); i += 2) ASSERT_EQ(v.samples[i], v.samples[i + 1]);
    }
  }
}

// The stem files are those the whole-mix computation gives for the same
// input, byte for byte: a 44.1 kHz file read twice in pieces, a mono FLAC
// file, and a 48 kHz file resampled in memory.
TEST_F(Separation, StemFilesEqualTheWholeMixComputation) {
  const test::Tone loud = [](int c, std::size_t i) {  // peaks above 0.9: scaled for the model
    const double t = static_cast<double>(i) / 44100;
    // The low tone is 200 Hz on the left and 290 Hz on the right, so swapped channels would show.
    // The amplitudes add up to 0.97 at most.
    return 0.55 * std::sin(2 * M_PI * (200 + 90 * c) * t) + 0.42 * std::sin(2 * M_PI * 3000 * t);
  };
  struct Case {
    std::string name;
    int rate, channels;
    std::size_t frames;
    test::Tone tone;
    int format;
  };
  const Case cases[] = {
      {"loud.wav", 44100, 2, 600000, loud, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      {"mono.flac", 44100, 1, 200000, test::two_sines(44100), SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {"high.wav", 48000, 2, 150000, test::two_sines(48000), SF_FORMAT_WAV | SF_FORMAT_FLOAT},
  };
  // The reference runs the same model file on the CPU, as separate() does by default, so that
  // differences can come only from the way the mix is cut and joined.
  OnnxVocalModel model(store_.model, false, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = test::write_sound(dir_ / c.name, c.rate, c.channels, c.frames, c.tone, c.format);
    Json r = separate(input);

    Mixture mix = read_mixture(input.string());
    // Both channels are resampled here, which works because the one case at another rate is
    // stereo. The right channel of a mono mixture is empty, and resample_fourier throws on empty
    // input.
    if (mix.sample_rate != STEM_RATE) {
      const std::size_t frames = resampled_frames(mix.frames(), mix.sample_rate);
      mix.left = resample_fourier(mix.left, frames);
      mix.right = resample_fourier(mix.right, frames);
    }
    // A mono mixture holds just its left channel, which stands for both sides.
    const Stems want = test::whole_mix_reference(mix.left, c.channels == 1 ? mix.left : mix.right, model, ModelParams{});
    write_stem((dir_ / "want_vocals.wav").string(), want.vocals);
    write_stem((dir_ / "want_instrumental.wav").string(), want.instrumental);
    EXPECT_EQ(testing::read_file(r["vocals"].get<std::string>()), testing::read_file(dir_ / "want_vocals.wav"));
    EXPECT_EQ(testing::read_file(r["instrumental"].get<std::string>()),
              testing::read_file(dir_ / "want_instrumental.wav"));
  }
  // Names with this prefix must not remain among the results once the runs are over.
  for (const std::string& name : names_in(out_)) EXPECT_FALSE(name.starts_with(".qvn-")) << name;
}

TEST_F(Separation, UnknownModelWithoutStems) {
  const fs::path input = wav("mix.wav", 0.2);
  try {
    separate(input, false, "other.onnx");
    ADD_FAILURE() << "an unknown model separates nothing";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "不支持的模型: other.onnx");
  }
  // The run announces the input and the model before the name is refused, and gets no further: no
  // session line follows.
  EXPECT_EQ(capture_.out(), "[VocalSep] 开始人声分离: " + input.string() + "\n[VocalSep] 模型: other.onnx\n");
}

TEST_F(Separation, FailedConversionLeavesNoCopyBehind) {
  // An FFmpeg that writes part of its output, then fails.
  testing::TempDir bin;
  fs::create_symlink(fs::path(QVN_BINARY_DIR) / "tools" / "fake_ffmpeg", bin / "ffmpeg");
  // The folder with the fake tool comes first in PATH and so wins over a real FFmpeg; the old PATH
  // is kept behind it.
  testing::ScopedEnv env({{"PATH", bin.path().string() + ":" + std::getenv("PATH")},
                          {"FAKE_FFMPEG_OUTPUT_BYTES", "5000"},
                          {"FAKE_FFMPEG_EXIT", "1"},
                          {"TMPDIR", (dir_ / "tmp").string()}});
  fs::create_directories(dir_ / "tmp");
  for (const std::string name : {"clip.m4a", "片段.m4a"}) {
    SCOPED_TRACE(name);
    // The bytes need not be audio, as the fake tool does the conversion. Including the name gives
    // the two files different keys.
    const fs::path input = dir_.write(name, "any bytes " + name);
    try {
      separate(input);
      ADD_FAILURE() << "the conversion failed";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "音频转换失败 (exit 1)");
    }
    // A half-written copy left under its key would be taken for a finished conversion by the next
    // run.
    EXPECT_TRUE(fs::is_empty(out_)) << ::testing::PrintToString(names_in(out_));
    EXPECT_EQ(names_in(dir_ / "tmp"), std::vector<std::string>{}) << "a temporary copy is left";
  }
}

TEST(StemFile, SamplesRoundToSixteenBitsAndClipAtFullScale) {
  testing::TempDir dir;
  // Full scale 1.0 is stored as 32767, so one step of the 16-bit range is 1/32767.
  const float lsb = 1.0f / 32767;
  struct Case {
    float sample;
    short stored;
  };
  // 0.6 of a step rounds to 1 and 0.4 to 0; -100.6 steps become -101, where cutting would give
  // -100. Values beyond full scale stop at 32767 or -32767, so -32768 does not occur.
  const Case cases[] = {{0.0f, 0},        {0.6f * lsb, 1},     {-0.6f * lsb, -1}, {0.4f * lsb, 0},
                        {100.4f * lsb, 100}, {-100.6f * lsb, -101}, {1.0f, 32767},  {-1.0f, -32767},
                        {1.00002f, 32767},   {-1.00002f, -32767},  {1.8f, 32767},   {-7.5f, -32767}};
  std::vector<float> interleaved;
  // The right channel carries the negated sample, so each value is tested with both signs.
  for (const Case& c : cases) interleaved.insert(interleaved.end(), {c.sample, -c.sample});
  const std::string path = (dir / "stem.wav").string();
  write_stem(path, interleaved);
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::vector<short> stored(interleaved.size());
  ASSERT_EQ(sf_readf_short(f, stored.data(), info.frames), static_cast<sf_count_t>(std::size(cases)));
  sf_close(f);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(stored[2 * i], cases[i].stored) << cases[i].sample;
    EXPECT_EQ(stored[2 * i + 1], -cases[i].stored) << -cases[i].sample;
  }
}

TEST(Resample, BandLimitedSignalsComeOutAsIfSampledAtTheNewRate) {
  // Whole cycles of a tone below both Nyquist limits: the Fourier method is
  // exact for them.
  struct Case {
    std::size_t from, to;
    double cycles;
  };
  // The lengths cover cutting and padding with an even or odd shorter length, since the shared
  // Nyquist bin exists only when that length is even.
  const Case cases[] = {{48000, 44100, 1000}, {4800, 4410, 37}, {441, 882, 20}, {1001, 500, 3}, {500, 1001, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::pair(c.from, c.to)));
    // The same tone can be sampled at either length: i / n runs over the same span of time. The
    // phase of 0.3 keeps sine and cosine parts both in play.
    auto tone = [&](std::size_t n, std::size_t i) {
      return static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * c.cycles * static_cast<double>(i) / n + 0.3));
    };
    std::vector<float> x(c.from);
    for (std::size_t i = 0; i < c.from; ++i) x[i] = tone(c.from, i);
    std::vector<float> y = resample_fourier(x, c.to);
    ASSERT_EQ(y.size(), c.to);
    for (std::size_t i = 0; i < c.to; ++i) ASSERT_NEAR(y[i], tone(c.to, i), 2e-5) << i;
  }
  EXPECT_EQ(resampled_frames(480000, 48000), 441000u);
  // 1 x 44100 / 96000 is 0.46, cut to 0: a very short input can resample to nothing.
  EXPECT_EQ(resampled_frames(1, 96000), 0u);
  EXPECT_EQ(resampled_frames(8001, 32000), 11026u);
}

}  // namespace
}  // namespace qvn::vocal
