// Small media made at test time with FFmpeg and espeak-ng, cached in the
// build tree so each file is generated once per build.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qvn::testing {

// 2 s, 320x240, 25 fps H.264 (yuv420p) with 44.1 kHz stereo AAC.
const std::filesystem::path& video_with_audio();
// 2 s, 320x240, 25 fps H.264 without an audio stream.
const std::filesystem::path& video_without_audio();
// 1 s, 160x120, 10 fps black H.264 with 44.1 kHz stereo 16-bit PCM audio in
// a MOV file (audio that MP4 cannot hold).
const std::filesystem::path& black_video_with_pcm_audio();
// 1 s 440 Hz sine, 44.1 kHz mono 16-bit PCM WAV.
const std::filesystem::path& wav_tone();
// A short English sentence spoken by espeak-ng, 16-bit PCM WAV.
const std::filesystem::path& speech_wav();

// MD5 of the first video stream's packets: equal when a picture was copied.
std::string video_packets_md5(const std::filesystem::path& media);
// Mean absolute difference of the lower third (where subtitles sit) of the
// gray frames of two videos at t seconds.
double lower_third_difference(const std::filesystem::path& a, const std::filesystem::path& b, double t);

// Makes (once) the file at cache/name by running argv with "{out}" replaced
// by a temporary path that is renamed into place on success.
std::filesystem::path cached_media(const std::string& name, const std::vector<std::string>& argv);

// Writes an executable shell script (a stand-in for a tool such as ffmpeg)
// at dir/name and returns its path.
std::filesystem::path write_stand_in(const std::filesystem::path& dir, const std::string& name,
                                     const std::string& script_body);

}  // namespace qvn::testing
