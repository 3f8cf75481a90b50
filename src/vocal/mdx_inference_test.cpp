#include "vocal/mdx_inference.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "vocal/onnx_session.h"
#include "vocal/vocal_test_util.h"
#include "vocal/whole_mix_reference.h"

namespace qvn::vocal {
namespace {

TEST(ChunkLayout, Table) {
  struct Case {
    std::size_t frames, pad_right, total_len, chunks, last_pos, last_actual;
  };
  // The one-minute row works out as follows: 2646000 leaves 96240 over ten blocks of 254976, so
  // the padding is 254976 - 96240 + 3072 = 161808. The total of 2810880 then holds 15 starts, the
  // last at 14 * 195840 = 2741760 with 69120 frames left.
  const Case cases[] = {
      {1, 258047, 261120, 2, 195840, 65280},
      {254976, 258048, 516096, 3, 391680, 124416},  // exactly gen_size: a whole extra block
      {254977, 258047, 516096, 3, 391680, 124416},
      {2646000, 161808, 2810880, 15, 2741760, 69120},  // one minute
      {26460000, 60576, 26523648, 136, 26438400, 85248},  // ten minutes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    ChunkLayout l = chunk_layout(c.frames, ModelParams{});
    EXPECT_EQ(l.trim, 3072u);
    EXPECT_EQ(l.chunk_size, 261120u);
    EXPECT_EQ(l.gen_size, 254976u);
    EXPECT_EQ(l.step, 195840u);
    EXPECT_EQ(l.pad_right, c.pad_right);
    EXPECT_EQ(l.total_len, c.total_len);
    ASSERT_EQ(l.chunks.size(), c.chunks);
    EXPECT_EQ(l.chunks.back().pos, c.last_pos);
    EXPECT_EQ(l.chunks.back().actual, c.last_actual);
    // Even one frame is padded to 261120, so the first chunk is a full one in each row.
    EXPECT_EQ(l.chunks.front().actual, std::min<std::size_t>(261120, c.total_len));
  }
}

TEST(ChunkPercent, Table) {
  std::vector<int> minute;
  for (std::size_t done = 1; done <= 15; ++done) minute.push_back(chunk_percent(done, 15));
  // Values are cut, not rounded: 1 of 15 is 6.67 and gives 6. The last one would be 100 and is
  // capped.
  EXPECT_EQ(minute, (std::vector<int>{6, 13, 20, 26, 33, 40, 46, 53, 60, 66, 73, 80, 86, 93, 99}));
  std::vector<int> ten_minutes;
  for (std::size_t done = 1; done <= 11; ++done) ten_minutes.push_back(chunk_percent(done, 136));
  // Over a long mix neighbouring chunks can share a percentage, as 3 and 4 of 136 do with 2.
  EXPECT_EQ(ten_minutes, (std::vector<int>{0, 1, 2, 2, 3, 4, 5, 5, 6, 7, 8}));
  EXPECT_EQ(chunk_percent(29, 100), 28);  // 29 / 100 * 100 is 28.999... in binary
  EXPECT_EQ(chunk_percent(3, 3), 99);
}

// Sums one sine per (frequency, amplitude) pair at 44100 Hz. The phase shifts every sine alike,
// which lets the two channels differ.
std::vector<float> tones(std::size_t n, std::initializer_list<std::pair<double, double>> parts, double phase = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    double v = 0;
    for (auto [hz, amp] : parts) v += amp * std::sin(2 * std::numbers::pi * hz * i / 44100.0 + phase);
    out[i] = static_cast<float>(v);
  }
  return out;
}

// Amplitude of the hz component of one channel of interleaved stereo, over
// frames [from, to).
double amplitude(const std::vector<float>& stereo, int channel, double hz, std::size_t from, std::size_t to) {
  // Correlating with both sine and cosine makes the result independent of the tone's phase. The
  // mean of a squared sine is one half, hence the factor 2 at the end.
  double s = 0, c = 0;
  for (std::size_t i = from; i < to; ++i) {
    double a = 2 * std::numbers::pi * hz * i / 44100.0;
    s += stereo[2 * i + channel] * std::sin(a);
    c += stereo[2 * i + channel] * std::cos(a);
  }
  return 2 * std::hypot(s, c) / static_cast<double>(to - from);
}

struct Separation {
  // Capturing starts when the object is built, so it has to exist before the run whose output is
  // checked.
  testing::ConsoleCapture capture;
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = capture.out();
    for (std::size_t pos = 0, end; pos < text.size(); pos = end + 1) {
      end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      // Transfer events share the console with the plain lines; they are left out here and read
      // through partial_events instead.
      if (!line.starts_with("[PARTIAL] ")) out.push_back(line);
    }
    return out;
  }
};

