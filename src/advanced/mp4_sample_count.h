// The frame count an MP4 file's own index declares for its video track,
// read without starting FFprobe: the segmented render checks every
// clip it cut, and one FFprobe start per clip would cost more than the cut.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qvn::advanced {

// The sample count of the file's one track, a video track: the count
// FFprobe prints as its "nb_frames" (the sum of the decoding-time table).
// nullopt, meaning "not proven, ask FFprobe", unless the index shows it
// whole: a plain (not fragmented) MP4/MOV file of H.264 as FFmpeg writes
// it, no other track, every sample sized below 2^31 bytes, timed, and
// placed inside the file. Also nullopt when the file cannot be read.
std::optional<std::int64_t> mp4_video_sample_count(const std::string& path);

// True when that track's index alone proves exactly `frames` frames at
// exactly fps/1: as many samples, one decoding-time run of equal steps and
// a time scale of fps steps a second, so FFprobe's frame count and average
// rate could read nothing else. False means "not proven", not "wrong".
bool mp4_shows_constant_rate(const std::string& path, std::int64_t frames, std::int64_t fps);

}  // namespace qvn::advanced
