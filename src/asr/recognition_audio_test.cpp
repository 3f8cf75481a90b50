/*
 * Tests both caches of recognition audio with real FFmpeg, with small shell scripts in its place,
 * and with a path where no program exists. The last shows that a call was answered from the cache,
 * as starting a conversion would throw. Each test works in its own temporary folder and checks the
 * returned path, the files left in the cache and, where they matter, the console events. Waiting
 * on a lock is tested against a separate process that holds it, with a fake clock where the call
 * is expected to time out.
 */
#include "asr/recognition_audio.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/paths.h"
#include "base/process.h"
#include "runtime/file_transfer.h"
#include "testing/console_capture.h"
#include "testing/lock_holder.h"
#include "testing/media.h"
#include "testing/temp_dir.h"

namespace qvn::asr {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

const std::string kNoFfmpeg = "/nonexistent/ffmpeg";  // proves that no conversion starts

// Flattens each progress event to stage|state|message, with |progress added only if the event has
// one, so that whole sequences can be compared as lists of strings.
std::vector<std::string> event_messages(const testing::ConsoleCapture& capture) {
  std::vector<std::string> out;
  for (const json::Json& e : capture.partial_events()) {
    out.push_back(e["transfer_stage"].get<std::string>() + "|" + e["state"].get<std::string>() + "|" +
                  e["message"].get<std::string>() + (e.contains("progress") ? "|" + e["progress"].dump() : ""));
  }
  return out;
}

// The two events of a real conversion. A cache hit gives only the first, which is reported before
// the lock is taken.
const std::vector<std::string> kConverted = {"asr_prepare|processing|正在准备识别专用音频，原始音轨保持不变",
                                              "asr_prepare|completed|识别专用音频已准备好，原始音轨保持不变|100"};

TEST(PrepareAsrAudio, OnlyWavInputsAreConverted) {
  testing::TempDir dir;
  const fs::path cache = dir / "cache";
  // None of these files exist, so the test also shows that such inputs are returned without being
  // opened. The name ".wav" counts as having no extension, and "a.wav.m4a" is judged by its last
  // one.
  for (const char* name : {"a.wav.m4a", "a.m4a", "noext", ".wav", "a.wavx"}) {
    testing::ConsoleCapture capture;
    const std::string input = (dir / name).string();
    EXPECT_EQ(prepare_asr_audio(input, cache.string(), kNoFfmpeg), input) << name;
    EXPECT_EQ(capture.out(), "") << name;
    // The folder is created only after the extension check, so it must still be missing here.
    EXPECT_FALSE(fs::exists(cache)) << name;
  }

  const std::string tone = read_file(testing::wav_tone());
  const std::string digest = crypto::sha256_hex(tone);
  const fs::path copy = cache / ("asr-aac128-v1-" + digest + ".m4a");
  // Two names in mixed case with the same bytes: the first fills the cache, the second must hit
  // the entry keyed by their common digest.
  for (const char* name : {"Tone.WAV", "tone.Wav"}) dir.write(name, tone);
  {
    testing::ConsoleCapture capture;
    EXPECT_EQ(prepare_asr_audio((dir / "Tone.WAV").string(), cache.string(), "ffmpeg"), copy.string());
    EXPECT_EQ(event_messages(capture), kConverted);
  }
  const std::string m4a = read_file(copy);
  ASSERT_GT(m4a.size(), 1000u);
  EXPECT_NE(m4a.find("ftyp"), std::string::npos);
  // Compares the whole sidecar text, which fixes key order and spacing too. The digest is that of
  // the copy, while the one in the file name is that of the WAV.
  EXPECT_EQ(read_file(copy.string() + ".json"),
            "{\"size\": " + std::to_string(m4a.size()) + ", \"sha256\": \"" + crypto::sha256_hex(m4a) + "\"}");
  // The lock file stays in the cache after release, with this content. That is why the folder
  // listings below count it.
  EXPECT_EQ(read_file(copy.string() + ".lock"), "0");
  EXPECT_EQ(read_file(dir / "Tone.WAV"), tone);  // the input is only read

  // Same content under another name: a hit, only the first event, no FFmpeg.
  testing::ConsoleCapture capture;
  EXPECT_EQ(prepare_asr_audio((dir / "tone.Wav").string(), cache.string(), kNoFfmpeg), copy.string());
  EXPECT_EQ(event_messages(capture), std::vector<std::string>{kConverted[0]});
  EXPECT_EQ(testing::names_in(cache).size(), 3u);  // copy, sidecar, lock: no temporary
}

// Spoils one valid cache entry in six ways and expects a full conversion each time. The entry is
// repaired by each call, so every case starts from a valid pair and tests a single defect.
TEST(PrepareAsrAudio, StaleSidecarsConvertAgain) {
  testing::TempDir dir;
  const std::string input = dir.write("in.wav", read_file(testing::wav_tone())).string();
  const std::string cache = (dir / "cache").string();
  const std::string copy = prepare_asr_audio(input, cache, "ffmpeg");
  const std::string good = read_file(copy);
  const std::string sidecar = copy + ".json";

  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"sidecar deleted", [&] { fs::remove(sidecar); }},
      {"sidecar is an array", [&] { dir.write("cache/" + paths::basename(sidecar), "[1, 2]"); }},
      {"sidecar is no JSON", [&] { dir.write("cache/" + paths::basename(sidecar), "{size"); }},
      {"size is text", [&] { dir.write("cache/" + paths::basename(sidecar), R"({"size": "1", "sha256": "x"})"); }},
      {"copy altered, same size",
       [&] {
         std::string bad = good;
         // XOR with a non-zero value is sure to change the byte while the length stays the same,
         // so the size test passes and only the digest can reveal the damage.
         bad[bad.size() / 2] ^= 0x5A;
         dir.write("cache/" + paths::basename(copy), bad);
       }},
      {"copy deleted", [&] { fs::remove(copy); }},
  };
  for (const Case& c : cases) {
    c.spoil();
    testing::ConsoleCapture capture;
    EXPECT_EQ(prepare_asr_audio(input, cache, "ffmpeg"), copy) << c.what;
    // The completed event proves that a conversion ran; a wrongly accepted entry would give the
    // first event alone.
    EXPECT_EQ(event_messages(capture), kConverted) << c.what;
    // The nine characters compared are the start of a newly written sidecar, so the spoiled text
    // has been replaced.
    EXPECT_EQ(read_file(sidecar).substr(0, 9), "{\"size\": ") << c.what;
    EXPECT_EQ(read_file(copy).size(), good.size()) << c.what;
  }
}