TEST(MdxInference, LowAndHighTonesLandInTheirStems) {
  // The padded total is 516096, giving starts at 0, 195840 and 391680. The mix ends at padded
  // frame 303072, so the first two chunks overlap inside it and the third covers padding alone.
  const std::size_t n = 300000;  // three chunks, cross-faded inside the mix
  std::vector<float> left = tones(n, {{200, 0.3}, {3000, 0.2}});
  std::vector<float> right = tones(n, {{200, 0.25}, {3000, 0.3}}, 0.5);
  OnnxVocalModel model(test::standin_model(), false, {});
  Separation s;
  Stems stems = run_mdx_inference(left, right, model, ModelParams{});
  ASSERT_EQ(stems.frames, n);
  ASSERT_EQ(stems.vocals.size(), 2 * n);
  ASSERT_EQ(stems.instrumental.size(), 2 * n);

  // The first and last 10000 frames are left out so that edge effects do not disturb the measured
  // amplitudes.
  const std::size_t from = 10000, to = n - 10000;
  const double want[2][2] = {{0.3, 0.2}, {0.25, 0.3}};  // [channel][low, high]
  for (int ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE(ch);
    EXPECT_NEAR(amplitude(stems.vocals, ch, 3000, from, to), want[ch][1], 0.002);
    EXPECT_LT(amplitude(stems.vocals, ch, 200, from, to), 0.002);
    EXPECT_NEAR(amplitude(stems.instrumental, ch, 200, from, to), want[ch][0], 0.002);
    // What stays of the high tone is the compensation's overshoot.
    EXPECT_NEAR(amplitude(stems.instrumental, ch, 3000, from, to), 0.035 * want[ch][1], 0.002);
  }
  // The instrumental is the mix minus 1.035 times the vocals, so this sum holds however well the
  // model separates, and the tolerance only has to cover rounding.
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_NEAR(stems.instrumental[2 * i] + 1.035f * stems.vocals[2 * i], left[i], 1e-6) << i;
  }

  EXPECT_EQ(s.lines(), (std::vector<std::string>{"[VocalSep] 共 3 个 chunk，批量大小=1", "[PROGRESS] 33",
                                                 "[PROGRESS] 66", "[PROGRESS] 99", "[PROGRESS] 100"}));
  std::vector<json::Json> events = s.capture.partial_events();
  // One event for each of the three chunks; the closing 100 is a console line without an event.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["transfer_stage"], "vocal_separation");
  EXPECT_EQ(events[0]["message"], "人声分离中（CPU）33%");
  EXPECT_EQ(events[0]["state"], "processing");
  EXPECT_EQ(events[2]["progress"], 99);
}

TEST(MdxInference, LoudMixKeepsItsLevel) {
  const std::size_t n = 50000;
  // The left amplitudes add up to 1.8, twice the 0.9 limit, so halving the samples moves the mix
  // from the scaled path to the unscaled one.
  std::vector<float> loud_l = tones(n, {{200, 1.0}, {3000, 0.8}}), loud_r = tones(n, {{300, 0.9}, {5000, 0.7}});
  std::vector<float> half_l(n), half_r(n);
  for (std::size_t i = 0; i < n; ++i) {
    half_l[i] = loud_l[i] * 0.5f;
    half_r[i] = loud_r[i] * 0.5f;
  }
  OnnxVocalModel model(test::standin_model(), false, {});
  // Held only to keep the console output of both runs captured.
  Separation quiet;
  Stems loud = run_mdx_inference(loud_l, loud_r, model, ModelParams{});
  Stems half = run_mdx_inference(half_l, half_r, model, ModelParams{});
  // The half-level mix peaks below 0.9 and goes in as it is; the loud one is
  // scaled to 0.9 for the model and comes back at its own level: twice the
  // half-level stems, and mix = instrumental + 1.035 x vocals.
  for (std::size_t i = 0; i < 2 * n; ++i) {
    ASSERT_NEAR(loud.vocals[i], 2 * half.vocals[i], 2e-5) << i;
    ASSERT_NEAR(loud.instrumental[i], 2 * half.instrumental[i], 2e-5) << i;
  }
  // The sum is checked on the right channel here, at the odd indices of the interleaved stems.
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_NEAR(loud.instrumental[2 * i + 1] + 1.035f * loud.vocals[2 * i + 1], loud_r[i], 2e-6) << i;
  }
}

