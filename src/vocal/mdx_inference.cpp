#include "vocal/mdx_inference.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>

#include "base/console.h"
#include "runtime/transfer_progress.h"
#include "vocal/stft.h"

namespace qvn::vocal {

namespace {

// A symmetric Hann window of length a (the single value 1 when a is 1).
void hann_symmetric(std::size_t a, std::vector<float>& out) {
  out.resize(a);
  if (a == 1) {
    out[0] = 1.0f;
    return;
  }
  for (std::size_t i = 0; i < a; ++i) {
    out[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / (a - 1)));
  }
}

}  // namespace

ChunkLayout chunk_layout(std::size_t frames, const ModelParams& params) {
  ChunkLayout l;
  l.trim = static_cast<std::size_t>(params.n_fft / 2);
  l.chunk_size = static_cast<std::size_t>(params.hop_length) * static_cast<std::size_t>(params.dim_t - 1);
  if (params.n_fft < 2 || params.hop_length < 1 || params.dim_t < 2 || l.chunk_size <= 2 * l.trim) {
    throw std::invalid_argument("vocal model parameters leave no room for a chunk");
  }
  l.gen_size = l.chunk_size - 2 * l.trim;
  l.step = static_cast<std::size_t>(0.75 * static_cast<double>(l.chunk_size));
  l.pad_right = l.gen_size - frames % l.gen_size + l.trim;
  l.total_len = l.trim + frames + l.pad_right;
  for (std::size_t pos = 0; pos < l.total_len; pos += l.step) {
    l.chunks.push_back({pos, std::min(pos + l.chunk_size, l.total_len) - pos});
  }
  return l;
}

int chunk_percent(std::size_t chunks_done, std::size_t total_chunks) {
  double share = static_cast<double>(chunks_done) / static_cast<double>(total_chunks) * 100.0;
  return std::min(99, static_cast<int>(share));
}

std::string device_label(const std::vector<std::string>& providers) {
  for (const std::string& p : providers) {
    if (p == "CUDAExecutionProvider" || p == "CoreMLExecutionProvider") return "GPU";
  }
  return "CPU";
}

