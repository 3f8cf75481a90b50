// The chunked inference as it ran before streaming, for the tests: the whole
// mix and both whole stems in memory, the overlap-add summed over the whole
// length, the stems finished in one pass at the end. What the streamed
// inference writes must equal this bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>
#include <stdexcept>
#include <vector>

#include "vocal/mdx_inference.h"
#include "vocal/stft.h"

namespace qvn::vocal::test {

// Fills a symmetric Hann window in double precision before narrowing to float. Dividing by a - 1
// puts zeros at both ends: a = 5 gives 0, 0.5, 1, 0.5, 0. A length of 1 would divide by zero,
// hence its own branch.
inline void reference_hann(std::size_t a, std::vector<float>& out) {
  out.resize(a);
  if (a == 1) {
    out[0] = 1.0f;
    return;
  }
  for (std::size_t i = 0; i < a; ++i) {
    out[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / (a - 1)));
  }
}

// Cuts the mix into the chunks of chunk_layout, runs them through the model in batches, sums the
// windowed results and divides by the summed weights at the end. The length comes from left alone,
// so right must hold at least as many samples.
inline Stems whole_mix_reference(std::span<const float> left, std::span<const float> right, VocalModel& session,
                                 const ModelParams& params, int infer_batch_size = 1) {
  const std::size_t n = left.size();
  float peak = 0.0f;
  for (std::span<const float> ch : {left, right}) {
    for (float v : ch) peak = std::max(peak, std::fabs(v));
  }
  // A peak of 1.8 gives a scale of about 0.5 and a level of about 2, which undoes it after the
  // model. A silent mix has peak 0 and takes the unscaled branch, so nothing divides by zero.
  const bool scaled = static_cast<double>(peak) > 0.9;
  const float scale = scaled ? static_cast<float>(0.9 / static_cast<double>(peak)) : 1.0f;
  const float level = scaled ? static_cast<float>(static_cast<double>(peak) / 0.9) : 1.0f;

  const ChunkLayout layout = chunk_layout(n, params);
  const std::size_t batch = static_cast<std::size_t>(std::max(1, infer_batch_size));
  const std::size_t dim_f = static_cast<std::size_t>(params.dim_f);
  const std::size_t dim_t = static_cast<std::size_t>(params.dim_t);
  const std::size_t per_chunk = 4 * dim_f * dim_t;
  const std::size_t chunk_size = layout.chunk_size;
  const std::size_t first = layout.trim;

  Stems stems;
  stems.frames = n;
  stems.vocals.assign(2 * n, 0.0f);
  // Until the last loop this buffer holds the sum of window weights for each sample, not audio.
  stems.instrumental.assign(2 * n, 0.0f);
  std::vector<float> inputs(batch * per_chunk);
  std::vector<float> chunk_l(chunk_size), chunk_r(chunk_size), sep_l(chunk_size), sep_r(chunk_size);
  std::vector<float> full_window, window;
  reference_hann(chunk_size, full_window);
  std::vector<ChunkLayout::Chunk> pending;

  // Runs the pending chunks, adds their output into the stems and empties the list, so the input
  // slots can be filled again from the first.
  auto flush = [&] {
    if (pending.empty()) return;
    const std::size_t count = pending.size();
    const auto i64 = [](std::size_t v) { return static_cast<std::int64_t>(v); };
    std::vector<ModelOutput> outputs;
    try {
      outputs.push_back(session.run(inputs.data(), {i64(count), 4, i64(dim_f), i64(dim_t)}));
    } catch (const std::exception&) {
      // When the joint run throws, each chunk is run alone from its own slot in inputs. An
      // exception from one of these single runs reaches the caller.
      outputs.clear();
      for (std::size_t b = 0; b < count; ++b) {
        outputs.push_back(session.run(inputs.data() + b * per_chunk, {1, 4, i64(dim_f), i64(dim_t)}));
      }
    }
    std::size_t index = 0;
    for (const ModelOutput& out : outputs) {
      const auto& s = out.shape;
      // One output holds the whole batch, while several outputs hold one chunk each. A fallback
      // with a single pending chunk also lands in the first case, where count is 1.
      const std::size_t items = outputs.size() == 1 ? count : 1;
      const std::size_t item_size = static_cast<std::size_t>(s[1] * s[2] * s[3]);
      for (std::size_t b = 0; b < items; ++b, ++index) {
        const auto [pos, actual] = pending[index];
        stft_inverse_into(out.data + b * item_size, static_cast<int>(s[2]), static_cast<int>(s[3]), params.n_fft,
                          params.hop_length, sep_l, sep_r);
        const std::vector<float>* win = &full_window;
        // A chunk with fewer real samples gets a window of its own length, so that its taper ends
        // at its last real sample and not in the padding.
        if (actual != chunk_size) {
          reference_hann(actual, window);
          win = &window;
        }
        // Keeps only samples that fall inside the mix, which starts at offset first in the padded
        // timeline. With first 100, n 1000, pos 900 and actual 400, j runs from 0 to 200. The
        // inner min stops the unsigned subtraction from wrapping when pos lies past the end.
        const std::size_t j_begin = pos < first ? first - pos : 0;
        const std::size_t j_end = std::min(actual, first + n - std::min(first + n, pos));
        for (std::size_t j = j_begin; j < j_end; ++j) {
          const std::size_t i = 2 * (pos + j - first);
          const float w = (*win)[j];
          stems.vocals[i] += sep_l[j] * w;
          stems.vocals[i + 1] += sep_r[j] * w;
          stems.instrumental[i] += w;
          stems.instrumental[i + 1] += w;
        }
      }
    }
    pending.clear();
  };

  for (const ChunkLayout::Chunk& chunk : layout.chunks) {
    for (std::size_t j = 0; j < chunk_size; ++j) {
      const std::size_t m = chunk.pos + j;
      // Positions before the mix, after it or beyond the chunk's actual length are fed as silence.
      // The test also guards the index m - first against wrapping.
      const bool inside = j < chunk.actual && m >= first && m < first + n;
      chunk_l[j] = inside ? left[m - first] * scale : 0.0f;
      chunk_r[j] = inside ? right[m - first] * scale : 0.0f;
    }
    // The slot is chosen by the number of chunks already pending, so the chunk must be pushed only
    // after its spectrum is written.
    float* spec = inputs.data() + pending.size() * per_chunk;
    stft_forward_into(chunk_l, chunk_r, params.n_fft, params.hop_length, params.dim_f, spec);
    for (std::size_t c = 0; c < 4; ++c) {
      // Zeroes the first three rows of dim_t values in each of the four planes; the min keeps this
      // inside the plane when dim_f is below 3.
      std::fill_n(spec + c * dim_f * dim_t, std::min<std::size_t>(3, dim_f) * dim_t, 0.0f);
    }
    pending.push_back(chunk);
    if (pending.size() >= batch) flush();
  }
  // Handles a last batch that did not fill up; it does nothing if the loop has just flushed.
  flush();

  const float compensate = static_cast<float>(params.compensate);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < 2; ++c) {
      float divider = stems.instrumental[2 * i + c];
      // Where the weights sum to almost nothing, as at the zero ends of a window, dividing by 1
      // keeps the sample finite. The negated test also catches NaN.
      if (!(divider > 1e-8f)) divider = 1.0f;
      const float vocal = stems.vocals[2 * i + c] / divider * level;
      stems.vocals[2 * i + c] = vocal;
      // The weight must be read into divider before this line overwrites it. The subtraction uses
      // the unscaled input, which matches vocal because level has already been applied.
      stems.instrumental[2 * i + c] = (c == 0 ? left[i] : right[i]) - vocal * compensate;
    }
  }
  return stems;
}

}  // namespace qvn::vocal::test
