// The frame count an MP4 file's own index declares for its first video
// track, read without starting FFprobe: the segmented render checks every
// clip it cut, and one FFprobe start per clip would cost more than the cut.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qvn::advanced {

// The sample count ("stsz") of the first track whose handler is "vide",
// which is the count FFprobe prints as that stream's "nb_frames". nullopt
// when the file cannot be read, is no plain MP4/MOV, is fragmented (its
// index then lies in the fragments) or has no video track.
std::optional<std::int64_t> mp4_video_sample_count(const std::string& path);

// True when that track's index alone proves exactly `frames` frames at
// exactly fps/1: as many samples, one decoding-time run of equal steps and
// a time scale of fps steps a second, so FFprobe's frame count and average
// rate could read nothing else. False means "not proven", not "wrong".
bool mp4_shows_constant_rate(const std::string& path, std::int64_t frames, std::int64_t fps);

}  // namespace qvn::advanced
