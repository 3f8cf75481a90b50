/*
 * Drives the vocal model over a mix of any length in overlapping chunks and blends the pieces into
 * two stems. chunk_layout fixes the chunk positions; the main loop then extends Window with the
 * samples a chunk needs, writes its spectrum into a batch slot and queues it. flush runs the
 * queued chunks and adds their weighted output to Window, after which emit sends the finished
 * frames to the sink. That order matters, because emit forgets its frames and later additions to
 * them are impossible. Positions count from the start of the padded mix, so mix frame 0 sits at
 * trim.
 */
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
  // The formula divides by a - 1, so a single-point window is handled apart. For a = 5 it gives 0,
  // 0.5, 1, 0.5, 0.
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
  // The raw parameters are tested because a negative one has already wrapped in the unsigned casts
  // above. A chunk no longer than twice trim would make gen_size zero or wrap it, and the
  // remainder below needs a divisor above zero.
  if (params.n_fft < 2 || params.hop_length < 1 || params.dim_t < 2 || l.chunk_size <= 2 * l.trim) {
    throw std::invalid_argument("vocal model parameters leave no room for a chunk");
  }
  l.gen_size = l.chunk_size - 2 * l.trim;
  // Neighbouring chunks share a quarter of their length: a chunk of 261120 gives a step of 195840
  // and an overlap of 65280.
  l.step = static_cast<std::size_t>(0.75 * static_cast<double>(l.chunk_size));
  // The remainder is below gen_size, so the right padding is at least trim + 1. With gen_size
  // 254976 and trim 3072, one frame gets 254976 - 1 + 3072 = 258047, while exactly 254976 frames
  // get a whole extra block, 258048.
  l.pad_right = l.gen_size - frames % l.gen_size + l.trim;
  l.total_len = l.trim + frames + l.pad_right;
  for (std::size_t pos = 0; pos < l.total_len; pos += l.step) {
    // Chunks near the end may be cut short. For a total of 516096 they start at 0, 195840 and
    // 391680, and the last holds 124416 frames.
    l.chunks.push_back({pos, std::min(pos + l.chunk_size, l.total_len) - pos});
  }
  return l;
}

int chunk_percent(std::size_t chunks_done, std::size_t total_chunks) {
  // The share is truncated, so 2 of 3 gives 66, and the cap leaves 100 for the line printed after
  // the last stems are out. total_chunks must be above zero.
  double share = static_cast<double>(chunks_done) / static_cast<double>(total_chunks) * 100.0;
  return std::min(99, static_cast<int>(share));
}

std::string device_label(const std::vector<std::string>& providers) {
  for (const std::string& p : providers) {
    if (p == "CUDAExecutionProvider" || p == "CoreMLExecutionProvider") return "GPU";
  }
  return "CPU";
}

float mix_peak(std::span<const float> left, std::span<const float> right, float peak) {
  for (std::span<const float> ch : {left, right}) {
    // The argument order is what skips NaN: std::max keeps its first argument when the comparison
    // is false. The starting peak lets a caller carry the maximum over several blocks.
    for (float v : ch) peak = std::max(peak, std::fabs(v));
  }
  return peak;
}

std::size_t MemoryMix::read(float* left, float* right, std::size_t frames) {
  // The left length bounds both copies, so the right channel must be at least as long.
  const std::size_t n = std::min(frames, left_.size() - at_);
  std::copy_n(left_.data() + at_, n, left);
  std::copy_n(right_.data() + at_, n, right);
  at_ += n;
  return n;
}

namespace {

// The frames of the padded mix from `base` up to the end of the furthest
// chunk read so far, capped at the mix's end: the mix itself and the two
// running sums of the overlap-add. Frames before the next chunk's start
// are final and leave through the sink.
class Window {
 public:
  Window(MixSource& mix, std::size_t first, std::size_t frames) : mix_(mix), first_(first), end_(first + frames) {}

  std::size_t base() const { return base_; }
  // There is no range check here, in right or in add: p must lie within the frames currently held.
  float left(std::size_t p) const { return in_l_[p - base_]; }
  float right(std::size_t p) const { return in_r_[p - base_]; }

  // Reads the mix up to padded frame `to` (at most the mix's end).
  void extend(std::size_t to) {
    to = std::min(to, end_);
    const std::size_t have = base_ + in_l_.size();
    if (to <= have) return;
    const std::size_t size = to - base_;
    // The five vectors keep one common length. The zero fill supplies the leading padding and
    // starts the running sums for new frames.
    for (std::vector<float>* v : {&in_l_, &in_r_, &acc_l_, &acc_r_, &weight_}) v->resize(size, 0.0f);
    // The source knows nothing of the leading padding, so reading starts at the mix's first frame.
    const std::size_t from = std::max(have, first_);
    std::size_t at = from;
    while (at < to) {
      // A source may deliver less than asked, so reading goes on until the range is full; zero
      // frames before that means the mix is shorter than announced.
      const std::size_t got = mix_.read(in_l_.data() + (at - base_), in_r_.data() + (at - base_), to - at);
      if (got == 0) throw std::runtime_error(fmt::format("the mix ended after {} of its {} frames", at - first_, end_ - first_));
      at += got;
    }
  }