TEST(MdxInference, BatchesAndTheirFallback) {
  const std::size_t n = 300000;
  std::vector<float> left = tones(n, {{200, 0.3}, {3000, 0.2}}), right = tones(n, {{440, 0.3}});
  OnnxVocalModel any_batch(test::standin_model(), false, {});
  // This variant accepts one chunk per run, which forces the fallback for larger batches.
  OnnxVocalModel batch_of_one(test::standin_model(true), false, {});
  Stems reference;
  {
    Separation s;
    reference = run_mdx_inference(left, right, any_batch, ModelParams{}, 0);  // 0 counts as 1
    // The line shows the requested 0 although the run works with 1.
    EXPECT_EQ(s.lines()[0], "[VocalSep] 共 3 个 chunk，批量大小=0");
    // The heading, three chunk percentages and the final 100.
    EXPECT_EQ(s.lines().size(), 5u);
  }
  {
    Separation s;  // more than there are chunks: one run after the loop
    Stems all = run_mdx_inference(left, right, any_batch, ModelParams{}, 5);
    // Three chunks never fill a batch of five, so the flush after the loop runs them together: 3
    // of 3 is capped to 99, with one event.
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"[VocalSep] 共 3 个 chunk，批量大小=5", "[PROGRESS] 99",
                                                   "[PROGRESS] 100"}));
    EXPECT_EQ(s.capture.partial_events().size(), 1u);
    // Exact equality is intended: grouping chunks into batches must not change a single sample.
    EXPECT_EQ(all.vocals, reference.vocals);
    EXPECT_EQ(all.instrumental, reference.instrumental);
  }
  {
    Separation s;  // a batch of two is refused by the model: run one by one
    Stems pairs = run_mdx_inference(left, right, batch_of_one, ModelParams{}, 2);
    // The two chunks of the refused batch are rerun singly but reported together as 66. The third
    // is left for the flush after the loop.
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"[VocalSep] 共 3 个 chunk，批量大小=2", "[PROGRESS] 66",
                                                   "[PROGRESS] 99", "[PROGRESS] 100"}));
    EXPECT_EQ(pairs.vocals, reference.vocals);
    EXPECT_EQ(pairs.instrumental, reference.instrumental);
  }
}

TEST(MdxInference, ShortMixAndBadInput) {
  OnnxVocalModel model(test::standin_model(), false, {});
  Separation s;
  // One frame still makes two chunks, at 0 and 195840. The second lies wholly in the padding, yet
  // it counts towards progress.
  std::vector<float> one = {0.5f}, other = {-0.25f};
  Stems stems = run_mdx_inference(one, other, model, ModelParams{});
  EXPECT_EQ(stems.frames, 1u);
  EXPECT_EQ(s.lines(), (std::vector<std::string>{"[VocalSep] 共 2 个 chunk，批量大小=1", "[PROGRESS] 50",
                                                 "[PROGRESS] 99", "[PROGRESS] 100"}));
  // A peak of zero must not lead to a division: the mix stays unscaled and both stems come out
  // exactly zero.
  std::vector<float> silence(1000, 0.0f);
  Stems quiet = run_mdx_inference(silence, silence, model, ModelParams{});
  EXPECT_EQ(quiet.vocals, std::vector<float>(2000, 0.0f));
  EXPECT_EQ(quiet.instrumental, std::vector<float>(2000, 0.0f));

  // Cleared so that the last check proves both refusals come before anything is printed.
  s.capture.clear();
  std::vector<float> none;
  EXPECT_THROW(run_mdx_inference(none, none, model, ModelParams{}), std::invalid_argument);
  // One frame against 1000: the in-memory overload refuses channels of unequal length before it
  // starts.
  EXPECT_THROW(run_mdx_inference(one, silence, model, ModelParams{}), std::invalid_argument);
  EXPECT_EQ(s.capture.out(), "");
}

// A mix handed out in ragged pieces that notes how far reading runs ahead
// of the stems already handed on.
struct RaggedMix : MixSource {
  std::span<const float> left, right;
  // Refers to the sink's own counter, so the sink must be created first and outlive this mix.
  const std::size_t& written;
  std::size_t at = 0, ahead = 0;
  // The fixed seed makes the piece sizes the same in every run.
  std::uint32_t x = 12345;
  RaggedMix(std::span<const float> l, std::span<const float> r, const std::size_t& w) : left(l), right(r), written(w) {}
  std::size_t read(float* l, float* r, std::size_t frames) override {
    x = x * 1664525u + 1013904223u;
    // Pieces hold 1 to 9000 frames. The added 1 matters because a zero before the end would be
    // taken for the end of the mix; zero comes only once the samples are used up.
    const std::size_t n = std::min({frames, left.size() - at, std::size_t{1} + (x >> 8) % 9000});
    std::memcpy(l, left.data() + at, n * sizeof(float));
    std::memcpy(r, right.data() + at, n * sizeof(float));
    at += n;
    // Frames read so far minus frames already written, kept at its maximum.
    ahead = std::max(ahead, at - written);
    return n;
  }
};

