// Chunked inference of the vocal model over a whole stereo mix: overlapping
// 261,120-sample excerpts, each taken through the STFT, the model and the
// inverse STFT, cross-faded with Hann weights; the instrumental stem is the
// mix minus the compensated vocals. Prints "[PROGRESS] " percentages and
// publishes "vocal_separation" transfer events as chunks finish.
//
// The mix is read front to back and the stems leave as soon as no later
// chunk covers their frames, so memory holds about one chunk's frames and
// tensors however long the mix is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vocal/model_catalogue.h"

namespace qvn::vocal {

// The first output of one model run, kept alive by owner.
struct ModelOutput {
  const float* data = nullptr;
  std::array<std::int64_t, 4> shape{};  // (batch, 4, bins, frames)
  std::shared_ptr<const void> owner;
};

// What the chunked inference needs of an inference session.
class VocalModel {
 public:
  virtual ~VocalModel() = default;
  // The active execution providers, in the session's order.
  virtual const std::vector<std::string>& providers() const = 0;
  // One run with the input "input" of the given shape (batch, 4, dim_f, dim_t).
  virtual ModelOutput run(float* input, const std::array<std::int64_t, 4>& shape) = 0;
};

// The chunk positions of a mix of `frames` frames: the mix sits after `trim`
// zero frames and is followed by pad_right zero frames (total_len in all);
// chunks start every `step` frames and span up to chunk_size of them.
struct ChunkLayout {
  std::size_t trim = 0;
  std::size_t chunk_size = 0;
  std::size_t gen_size = 0;
  std::size_t step = 0;
  std::size_t pad_right = 0;
  std::size_t total_len = 0;
  struct Chunk {
    std::size_t pos;
    std::size_t actual;  // frames of the chunk inside total_len
  };
  std::vector<Chunk> chunks;
};
ChunkLayout chunk_layout(std::size_t frames, const ModelParams& params);

// The percentage printed after chunks_done of total_chunks: at most 99.
int chunk_percent(std::size_t chunks_done, std::size_t total_chunks);

// "GPU" when a CUDA or Core ML provider is active, else "CPU".
std::string device_label(const std::vector<std::string>& providers);

// Both stems, frame-major (interleaved stereo), as many frames as the mix.
struct Stems {
  std::size_t frames = 0;
  std::vector<float> vocals;
  std::vector<float> instrumental;
};

// A mix read front to back.
class MixSource {
 public:
  virtual ~MixSource() = default;
  // Up to `frames` of the next frames of both channels; fewer only at the
  // end of the mix (0 once it is over).
  virtual std::size_t read(float* left, float* right, std::size_t frames) = 0;
};

// Where the stems go, front to back, as interleaved stereo frames (the two
// spans hold the same frames of each stem).
class StemSink {
 public:
  virtual ~StemSink() = default;
  virtual void write(std::span<const float> vocals, std::span<const float> instrumental) = 0;
};

// The largest absolute sample of both channels (NaN samples ignored).
float mix_peak(std::span<const float> left, std::span<const float> right, float peak = 0.0f);

// Separates the `frames` frames that mix delivers (44,100 Hz, non-empty),
// whose largest absolute sample is peak, into sink. Throws when mix ends
// early. A failed batched run is retried chunk by chunk; any other error
// propagates. infer_batch_size below 1 counts as 1.
void run_mdx_inference(std::size_t frames, float peak, MixSource& mix, StemSink& sink, VocalModel& session,
                       const ModelParams& params, int infer_batch_size = 1);

// The same over two equally long channels in memory, stems returned.
Stems run_mdx_inference(std::span<const float> left, std::span<const float> right, VocalModel& session,
                        const ModelParams& params, int infer_batch_size = 1);

// Two channels in memory as a MixSource.
class MemoryMix : public MixSource {
 public:
  MemoryMix(std::span<const float> left, std::span<const float> right) : left_(left), right_(right) {}
  std::size_t read(float* left, float* right, std::size_t frames) override;

 private:
  std::span<const float> left_, right_;
  std::size_t at_ = 0;
};

}  // namespace qvn::vocal