  void add(std::size_t p, float vocal_l, float vocal_r, float w) {
    const std::size_t i = p - base_;
    acc_l_[i] += vocal_l;
    acc_r_[i] += vocal_r;
    // The weights are summed beside the weighted samples so that emit can normalise them: weights
    // of 0.2 and 0.9 on one frame are divided out by 1.1.
    weight_[i] += w;
  }

  // Hands the stems of the frames before padded frame `to` to sink and
  // forgets them.
  void emit(std::size_t to, float level, float compensate, StemSink& sink) {
    const std::size_t stop = std::min({to, end_, base_ + in_l_.size()});
    // Padding on either side is kept out of the stems, so the sink receives mix frames only.
    const std::size_t begin = std::max(base_, first_);
    if (stop > begin) {
      vocals_.resize(2 * (stop - begin));
      instrumental_.resize(2 * (stop - begin));
      for (std::size_t p = begin; p < stop; ++p) {
        const std::size_t i = p - base_, o = 2 * (p - begin);
        float divider = weight_[i];
        // A weight sum close to zero would blow the sample up. The negated test also catches NaN.
        if (!(divider > 1e-8f)) divider = 1.0f;
        const float vocal_l = acc_l_[i] / divider * level;
        const float vocal_r = acc_r_[i] / divider * level;
        vocals_[o] = vocal_l;
        vocals_[o + 1] = vocal_r;
        // The stored input is at the mix's own level, so the vocals must be multiplied by level
        // before they are subtracted. The compensation acts on this subtraction only and not on
        // the vocals written out.
        instrumental_[o] = in_l_[i] - vocal_l * compensate;
        instrumental_[o + 1] = in_r_[i] - vocal_r * compensate;
      }
      sink.write(vocals_, instrumental_);
    }
    // Computed before the erasing below changes the sizes. It is zero when `to` lies behind base_
    // and takes everything held when `to` lies beyond it.
    const std::size_t drop = std::min(to, base_ + in_l_.size()) - std::min(to, base_);
    for (std::vector<float>* v : {&in_l_, &in_r_, &acc_l_, &acc_r_, &weight_}) {
      v->erase(v->begin(), v->begin() + static_cast<std::ptrdiff_t>(drop));
    }
    // base_ may pass the mix's end when the next chunk starts in the right padding; extend then
    // finds nothing left to read.
    base_ = std::max(base_, to);
  }

 private:
  MixSource& mix_;
  std::size_t first_, end_;  // padded positions of the mix's first and past-last frames
  // Padded position of index 0 in the five vectors below.
  std::size_t base_ = 0;
  std::vector<float> in_l_, in_r_, acc_l_, acc_r_, weight_;
  std::vector<float> vocals_, instrumental_;
};

// Collects the stems in memory.
class MemoryStems : public StemSink {
 public:
  explicit MemoryStems(Stems& stems) : stems_(stems) {}
  void write(std::span<const float> vocals, std::span<const float> instrumental) override {
    stems_.vocals.insert(stems_.vocals.end(), vocals.begin(), vocals.end());
    stems_.instrumental.insert(stems_.instrumental.end(), instrumental.begin(), instrumental.end());
  }

 private:
  Stems& stems_;
};

}  // namespace