struct CollectedStems : StemSink {
  std::vector<float> vocals, instrumental;
  std::size_t frames = 0, largest = 0;
  void write(std::span<const float> v, std::span<const float> i) override {
    EXPECT_EQ(v.size(), i.size());
    vocals.insert(vocals.end(), v.begin(), v.end());
    instrumental.insert(instrumental.end(), i.begin(), i.end());
    // Each frame is two interleaved samples. RaggedMix reads this count during the run, so it must
    // be updated with every write.
    frames += v.size() / 2;
    largest = std::max(largest, v.size() / 2);
  }
};

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // Comparing bytes is stricter than comparing values: 0.0 and -0.0 differ here, while NaNs with
  // the same bits are equal.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The stems leave as the chunks finish, reading stays about one chunk ahead
// of them, and every bit equals the whole-mix computation's.
TEST(MdxInference, StreamedStemsEqualTheWholeMixComputation) {
  OnnxVocalModel any_batch(test::standin_model(), false, {});
  OnnxVocalModel batch_of_one(test::standin_model(true), false, {});
  struct Case {
    std::size_t frames;
    int batch;
    double gain;  // above about 1.7 the mix is scaled for the model
    bool single_runs;
  };
  // The rows cover a single frame, exactly one gen_size block, a mix whose last 3089 frames reach
  // into a third chunk, and four chunks at batch 3 (one full batch and a rest) and batch 2. The
  // last row also uses the one-chunk model, so both of its batches fall back.
  const Case cases[] = {
      {1, 1, 1.0, false},       {254976, 1, 1.0, false}, {2 * 195840 + 17, 1, 2.5, false},
      {700000, 3, 1.0, false},  {700000, 2, 3.0, true},
  };
  const ModelParams params;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frames << " frames, batch " << c.batch);
    std::vector<float> left = tones(c.frames, {{200, 0.3 * c.gain}, {3000, 0.2 * c.gain}});
    std::vector<float> right = tones(c.frames, {{440, 0.3 * c.gain}, {7000, 0.25 * c.gain}}, 0.3);
    VocalModel& model = c.single_runs ? static_cast<VocalModel&>(batch_of_one) : any_batch;
    Separation s;
    // The reference is computed from the same model, parameters and batch size, so a difference
    // can only come from how the mix is streamed.
    const Stems want = test::whole_mix_reference(left, right, model, params, c.batch);

    CollectedStems got;
    RaggedMix mix(left, right, got.frames);
    run_mdx_inference(c.frames, mix_peak(left, right), mix, got, model, params, c.batch);
    EXPECT_EQ(got.frames, c.frames);
    EXPECT_TRUE(same_bits(got.vocals, want.vocals));
    EXPECT_TRUE(same_bits(got.instrumental, want.instrumental));
    const std::size_t step = 195840, chunk = 261120;
    // A batch spans one chunk plus a step for each further one, for example 261120 + 2 * 195840 =
    // 652800 frames at batch 3. Reading further ahead would mean that finished frames are being
    // held back.
    EXPECT_LE(mix.ahead, chunk + (c.batch - 1) * step);
    // Each chunk of a batch releases at most one step of frames, so a single write at batch 3
    // stays within 587520.
    EXPECT_LE(got.largest, c.batch * step);

    // The in-memory overload has to give the same bits as the streamed run.
    const Stems whole = run_mdx_inference(left, right, model, params, c.batch);
    EXPECT_TRUE(same_bits(whole.vocals, want.vocals));
    EXPECT_TRUE(same_bits(whole.instrumental, want.instrumental));
  }

  // A mix that ends before the frames it announced.
  std::vector<float> left = tones(1000, {{200, 0.3}}), right = left;
  CollectedStems got;
  RaggedMix mix(left, right, got.frames);
  Separation s;
  // The source holds 1000 frames but 2000 are announced, so a read returns zero with frames still
  // due and the run throws.
  EXPECT_THROW(run_mdx_inference(2000, 0.3f, mix, got, any_batch, params), std::runtime_error);
}

