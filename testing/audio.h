// Small WAV files made in a test, and loudness measured from samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qvn::testing {

// Writes interleaved floats (-1..1) as 16-bit PCM WAV.
void write_pcm16_wav(const std::filesystem::path& path, const std::vector<float>& interleaved, int channels,
                     int sample_rate = 44100);

// The same as 32-bit float WAV (values kept as they are, beyond 1.0 too).
void write_float_wav(const std::filesystem::path& path, const std::vector<float>& interleaved, int channels,
                     int sample_rate = 44100);

// A 104-byte RF64 file of 3 float stereo frames at 44.1 kHz whose ds64
// chunk declares data_size bytes of data (the right size is 24).
std::string rf64_float_bytes(std::uint64_t data_size);

// A sine of the given length and amplitude, the same in every channel.
std::vector<float> sine(double seconds, double frequency, double amplitude, int channels = 2,
                        int sample_rate = 44100);

// Root mean square over [from_s, to_s) of interleaved samples.
double rms(const std::vector<float>& interleaved, int channels, double from_s, double to_s,
           int sample_rate = 44100);

// Any media file's first audio stream decoded by FFmpeg to interleaved
// floats at 44.1 kHz stereo.
std::vector<float> decode_audio(const std::filesystem::path& media);

}  // namespace qvn::testing