Stems run_mdx_inference(std::span<const float> left, std::span<const float> right, VocalModel& session,
                        const ModelParams& params, int infer_batch_size) {
  if (left.size() != right.size()) throw std::invalid_argument("the two channels of the mix differ in length");
  const std::size_t n = left.size();
  if (n == 0) throw std::invalid_argument("no audio to separate: the mix has no frames");

  // Loud mixes go into the model at a peak of 0.9; the stems are brought
  // back to the mix's own level afterwards.
  float peak = 0.0f;
  for (std::span<const float> ch : {left, right}) {
    for (float v : ch) peak = std::max(peak, std::fabs(v));
  }
  const bool scaled = static_cast<double>(peak) > 0.9;
  const float scale = scaled ? static_cast<float>(0.9 / static_cast<double>(peak)) : 1.0f;
  const float level = scaled ? static_cast<float>(static_cast<double>(peak) / 0.9) : 1.0f;

  const ChunkLayout layout = chunk_layout(n, params);
  const std::size_t total_chunks = layout.chunks.size();
  console::print_line_flushed(fmt::format("[VocalSep] 共 {} 个 chunk，批量大小={}", total_chunks, infer_batch_size));
  const std::size_t batch = static_cast<std::size_t>(std::max(1, infer_batch_size));
  const std::string label = device_label(session.providers());

  const std::size_t dim_f = static_cast<std::size_t>(params.dim_f);
  const std::size_t dim_t = static_cast<std::size_t>(params.dim_t);
  const std::size_t per_chunk = 4 * dim_f * dim_t;
  const std::size_t chunk_size = layout.chunk_size;
  const std::size_t first = layout.trim;  // mix frame 0 within the padded mix
  if (static_cast<std::size_t>(stft_frames(chunk_size, params.hop_length)) != dim_t) {
    throw std::invalid_argument("vocal model parameters: the STFT of a chunk does not give dim_t frames");
  }

  Stems stems;
  stems.frames = n;
  stems.vocals.assign(2 * n, 0.0f);        // weighted sum of the chunk estimates
  stems.instrumental.assign(2 * n, 0.0f);  // sum of the weights until the end

  std::vector<float> inputs(batch * per_chunk);
  std::vector<float> chunk_l(chunk_size), chunk_r(chunk_size), sep_l(chunk_size), sep_r(chunk_size);
  std::vector<float> full_window, window;
  hann_symmetric(chunk_size, full_window);
  std::vector<ChunkLayout::Chunk> pending;
  std::size_t chunks_done = 0;
  int reported_percent = -1;

  auto flush = [&] {
    if (pending.empty()) return;
    const std::size_t count = pending.size();
    const auto i64 = [](std::size_t v) { return static_cast<std::int64_t>(v); };
    std::vector<ModelOutput> outputs;
    try {
      outputs.push_back(session.run(inputs.data(), {i64(count), 4, i64(dim_f), i64(dim_t)}));
    } catch (const std::exception&) {
      outputs.clear();
      for (std::size_t b = 0; b < count; ++b) {
        outputs.push_back(session.run(inputs.data() + b * per_chunk, {1, 4, i64(dim_f), i64(dim_t)}));
      }
    }
    std::size_t index = 0;
    for (const ModelOutput& out : outputs) {
      const auto& s = out.shape;
      const std::size_t items = outputs.size() == 1 ? count : 1;
      if (s[0] != i64(items) || s[1] < 4 || s[2] < 1 || s[2] > params.n_fft / 2 + 1 || s[3] != i64(dim_t)) {
        throw std::runtime_error(fmt::format("vocal model output has shape [{}, {}, {}, {}], expected [{}, 4, <={}, {}]",
                                             s[0], s[1], s[2], s[3], items, params.n_fft / 2 + 1, dim_t));
      }
      const std::size_t item_size = static_cast<std::size_t>(s[1] * s[2] * s[3]);
      for (std::size_t b = 0; b < items; ++b, ++index) {
        const auto [pos, actual] = pending[index];
        stft_inverse_into(out.data + b * item_size, static_cast<int>(s[2]), static_cast<int>(s[3]), params.n_fft,
                          params.hop_length, sep_l, sep_r);
        const std::vector<float>* win = &full_window;
        if (actual != chunk_size) {
          hann_symmetric(actual, window);
          win = &window;
        }
        // Only the frames of the mix itself are kept; the padding is dropped.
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
    chunks_done += count;
    const int percent = chunk_percent(chunks_done, total_chunks);
    console::print_line_flushed("[PROGRESS] " + std::to_string(percent));
    if (percent != reported_percent) {
      runtime::report("vocal_separation", fmt::format("人声分离中（{}）{}%", label, percent), percent);
      reported_percent = percent;
    }
    pending.clear();
  };

  for (const ChunkLayout::Chunk& chunk : layout.chunks) {
    for (std::size_t j = 0; j < chunk_size; ++j) {
      const std::size_t m = chunk.pos + j;
      const bool inside = j < chunk.actual && m >= first && m < first + n;
      chunk_l[j] = inside ? left[m - first] * scale : 0.0f;
      chunk_r[j] = inside ? right[m - first] * scale : 0.0f;
    }
    float* spec = inputs.data() + pending.size() * per_chunk;
    stft_forward_into(chunk_l, chunk_r, params.n_fft, params.hop_length, params.dim_f, spec);
    // The lowest three bins (below about 22 Hz) are not the model's business.
    for (std::size_t c = 0; c < 4; ++c) {
      std::fill_n(spec + c * dim_f * dim_t, std::min<std::size_t>(3, dim_f) * dim_t, 0.0f);
    }
    pending.push_back(chunk);
    if (pending.size() >= batch) flush();
  }
  flush();
  console::print_line_flushed("[PROGRESS] 100");

  const float compensate = static_cast<float>(params.compensate);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < 2; ++c) {
      float divider = stems.instrumental[2 * i + c];
      if (!(divider > 1e-8f)) divider = 1.0f;
      const float vocal = stems.vocals[2 * i + c] / divider * level;
      stems.vocals[2 * i + c] = vocal;
      stems.instrumental[2 * i + c] = (c == 0 ? left[i] : right[i]) - vocal * compensate;
    }
  }
  return stems;
}

}  // namespace qvn::vocal