TEST(VocalSession, ProviderPlanTable) {
  struct Case {
    bool use_gpu;
    std::vector<std::string> available;
    std::vector<std::string> providers;
    bool gpu_ready;
    std::string line;
  };
  // CUDA being available does not help in the second row: the plan looks for Core ML and otherwise
  // takes the CPU. The third row keeps to the CPU although Core ML is there.
  const std::vector<Case> cases = {
      {true, {COREML_PROVIDER, CPU_PROVIDER}, {COREML_PROVIDER, CPU_PROVIDER}, true, ""},
      {true, {CUDA_PROVIDER, CPU_PROVIDER}, {CPU_PROVIDER}, false, "[VocalSep] CoreML 不可用，使用 CPU\n"},
      {false, {COREML_PROVIDER, CPU_PROVIDER}, {CPU_PROVIDER}, false, "[VocalSep] 用户选择 CPU 模式，跳过 GPU 检测\n"},
  };
  for (const Case& c : cases) {
    testing::ConsoleCapture capture;
    ProviderPlan plan = plan_providers(c.use_gpu, c.available);
    std::vector<std::string> names;
    for (const auto& p : plan.providers) names.push_back(p.name);
    EXPECT_EQ(names, c.providers);
    EXPECT_EQ(plan.gpu_ready, c.gpu_ready);
    EXPECT_EQ(capture.out(), c.line);
    // Options are compared only where the first provider is Core ML.
    if (c.gpu_ready) {
      using Options = std::vector<std::pair<std::string, std::string>>;
      EXPECT_EQ(plan.providers[0].options, (Options{{"MLComputeUnits", "CPUAndGPU"}, {"ModelFormat", "MLProgram"}}));
    }
  }

  // The label depends on the list alone, so CUDA counts as GPU here even though the plan above
  // does not choose it.
  EXPECT_EQ(device_label({CUDA_PROVIDER, CPU_PROVIDER}), "GPU");
  EXPECT_EQ(device_label({COREML_PROVIDER}), "GPU");
  EXPECT_EQ(device_label({CPU_PROVIDER}), "CPU");
  // In these cases GPU needs both flags true and Core ML in the list; changing any one of the
  // three gives CPU.
  EXPECT_EQ(separation_device(true, true, {COREML_PROVIDER, CPU_PROVIDER}), "GPU");
  EXPECT_EQ(separation_device(true, false, {CUDA_PROVIDER, CPU_PROVIDER}), "CPU");
  EXPECT_EQ(separation_device(false, true, {COREML_PROVIDER, CPU_PROVIDER}), "CPU");
  EXPECT_EQ(separation_device(true, true, {CPU_PROVIDER}), "CPU");
  EXPECT_EQ(provider_list_text({COREML_PROVIDER, CPU_PROVIDER}), "['CoreMLExecutionProvider', 'CPUExecutionProvider']");
}

TEST(VocalSession, ThisRuntimeRunsOnTheCpu) {
  {
    testing::ConsoleCapture capture;  // what this machine offers
    OnnxVocalModel model(test::standin_model(), true);
    // This holds only with a runtime that does not offer Core ML; elsewhere the expected provider
    // and messages would differ.
    EXPECT_EQ(model.providers(), std::vector<std::string>{CPU_PROVIDER});
    EXPECT_FALSE(model.gpu_ready());
    EXPECT_EQ(capture.out(), "[VocalSep] CoreML 不可用，使用 CPU\n[VocalSep] 实际激活的 EP: ['CPUExecutionProvider']\n");
  }
  {
    testing::ConsoleCapture capture;  // Core ML listed, but not in this runtime: a silent fallback
    OnnxVocalModel model(test::standin_model(), true, {COREML_PROVIDER, CPU_PROVIDER});
    EXPECT_EQ(model.providers(), std::vector<std::string>{CPU_PROVIDER});
    // gpu_ready stays true although only the CPU is active, so it reflects the plan made from the
    // given list, and providers() has to be asked for what really runs.
    EXPECT_TRUE(model.gpu_ready());
    EXPECT_EQ(capture.out(),
              "[VocalSep] 实际激活的 EP: ['CPUExecutionProvider']\n"
              "[VocalSep] ⚠️ 警告：请求 CUDA 但 onnxruntime 静默回退到 CPU！\n");
  }
  testing::ConsoleCapture capture;
  // The file is not a model, so loading must throw; the exception type is left open.
  EXPECT_ANY_THROW(OnnxVocalModel(std::string(QVN_SOURCE_DIR) + "/README.md", false));
}

}  // namespace
}  // namespace qvn::vocal