// Checks that a conversion that fails, or claims success without output, throws the fixed message
// and leaves the existing copy and sidecar as they were.
TEST(PrepareAsrAudio, FailedConversionsLeaveTheCacheAlone) {
  testing::TempDir dir;
  const std::string cache = (dir / "cache").string();
  const fs::path tools = dir / "tools";
  // Exits with 0 and writes nothing, which reaches the check on the written file. The other script
  // fails by exit status.
  const std::string silent_success = testing::write_stand_in(tools, "ffmpeg-empty", "exit 0").string();
  const std::string failing = testing::write_stand_in(tools, "ffmpeg-fail", "echo broken >&2; exit 1").string();

  const std::string input = dir.write("in.wav", read_file(testing::wav_tone())).string();
  const std::string copy = prepare_asr_audio(input, cache, "ffmpeg");
  // An unreadable sidecar forces a conversion while a good copy is still there to be damaged by
  // mistake.
  dir.write("cache/" + paths::basename(copy) + ".json", "stale");
  const std::string old_copy = read_file(copy);

  for (const std::string& ffmpeg : {silent_success, failing}) {
    try {
      prepare_asr_audio(input, cache, ffmpeg);
      ADD_FAILURE() << ffmpeg;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "ASR_AUDIO_PREPARE_FAILED: 识别音频转换失败，原始音轨未修改");
    }
    EXPECT_EQ(read_file(copy), old_copy);
    EXPECT_EQ(read_file(copy + ".json"), "stale");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(cache)) ++entries;
    // The three entries are the old copy, its sidecar and the lock file.
    EXPECT_EQ(entries, 3u) << "a temporary was left behind";
  }

  // A "WAV" without any audio stream: real FFmpeg refuses "-map 0:a:0".
  const std::string not_audio = dir.write("text.wav", std::string(4096, 'x')).string();
  // EXPECT_THROW checks only the type, so the inner handler compares the message and then throws
  // the exception on for the outer check.
  EXPECT_THROW(
      {
        try {
          prepare_asr_audio(not_audio, cache, "ffmpeg");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), ASR_AUDIO_PREPARE_FAILED_MESSAGE);
          throw;
        }
      },
      std::runtime_error);
  // FFmpeg missing: the start error itself.
  EXPECT_THROW(prepare_asr_audio(not_audio, cache, kNoFfmpeg), proc::SpawnError);
  // An unreadable input fails before the lock (no lock file for its digest).
  EXPECT_THROW(prepare_asr_audio((dir / "missing.wav").string(), cache, "ffmpeg"), std::exception);
}

