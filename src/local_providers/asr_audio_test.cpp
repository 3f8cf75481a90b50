#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "base/paths.h"
#include "local_providers/local_test_util.h"
#include "local_providers/workflows.h"
#include "testing/lock_holder.h"
#include "testing/media.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace qvn::local_providers {
namespace {

namespace fs = std::filesystem;
using test::failure_of;

const std::string kNoFfmpeg = "/nonexistent/ffmpeg";  // any run of it fails the call

// Replaces only the executable. The other seams keep their defaults, and a test may still set them
// on the returned value.
AsrAudioSeams with_ffmpeg(const std::string& exe) {
  AsrAudioSeams seams;
  seams.ffmpeg_exe = exe;
  return seams;
}

TEST(PrepareLocalAsrAudio, MissingInputsAreRefusedBeforeAnyFolderIsMade) {
  testing::TempDir dir;
  fs::create_directory(dir / "folder.mp4");
  // An empty path, a folder with a video suffix and a missing path get the same refusal, so
  // neither the suffix nor bare existence is enough to pass.
  for (const std::string& input : {std::string(), (dir / "folder.mp4").string(), (dir / "missing.mp4").string()}) {
    EXPECT_EQ(failure_of([&] { prepare_local_asr_audio(input, (dir / "job").string()); }),
              "LOCAL_INPUT_INVALID 待识别的媒体文件不存在。")
        << input;
  }
  // Still absent after all three calls, so the input check has to stay ahead of the folder
  // creation.
  EXPECT_FALSE(fs::exists(dir / "job"));
}

TEST(PrepareLocalAsrAudio, AudioInputsAreSentUnchanged) {
  testing::TempDir dir;
  // Only the last suffix counts, so "a.mp4.wav" is audio. ".mp4" is a bare file name with a
  // leading dot, hence without an extension, and is treated like "noext".
  for (const char* name : {"a.m4a", "a.wav", "noext", ".mp4", "a.mp4.wav"}) {
    const fs::path input = dir.write(name, "audio bytes");
    const fs::path job = dir / (std::string("job-") + name);
    // The input is spelled with "//./" while the plain path is expected back, so the result must
    // be normalised. An attempt to extract would fail on kNoFfmpeg.
    auto [audio, metadata] = prepare_local_asr_audio(dir.path().string() + "//./" + name, job.string(), false, true,
                                                     with_ffmpeg(kNoFfmpeg));
    EXPECT_EQ(audio, input.string()) << name;
    // Comparing the dumped text pins the key order as well as the two nulls that stand for no
    // separation.
    EXPECT_EQ(json::dumps(metadata),
              R"({"bgm_path": null, "vocals_path": null, "original_audio_path": )" + json::dumps(input.string()) + "}");
    EXPECT_TRUE(fs::is_directory(job / ".cache")) << "made for audio inputs too";
    EXPECT_TRUE(testing::names_in(job / ".cache").empty());
  }
  // An empty audio file does exist, so it gets a message of its own instead of the one for a
  // missing file.
  dir.write("empty.wav", "");
  EXPECT_EQ(failure_of([&] { prepare_local_asr_audio((dir / "empty.wav").string(), ""); }),
            "LOCAL_INPUT_INVALID 待识别的音频文件为空或无效。");
}

TEST(PrepareLocalAsrAudio, AVideoIsExtractedOnceIntoItsCacheEntry) {
  testing::TempDir dir;
  // The upper-case suffix checks that a video is recognised whatever the case of its extension.
  const fs::path video = dir / "Clip.MKV";
  fs::copy_file(testing::video_with_audio(), video);
  const fs::path cache = dir / "job" / ".cache";

  auto [audio, metadata] = prepare_local_asr_audio(video.string(), (dir / "job").string());
  // Taken before the video is touched further down; the name depends on the modification time, so
  // a later call would give another one.
  const std::string name = local_asr_cache_name(video.string());
  EXPECT_EQ(audio, (cache / name).string());
  EXPECT_EQ(metadata["original_audio_path"], audio);
  EXPECT_GE(fs::file_size(audio), 10240u);
  EXPECT_EQ(testing::names_in(cache), (std::vector<std::string>{name, name + ".lock"})) << "no temporary stays";

  // The key: the real path, the size and the modification time in ns.
  struct stat st {};
  ASSERT_EQ(::stat(video.c_str(), &st), 0);
  // Seconds are scaled in 64-bit integers, which keeps every nanosecond: 1000 s and 5 ns give
  // 1000000000005. A double could round present-day values and change the key.
  const std::string key = paths::realpath(video.string()) + "|" + std::to_string(st.st_size) + "|" +
                          std::to_string(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  EXPECT_EQ(name, "local_asr_" + crypto::sha256_hex(key).substr(0, 24) + ".m4a");

  // A rerun starts no FFmpeg; a link to the video finds the same entry.
  fs::create_symlink(video, dir / "link.mkv");
  // The link has another path, but realpath leads to the same file, and so do size and time. A
  // cache miss would have to run kNoFfmpeg and fail.
  EXPECT_EQ(prepare_local_asr_audio((dir / "link.mkv").string(), (dir / "job").string(), false, true,
                                    with_ffmpeg(kNoFfmpeg))
                .first,
            audio);

  // A touched video is a new entry beside the first.
  struct timeval times[2] = {{1000, 0}, {1000, 0}};
  // Path and size stay the same, so the time part of the key alone must produce the new name.
  ASSERT_EQ(::utimes(video.c_str(), times), 0);
  EXPECT_NE(prepare_local_asr_audio(video.string(), (dir / "job").string()).first, audio);
  // Two entries with one lock file each; the older entry is not cleaned up.
  EXPECT_EQ(testing::names_in(cache).size(), 4u);
}

TEST(PrepareLocalAsrAudio, AnEntryUnderTheMinimumIsExtractedAgain) {
  testing::TempDir dir;
  const fs::path video = dir / "clip.mp4";
  fs::copy_file(testing::video_with_audio(), video);
  const fs::path entry = dir / "job" / ".cache" / local_asr_cache_name(video.string());
  fs::create_directories(entry.parent_path());
  // The two sizes sit on either side of the limit: 10240 bytes are reused, 10239 are not.
  for (const std::size_t size : {std::size_t{10240}, std::size_t{10239}}) {
    // dir.write takes a name relative to the temporary folder, hence the conversion. The second
    // round overwrites the entry of the first.
    dir.write(fs::relative(entry, dir.path()).string(), std::string(size, 'x'));
    const std::string audio = prepare_local_asr_audio(video.string(), (dir / "job").string()).first;
    EXPECT_EQ(audio, entry.string());
    // The filler is no audio at all, yet at 10240 bytes it comes back untouched, so reuse goes by
    // size alone. At 10239 bytes real audio must have replaced it.
    EXPECT_EQ(testing::read_file(entry) == std::string(size, 'x'), size == 10240) << size;
  }
}

TEST(PrepareLocalAsrAudio, AFailedExtractionLeavesNoEntry) {
  testing::TempDir dir;
  const fs::path video = dir / "clip.webm";
  fs::copy_file(testing::video_with_audio(), video);
  // Writes a large partial file, then fails.
  const fs::path ffmpeg = testing::write_stand_in(dir / "bin", "ffmpeg",
                                                  "head -c 20000 /dev/zero > \"${@: -1}\"\nexit 1");
  for (const std::string& exe : {ffmpeg.string(), std::string("/bin/false")}) {
    EXPECT_EQ(failure_of([&] { prepare_local_asr_audio(video.string(), (dir / "job").string(), false, true,
                                                       with_ffmpeg(exe)); }),
              "LOCAL_INPUT_INVALID 无法从视频中提取音频。");
    // The lock file may remain, but neither an entry nor a temporary may, or a later run could
    // pick up partial audio.
    EXPECT_EQ(testing::names_in(dir / "job" / ".cache"),
              (std::vector<std::string>{local_asr_cache_name(video.string()) + ".lock"}));
  }
  // The next run extracts for real.
  EXPECT_GE(fs::file_size(prepare_local_asr_audio(video.string(), (dir / "job").string()).first), 10240u);
}

TEST(PrepareLocalAsrAudio, AnExtractionInAnotherProcessIsWaitedFor) {
  testing::TempDir dir;
  const fs::path video = dir / "clip.mov";
  fs::copy_file(testing::video_with_audio(), video);
  const fs::path entry = dir / "job" / ".cache" / local_asr_cache_name(video.string());
  // The folder must exist before the other process can create its lock file there.
  fs::create_directories(entry.parent_path());
  testing::LockHolderProcess holder(entry.string() + ".lock");
  AsrAudioSeams seams = with_ffmpeg(kNoFfmpeg);
  // A short limit lets the wait run out quickly, as the holder keeps the lock for the whole call.
  seams.lock_timeout = 0.3;
  try {
    prepare_local_asr_audio(video.string(), (dir / "job").string(), false, true, seams);
    ADD_FAILURE() << "no refusal";
  } catch (const std::runtime_error& e) {
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(std::string(e.what()).rfind("TRANSFER_IN_USE", 0), 0u) << e.what();
  }
}

TEST(PrepareLocalAsrAudio, TheTemporaryCacheWithoutAnOutputFolder) {
  testing::TempDir dir;
  // Points the temporary folder into the test's own, so the shared cache neither sees nor leaves
  // files elsewhere.
  testing::ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
  fs::create_directory(dir / "tmp");
  const fs::path video = dir / "clip.avi";
  fs::copy_file(testing::video_with_audio(), video);
  // No output folder and an empty one must lead to the same cache path.
  for (const std::optional<std::string>& output : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const std::string audio = prepare_local_asr_audio(video.string(), output).first;
    EXPECT_EQ(audio, (dir / "tmp" / "Quorvane" / "asr_cache" / local_asr_cache_name(video.string())).string());
  }
}

TEST(PrepareLocalAsrAudio, VocalSeparationRecognisesTheVocalStem) {
  testing::TempDir dir;
  const fs::path input = dir.write("song.wav", "audio");
  const fs::path vocals = dir.write("job/.cache/vocals.wav", "vocal stem");
  struct Case {
    json::Json result;
    std::string failure;  // empty: success
  };
  // The vocal stem must be named and exist on disk, while the instrumental one is optional. A
  // result that is no object counts as a failed separation.
  const Case cases[] = {
      {{{"vocals", vocals.string()}, {"instrumental", "bgm.wav"}}, ""},
      {{{"vocals", vocals.string()}}, ""},
      {{{"vocals", (dir / "nothing.wav").string()}, {"instrumental", "bgm.wav"}}, "本机人声分离失败。"},
      {{{"vocals", ""}}, "本机人声分离失败。"},
      {{{"instrumental", "bgm.wav"}}, "本机人声分离失败。"},
      {json::Json("not an object"), "本机人声分离失败。"},
  };
  for (const Case& c : cases) {
    AsrAudioSeams seams = with_ffmpeg(kNoFfmpeg);
    std::string seen;
    // Records its arguments so the test can check the input, the work folder and the GPU flag
    // handed over.
    seams.separate = [&](const std::string& audio, const std::string& folder, bool gpu) {
      seen = audio + "|" + folder + "|" + (gpu ? "gpu" : "cpu");
      return c.result;
    };
    if (!c.failure.empty()) {
      EXPECT_EQ(failure_of([&] { prepare_local_asr_audio(input.string(), (dir / "job").string(), true, false, seams); }),
                "LOCAL_INPUT_INVALID " + c.failure)
          << c.result;
      continue;
    }
    auto [audio, metadata] = prepare_local_asr_audio(input.string(), (dir / "job").string(), true, false, seams);
    EXPECT_EQ(seen, input.string() + "|" + (dir / "job" / ".cache").string() + "|cpu");
    EXPECT_EQ(audio, vocals.string());
    // Without an instrumental stem bgm_path is null instead of being left out.
    json::Json want = {{"bgm_path", c.result.contains("instrumental") ? c.result["instrumental"] : json::Json()},
                       {"vocals_path", vocals.string()},
                       {"original_audio_path", input.string()}};
    EXPECT_EQ(metadata, want);
  }
  // A local-provider refusal of the separation keeps its own code.
  AsrAudioSeams seams;
  // The return type is spelled out because a body that only throws would deduce void, which does
  // not fit a callback returning Json.
  seams.separate = [](const std::string&, const std::string&, bool) -> json::Json {
    throw LocalProviderError(LOCAL_BUSY, "busy");
  };
  EXPECT_EQ(failure_of([&] { prepare_local_asr_audio(input.string(), (dir / "job").string(), true, true, seams); }),
            "LOCAL_BUSY busy");
}

}  // namespace
}  // namespace qvn::local_providers