void run_mdx_inference(std::size_t n, float peak, MixSource& mix, StemSink& sink, VocalModel& session,
                       const ModelParams& params, int infer_batch_size) {
  if (n == 0) throw std::invalid_argument("no audio to separate: the mix has no frames");

  // Loud mixes go into the model at a peak of 0.9; the stems are brought
  // back to the mix's own level afterwards.
  const bool scaled = static_cast<double>(peak) > 0.9;
  // A peak of 1.8 gives a scale of 0.5 and a level of 2; at 0.9 or below both stay 1. An
  // understated peak would let samples above 0.9 into the model.
  const float scale = scaled ? static_cast<float>(0.9 / static_cast<double>(peak)) : 1.0f;
  const float level = scaled ? static_cast<float>(static_cast<double>(peak) / 0.9) : 1.0f;

  const ChunkLayout layout = chunk_layout(n, params);
  const std::size_t total_chunks = layout.chunks.size();
  // This prints the batch size as requested, before it is raised to at least 1.
  console::print_line_flushed(fmt::format("[VocalSep] 共 {} 个 chunk，批量大小={}", total_chunks, infer_batch_size));
  const std::size_t batch = static_cast<std::size_t>(std::max(1, infer_batch_size));
  const std::string label = device_label(session.providers());

  const std::size_t dim_f = static_cast<std::size_t>(params.dim_f);
  const std::size_t dim_t = static_cast<std::size_t>(params.dim_t);
  const std::size_t per_chunk = 4 * dim_f * dim_t;
  const std::size_t chunk_size = layout.chunk_size;
  const std::size_t first = layout.trim;  // mix frame 0 within the padded mix
  // The input tensor is sized for dim_t frames per chunk, so a different STFT length would not fit
  // its slot.
  if (static_cast<std::size_t>(stft_frames(chunk_size, params.hop_length)) != dim_t) {
    throw std::invalid_argument("vocal model parameters: the STFT of a chunk does not give dim_t frames");
  }
  const float compensate = static_cast<float>(params.compensate);

  Window window(mix, first, n);
  std::vector<float> inputs(batch * per_chunk);
  std::vector<float> chunk_l(chunk_size), chunk_r(chunk_size), sep_l(chunk_size), sep_r(chunk_size);
  std::vector<float> full_window, short_window;
  hann_symmetric(chunk_size, full_window);
  std::vector<ChunkLayout::Chunk> pending;
  std::size_t chunks_done = 0;
  // Starts below any real percentage so that the first one is published even when it is 0.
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
      // Several outputs mean the fallback ran with one chunk each; a single output covers the
      // whole queue.
      const std::size_t items = outputs.size() == 1 ? count : 1;
      // The model may return fewer bins than the full spectrum or more than four channels. The
      // item size below uses the returned shape, so each chunk is still found at its right offset.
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
          // A chunk cut short gets a window of its own length.
          hann_symmetric(actual, short_window);
          win = &short_window;
        }
        // Only the frames of the mix itself are kept; the padding is dropped.
        const std::size_t j_begin = pos < first ? first - pos : 0;
        // The inner minimum keeps the unsigned subtraction from wrapping. For a one-frame mix with
        // trim 3072, the chunk at 195840 gives 3073 - 3073 = 0, so the loop does not run.
        const std::size_t j_end = std::min(actual, first + n - std::min(first + n, pos));
        for (std::size_t j = j_begin; j < j_end; ++j) {
          const float w = (*win)[j];
          window.add(pos + j, sep_l[j] * w, sep_r[j] * w, w);
        }
      }
    }
    chunks_done += count;
    const int percent = chunk_percent(chunks_done, total_chunks);
    console::print_line_flushed("[PROGRESS] " + std::to_string(percent));
    // The console line is printed after each flush, but an event is published only on a change:
    // chunks 3 and 4 of 136 both give 2 percent and one event.
    if (percent != reported_percent) {
      runtime::report("vocal_separation", fmt::format("人声分离中（{}）{}%", label, percent), percent);
      reported_percent = percent;
    }
    pending.clear();
  };

  for (std::size_t c = 0; c < total_chunks; ++c) {
    const ChunkLayout::Chunk& chunk = layout.chunks[c];
    // The samples have to be in the window before they are read below.
    window.extend(chunk.pos + chunk.actual);
    for (std::size_t j = 0; j < chunk_size; ++j) {
      const std::size_t m = chunk.pos + j;
      // Positions outside the mix are fed as zeros, and the test also keeps the unchecked window
      // lookups in range.
      const bool inside = j < chunk.actual && m >= first && m < first + n;
      chunk_l[j] = inside ? window.left(m) * scale : 0.0f;
      chunk_r[j] = inside ? window.right(m) * scale : 0.0f;
    }
    float* spec = inputs.data() + pending.size() * per_chunk;
    stft_forward_into(chunk_l, chunk_r, params.n_fft, params.hop_length, params.dim_f, spec);
    // The lowest three bins (below about 22 Hz) are not the model's business.
    for (std::size_t ch = 0; ch < 4; ++ch) {
      std::fill_n(spec + ch * dim_f * dim_t, std::min<std::size_t>(3, dim_f) * dim_t, 0.0f);
    }
    pending.push_back(chunk);
    if (pending.size() >= batch) {
      flush();
      // No later chunk reaches back before the next one's start.
      window.emit(c + 1 < total_chunks ? layout.chunks[c + 1].pos : layout.total_len, level, compensate, sink);
    }
  }
  // Handles a last batch that did not fill up. If the loop already flushed everything, this call
  // and the emit after it do nothing.
  flush();
  window.emit(layout.total_len, level, compensate, sink);
  console::print_line_flushed("[PROGRESS] 100");
}

Stems run_mdx_inference(std::span<const float> left, std::span<const float> right, VocalModel& session,
                        const ModelParams& params, int infer_batch_size) {
  if (left.size() != right.size()) throw std::invalid_argument("the two channels of the mix differ in length");
  Stems stems;
  stems.frames = left.size();
  stems.vocals.reserve(2 * left.size());
  stems.instrumental.reserve(2 * left.size());
  MemoryMix mix(left, right);
  MemoryStems sink(stems);
  run_mdx_inference(left.size(), mix_peak(left, right), mix, sink, session, params, infer_batch_size);
  return stems;
}

}  // namespace qvn::vocal