TEST(PrepareAsrAudio, WaitsForAnotherProcessAndReusesItsCopy) {
  testing::TempDir dir;
  const std::string tone = read_file(testing::wav_tone());
  const std::string input = dir.write("in.wav", tone).string();
  const fs::path cache = dir / "cache";
  const fs::path copy = cache / ("asr-aac128-v1-" + crypto::sha256_hex(tone) + ".m4a");

  // Another process holds the entry: with a short time-out the call gives up
  // with the busy text and changes nothing.
  auto holder = std::make_unique<testing::LockHolderProcess>(copy.string() + ".lock");
  // The time-out of one second is measured on this clock, so the test does not depend on real time
  // for giving up.
  FakeClock clock;
  try {
    // With no FFmpeg at this path, a call that ignored the lock would throw a start error with
    // another text and fail the comparison below.
    prepare_asr_audio(input, cache.string(), kNoFfmpeg, {&clock, 1.0});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), runtime::TRANSFER_IN_USE_MESSAGE);
  }
  EXPECT_FALSE(fs::exists(copy));

  // While it holds the lock it finishes the copy; this run waits, then finds
  // it valid and converts nothing.
  const std::string m4a = read_file(testing::cached_media(
      "asr-prepare-hit.m4a", {"ffmpeg", "-y", "-i", testing::wav_tone().string(), "-c:a", "aac", "{out}"}));
  dir.write("cache/" + copy.filename().string(), m4a);
  // Size and digest are taken from the same bytes as the copy, so the pair passes
  // copy_matches_sidecar once the lock is free.
  runtime::atomic_json(copy.string() + ".json", {{"size", m4a.size()}, {"sha256", crypto::sha256_hex(m4a)}});
  // The release comes from a second thread because the call under test blocks this one while it
  // waits.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder->release();
  });
  const auto start = std::chrono::steady_clock::now();
  // No clock is passed, so this wait runs on the system clock. The entry is already valid, yet the
  // call has to wait, since prepare_asr_audio checks it only under the lock.
  EXPECT_EQ(prepare_asr_audio(input, cache.string(), kNoFfmpeg), copy.string());
  // The bound is 50 ms below the 300 ms sleep, because the thread may have begun sleeping before
  // start was read.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  release.join();
}

// --- the extraction cache of a video ---

std::string key_of(const fs::path& video) {
  struct stat st {};
  EXPECT_EQ(::stat(video.c_str(), &st), 0);
  // Builds the key again from its parts instead of calling extraction_cache_name, so a change to
  // the format, which would orphan existing cache files, makes the test fail.
  const std::string identity = paths::abspath(video.string()) + "|" + std::to_string(st.st_size) + "|" +
                               std::to_string(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  return crypto::hex(crypto::md5(identity)) + ".m4a";
}

// Follows one video through a first extraction, a hit, the size limit, a changed modification time
// and a missing file.
TEST(ExtractRecognitionAudio, CachedByIdentityAndReused) {
  testing::TempDir dir;
  // The upper-case extension does not matter here: extraction does not look at it, and run_asr is
  // the one that decides what is a video.
  const fs::path video = dir / "clip.MP4";
  fs::copy_file(testing::video_with_audio(), video);
  const fs::path cache = dir / "cache";
  // Extraction expects the folder to exist, unlike prepare_asr_audio, which creates it.
  fs::create_directories(cache);

  testing::ConsoleCapture capture;
  const std::string first = extract_recognition_audio(video.string(), cache.string(), "ffmpeg");
  EXPECT_EQ(first, (cache / key_of(video)).string());
  EXPECT_EQ(extraction_cache_name(video.string()), key_of(video));
  EXPECT_GE(fs::file_size(first), MIN_VALID_SIZE);
  EXPECT_EQ(capture.texts()[0], "🎩 Extracting M4A audio for ASR...");
  ASSERT_EQ(capture.partial_events().size(), 1u);
  EXPECT_EQ(capture.partial_events()[0]["message"], "正在提取识别音频");

  // A second run starts no FFmpeg and prints nothing.
  capture.clear();
  // The finished file is found before the lock and before any output, so even the console stays
  // empty.
  EXPECT_EQ(extract_recognition_audio(video.string(), cache.string(), kNoFfmpeg), first);
  EXPECT_EQ(capture.out(), "");

  // The size rule: 10240 bytes count as finished, 10239 do not.
  for (std::uintmax_t size : {MIN_VALID_SIZE, MIN_VALID_SIZE - 1}) {
    // Changes the cached audio and not the video, so the key stays the same and only the size rule
    // decides.
    fs::resize_file(first, size);
    if (size >= MIN_VALID_SIZE) {
      EXPECT_EQ(extract_recognition_audio(video.string(), cache.string(), kNoFfmpeg), first);
    } else {
      // At 10239 bytes the entry counts as unfinished, so the call goes on to start FFmpeg, and
      // the missing program shows that it did.
      EXPECT_THROW(extract_recognition_audio(video.string(), cache.string(), kNoFfmpeg), proc::SpawnError);
      EXPECT_EQ(fs::file_size(first), size) << "the old file stays until a new one is complete";
      extract_recognition_audio(video.string(), cache.string(), "ffmpeg");
      EXPECT_GT(fs::file_size(first), MIN_VALID_SIZE);
    }
  }

  // A touched video is a new entry; the old one stays.
  struct utimbuf times {1700000000, 1700000000};
  // Sets the modification time to a fixed second. Path and size are unchanged, so the new name can
  // only come from the time.
  ASSERT_EQ(::utime(video.c_str(), &times), 0);
  const std::string touched = extract_recognition_audio(video.string(), cache.string(), "ffmpeg");
  EXPECT_NE(touched, first);
  EXPECT_TRUE(fs::exists(first));

  // A missing video fails with the system's text.
  try {
    // The name needs the file's size and time, so the call fails there, before any lock or FFmpeg.
    extract_recognition_audio((dir / "gone.mp4").string(), cache.string(), "ffmpeg");
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + (dir / "gone.mp4").string() + "'");
  }
}

TEST(ExtractRecognitionAudio, FailuresLeaveNoCacheEntry) {
  testing::TempDir dir;
  const fs::path cache = dir / "cache";
  fs::create_directories(cache);
  const fs::path tools = dir / "tools";
  const fs::path video = dir / "v.mkv";
  fs::copy_file(testing::video_with_audio(), video);
  // The video does not change between the cases, so this one name holds for all of them and for
  // the lock test at the end.
  const fs::path entry = cache / extraction_cache_name(video.string());

  struct Case {
    std::string ffmpeg;
    std::string error;
  };
  // The last script loops over its arguments so that out ends up as the final one, the output
  // path, and writes 10239 bytes there: exit status 0, but one byte under MIN_VALID_SIZE.
  const std::vector<Case> cases = {
      {testing::write_stand_in(tools, "quiet", "exit 3").string(), "音频提取失败 (exit 3):\n"},
      // More than six lines, a lone CR and CR LF among them, blank tail.
      {testing::write_stand_in(tools, "chatty",
                               "printf 'l1\\nl2\\nl3\\rl4\\r\\nl5\\nl6\\nl7\\nl8\\n\\n  \\n' >&2; exit 1")
           .string(),
       "音频提取失败 (exit 1):\nl3\nl4\nl5\nl6\nl7\nl8"},
      {testing::write_stand_in(tools, "killed", "kill -9 $$").string(), "音频提取失败 (exit -9):\n"},
      {testing::write_stand_in(tools, "nostream", "echo 'Output file #0 does not contain any stream' >&2; exit 1")
           .string(),
       NO_AUDIO_TRACK_MESSAGE},
      {testing::write_stand_in(tools, "small", "for a; do out=$a; done; head -c 10239 /dev/zero > \"$out\"").string(),
       "Audio extraction produced an invalid file (size too small): " + entry.string()},
  };
  for (const Case& c : cases) {
    try {
      extract_recognition_audio(video.string(), cache.string(), c.ffmpeg);
      ADD_FAILURE() << c.ffmpeg;
    } catch (const std::runtime_error& e) {
      // For the chatty script the lone CR splits l3 from l4, which makes eight lines once the
      // blank tail is dropped. The last six are kept, so l1 and l2 are missing.
      EXPECT_EQ(e.what(), c.error);
    }
    // Only the lock file may remain: no entry that a later call could take for finished, and no
    // temporary.
    EXPECT_EQ(testing::names_in(cache), std::vector<std::string>{entry.filename().string() + ".lock"}) << c.ffmpeg;
  }

  // Real FFmpeg on a video without audio.
  const fs::path silent = dir / "silent.mp4";
  fs::copy_file(testing::video_without_audio(), silent);
  try {
    // Shows that the phrases searched for in standard error match what the installed FFmpeg really
    // prints; the script above only imitates it.
    extract_recognition_audio(silent.string(), cache.string(), "ffmpeg");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "视频文件没有音频轨道，无法进行语音识别。请确认所选视频包含音频轨道后重试。");
  }

  // Another process extracting the same video holds the entry's lock.
  testing::LockHolderProcess holder(entry.string() + ".lock");
  FakeClock clock;
  try {
    // The failed cases left no entry, so the check before the lock misses and the call has to ask
    // for the lock. It gives up after two seconds on the fake clock.
    extract_recognition_audio(video.string(), cache.string(), "ffmpeg", {&clock, 2.0});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), runtime::TRANSFER_IN_USE_MESSAGE);
  }
}

}  // namespace
}  // namespace qvn::asr
