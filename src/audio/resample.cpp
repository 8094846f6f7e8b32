#include "audio/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <numeric>

#include <fmt/format.h>
#include <fftw3.h>

#include "base/log.hpp"

namespace fenlo::audio {
namespace {

constexpr std::size_t kTaps = 64;
constexpr std::size_t kPhases = 128;
constexpr double kCutoff = 0.95;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// 4-term Blackman-Harris over u in [0, 1].
double blackman_harris(double u) {
  const double t = 2.0 * std::numbers::pi * u;
  return 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
}

// Eight independent partial sums let the compiler keep one vector register of accumulators.
inline float dot_taps(const float* __restrict x, const float* __restrict w) {
  float acc[8] = {};
  for (std::size_t j = 0; j < kTaps; j += 8) {
    for (std::size_t l = 0; l < 8; ++l) acc[l] += x[j + l] * w[j + l];
  }
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

}  // namespace

namespace {

// Writes ceil(size / channels) averages to `out`. Shared by the plain down-mix and the streaming
// resampler's fused one, so both give the same samples bit for bit.
void downmix_into(const float* __restrict in, std::size_t size, std::uint16_t channels,
                  float* __restrict out) {
  const std::size_t whole = size / channels;
  const float scale = static_cast<float>(channels);
  if (channels == 2) {
    // Halving is exact, so the multiply equals the division and lets the loop vectorise.
    for (std::size_t f = 0; f < whole; ++f) out[f] = (in[2 * f] + in[2 * f + 1]) * 0.5f;
  } else {
    for (std::size_t f = 0; f < whole; ++f) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += in[f * channels + c];
      out[f] = sum / scale;
    }
  }
  if (whole * channels < size) {
    float sum = 0.0f;
    for (std::size_t i = whole * channels; i < size; ++i) sum += in[i];
    out[whole] = sum / scale;
  }
}

}  // namespace

std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels) {
  if (channels <= 1) return {samples.begin(), samples.end()};
  std::vector<float> out((samples.size() + channels - 1) / channels);
  downmix_into(samples.data(), samples.size(), channels, out.data());
  return out;
}

// ---- windowed-sinc engine -------------------------------------------------------------------

SincResampler::SincResampler(double ratio, std::size_t chunk_frames)
    : ratio_(ratio), chunk_frames_(chunk_frames), phases_((kPhases + 1) * kTaps),
      padded_(chunk_frames + 2 * kTaps, 0.0f) {
  const double fc = kCutoff * std::min(1.0, ratio);
  for (std::size_t p = 0; p <= kPhases; ++p) {
    float* row = &phases_[p * kTaps];
    double sum = 0.0;
    for (std::size_t j = 0; j < kTaps; ++j) {
      // Tap j reads input index floor(t) - 31 + j; d is its distance from t.
      const double d = static_cast<double>(j) - 31.0 - static_cast<double>(p) / kPhases;
      const double w = blackman_harris((d + 32.0) / 64.0);
      const double v = fc * sinc(fc * d) * w * w;
      row[j] = static_cast<float>(v);
      sum += v;
    }
    // Unity gain at DC for every phase keeps a constant signal constant.
    if (sum != 0.0) {
      for (std::size_t j = 0; j < kTaps; ++j) row[j] = static_cast<float>(row[j] / sum);
    }
  }
}

Result<std::unique_ptr<SincResampler>> SincResampler::create(double ratio,
                                                             std::size_t chunk_frames) {
  if (!(ratio > 0.0) || !std::isfinite(ratio)) {
    return fail(fmt::format("invalid resampling ratio {}", ratio));
  }
  if (chunk_frames == 0) return fail("chunk size must be positive");
  return std::unique_ptr<SincResampler>(new SincResampler(ratio, chunk_frames));
}

Result<std::vector<float>> SincResampler::process(std::span<const float> chunk) {
  if (chunk.size() != chunk_frames_) {
    return fail(fmt::format("expected {} input frames, got {}", chunk_frames_, chunk.size()));
  }
  std::copy(chunk.begin(), chunk.end(), padded_.begin() + kTaps);
  const auto produced = static_cast<std::size_t>(
      std::floor(static_cast<double>(chunk_frames_) * ratio_ + 1e-9));
  std::vector<float> out(produced);
  const double step = 1.0 / ratio_;
  const float* base = padded_.data() + kTaps - 31;
  for (std::size_t k = 0; k < produced; ++k) {
    const double t = static_cast<double>(k) * step;
    const double i0 = std::floor(t);
    const double phase = (t - i0) * kPhases;
    const double pi = std::floor(phase);
    const auto row = static_cast<std::size_t>(pi);
    const float a = static_cast<float>(phase - pi);
    const float* x = base + static_cast<std::size_t>(i0);
    const float lo = dot_taps(x, &phases_[row * kTaps]);
    const float hi = dot_taps(x, &phases_[(row + 1) * kTaps]);
    out[k] = lo + a * (hi - lo);
  }
  return out;
}

std::vector<float> resample_to_rate(std::span<const float> samples, std::uint32_t from_rate,
                                    std::uint32_t to_rate) {
  if (from_rate == to_rate) return {samples.begin(), samples.end()};
  if (samples.empty()) return {};
  const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  auto engine = SincResampler::create(ratio, samples.size() + kTaps);
  if (!engine) {
    logger("fenlo_lib::audio")->error("Failed to create sinc resampler: {}", engine.error());
    return {samples.begin(), samples.end()};
  }
  std::vector<float> input(samples.size() + kTaps, 0.0f);
  std::copy(samples.begin(), samples.end(), input.begin());
  auto out = (*engine)->process(input);
  if (!out) {
    logger("fenlo_lib::audio")->error("Sinc resampling failed: {}", out.error());
    return {samples.begin(), samples.end()};
  }
  const auto keep = static_cast<std::size_t>(
      std::llround(static_cast<double>(samples.size()) * ratio));
  if (out->size() > keep) out->resize(keep);
  return std::move(*out);
}

// ---- FFT engine -----------------------------------------------------------------------------

namespace {

// FFTW's planner keeps process-wide tables and is not thread-safe: the loopback and the meeting
// pipeline may build their resamplers on different threads at once, so making and destroying
// plans is serialised. Executing a plan needs no lock.
std::mutex fftw_planner;

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
template <typename T>
using FftwArray = std::unique_ptr<T[], FftwFree>;

// SIMD-aligned, zeroed storage for FFTW's plans.
FftwArray<float> real_array(std::size_t n) {
  FftwArray<float> a(fftwf_alloc_real(n));
  if (a) std::fill_n(a.get(), n, 0.0f);
  return a;
}
FftwArray<fftwf_complex> complex_array(std::size_t n) {
  FftwArray<fftwf_complex> a(fftwf_alloc_complex(n));
  if (a) std::fill_n(reinterpret_cast<float*>(a.get()), 2 * n, 0.0f);
  return a;
}

}  // namespace

struct FftResampler::Impl {
  std::size_t fft_in = 0;   // transform sizes: fft_in / fft_out = input / output rate
  std::size_t fft_out = 0;
  std::size_t kept = 0;     // spectrum bins both transforms share
  std::size_t delay_line = 0;          // input samples held back so the delay is half a chunk
  std::vector<float> history;          // the held-back samples, oldest first
  std::vector<float> overlap;          // fft_out - chunk_out: the tail of the previous call
  FftwArray<float> time_in;            // fft_in: the delayed chunk, then zeros that never change
  FftwArray<float> time_out;           // fft_out
  FftwArray<fftwf_complex> spec_in;    // fft_in / 2 + 1 bins
  FftwArray<fftwf_complex> spec_out;   // fft_out / 2 + 1 bins
  FftwArray<fftwf_complex> filter;     // `kept` bins, already scaled for the inverse
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;

  ~Impl() {
    std::lock_guard lock(fftw_planner);
    if (forward) fftwf_destroy_plan(forward);
    if (inverse) fftwf_destroy_plan(inverse);
  }
};

FftResampler::FftResampler(std::unique_ptr<Impl> impl, std::size_t chunk_in, std::size_t chunk_out)
    : impl_(std::move(impl)), chunk_in_(chunk_in), chunk_out_(chunk_out) {}

FftResampler::~FftResampler() = default;

namespace {

// Sizes whose prime factors the FFT handles with its fast codelets.
bool fast_size(std::size_t n) {
  for (std::size_t p : {2, 3, 5}) {
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

constexpr double kStopbandDb = 100.0;

double kaiser_beta(double attenuation_db) { return 0.1102 * (attenuation_db - 8.7); }

// Modified Bessel function of order 0 by its power series, which converges fast for the window's
// arguments (at most beta, about 10); the standard library's general routine is far slower, and
// every stream designs its filter when it opens.
double bessel_i0(double x) {
  const double q = 0.25 * x * x;
  double term = 1.0;
  double sum = 1.0;
  for (int k = 1; k < 100 && term > 1e-17 * sum; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
  }
  return sum;
}

}  // namespace

Result<std::unique_ptr<FftResampler>> FftResampler::create(std::uint32_t input_rate,
                                                           std::uint32_t output_rate,
                                                           std::size_t desired_chunk) {
  if (input_rate == 0 || output_rate == 0) {
    return fail(fmt::format("sample rates must be positive (input {} Hz, output {} Hz)",
                            input_rate, output_rate));
  }
  if (desired_chunk == 0) return fail("chunk size must be positive");
  const std::uint64_t g = std::gcd(input_rate, output_rate);
  const std::uint64_t in_unit = input_rate / g;
  const std::uint64_t out_unit = output_rate / g;
  const std::uint64_t n = (desired_chunk + out_unit - 1) / out_unit;
  const std::size_t chunk_in = n * in_unit;
  const std::size_t chunk_out = n * out_unit;

  // Kaiser low-pass: flat to 0.9 of the lower Nyquist frequency, kStopbandDb down from it on.
  const double lower_nyquist = 0.5 * std::min(input_rate, output_rate);
  const double transition = 0.1 * lower_nyquist / input_rate;  // cycles per input sample
  auto taps = static_cast<std::size_t>(
      std::ceil((kStopbandDb - 8.0) / (2.285 * 2.0 * std::numbers::pi * transition)));
  // Odd for an even chunk, even for an odd one, so that holding back whole samples puts the
  // filter's centre exactly half a chunk behind; never longer than the chunk plus one.
  if ((taps % 2 == 1) != (chunk_in % 2 == 0)) ++taps;
  taps = std::min(taps, chunk_in + 1);
  const std::size_t delay_line = (chunk_in - (taps - 1)) / 2;

  // The transforms cover one chunk's linear convolution with the filter and keep the rates'
  // ratio; the smallest fast even sizes, at most twice the chunk.
  std::size_t fft_in = 2 * chunk_in;
  std::size_t fft_out = 2 * chunk_out;
  for (std::uint64_t j = (chunk_in + taps - 1 + in_unit - 1) / in_unit; j < 2 * n; ++j) {
    const std::size_t a = j * in_unit;
    const std::size_t b = j * out_unit;
    if (a % 2 == 0 && b % 2 == 0 && fast_size(a) && fast_size(b)) {
      fft_in = a;
      fft_out = b;
      break;
    }
  }

  auto impl = std::make_unique<Impl>();
  impl->fft_in = fft_in;
  impl->fft_out = fft_out;
  impl->kept = std::min(fft_in, fft_out) / 2 + 1;
  impl->delay_line = delay_line;
  impl->history.assign(delay_line, 0.0f);
  impl->overlap.assign(fft_out - chunk_out, 0.0f);
  impl->time_in = real_array(fft_in);
  impl->time_out = real_array(fft_out);
  impl->spec_in = complex_array(fft_in / 2 + 1);
  impl->spec_out = complex_array(fft_out / 2 + 1);
  impl->filter = complex_array(impl->kept);
  if (!impl->time_in || !impl->time_out || !impl->spec_in || !impl->spec_out || !impl->filter) {
    return fail("could not allocate the FFT buffers");
  }
  {
    // Measured plans run faster; planning overwrites the arrays, so it comes before any data.
    // FFTW remembers what it measured, so a second resampler of the same size plans at once.
    std::lock_guard lock(fftw_planner);
    impl->forward = fftwf_plan_dft_r2c_1d(static_cast<int>(fft_in), impl->time_in.get(),
                                          impl->spec_in.get(), FFTW_ESTIMATE);
    impl->inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(fft_out), impl->spec_out.get(),
                                          impl->time_out.get(), FFTW_ESTIMATE);
  }
  if (!impl->forward || !impl->inverse) return fail("could not plan the FFTs");
  std::fill_n(impl->time_in.get(), fft_in, 0.0f);

  const double fc = (lower_nyquist - 0.5 * 0.1 * lower_nyquist) / input_rate;  // -6 dB point
  const double centre = static_cast<double>(taps - 1) / 2.0;
  const double beta = kaiser_beta(kStopbandDb);
  const double i0_beta = bessel_i0(beta);
  std::vector<double> h(taps);
  double sum = 0.0;
  for (std::size_t i = 0; i < taps; ++i) {
    const double d = static_cast<double>(i) - centre;
    const double r = taps > 1 ? d / centre : 0.0;
    const double w = bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
    h[i] = 2.0 * fc * sinc(2.0 * fc * d) * w;
    sum += h[i];
  }
  // Unity DC gain, and the inverse transform's missing 1 / N folded in.
  const double scale = 1.0 / (sum * static_cast<double>(fft_in));
  for (std::size_t i = 0; i < taps; ++i) impl->time_in[i] = static_cast<float>(h[i] * scale);
  fftwf_execute(impl->forward);
  std::memcpy(impl->filter.get(), impl->spec_in.get(), impl->kept * sizeof(fftwf_complex));
  std::fill_n(impl->time_in.get(), fft_in, 0.0f);
  return std::unique_ptr<FftResampler>(new FftResampler(std::move(impl), chunk_in, chunk_out));
}

Result<std::size_t> FftResampler::process(const float* in, float* out) {
  Impl& s = *impl_;
  // The chunk enters delayed by the held-back samples.
  const std::size_t d = s.delay_line;
  float* t_in = s.time_in.get();
  std::memcpy(t_in, s.history.data(), d * sizeof(float));
  std::memcpy(t_in + d, in, (chunk_in_ - d) * sizeof(float));
  std::memcpy(s.history.data(), in + chunk_in_ - d, d * sizeof(float));

  fftwf_execute(s.forward);
  // Interleaved complex numbers as plain floats: the product's loop vectorises.
  const float* __restrict x = reinterpret_cast<const float*>(s.spec_in.get());
  const float* __restrict h = reinterpret_cast<const float*>(s.filter.get());
  float* __restrict y = reinterpret_cast<float*>(s.spec_out.get());
  for (std::size_t k = 0; k < 2 * s.kept; k += 2) {
    y[k] = x[k] * h[k] - x[k + 1] * h[k + 1];
    y[k + 1] = x[k] * h[k + 1] + x[k + 1] * h[k];
  }
  // The inverse overwrites its input, so the bins above the input's band are cleared each time.
  std::fill(y + 2 * s.kept, y + 2 * (s.fft_out / 2 + 1), 0.0f);
  fftwf_execute(s.inverse);

  const float* __restrict t = s.time_out.get();
  float* __restrict ov = s.overlap.data();
  const std::size_t tail = s.overlap.size();  // never longer than a chunk
  for (std::size_t i = 0; i < tail; ++i) out[i] = t[i] + ov[i];
  std::memcpy(out + tail, t + tail, (chunk_out_ - tail) * sizeof(float));
  std::memcpy(ov, t + chunk_out_, tail * sizeof(float));
  return chunk_out_;
}

// ---- streaming wrapper ----------------------------------------------------------------------

Result<StreamingResampler> new_streaming_resampler(std::uint32_t input_rate,
                                                   std::uint32_t output_rate) {
  StreamingResampler rs;
  rs.input_rate = input_rate;
  rs.output_rate = output_rate;
  if (input_rate == output_rate) return rs;
  auto engine = FftResampler::create(input_rate, output_rate, 1024);
  if (!engine) return fail(fmt::format("create resampler: {}", engine.error()));
  rs.resampler = std::move(*engine);
  rs.chunk_frames = rs.resampler->input_frames_next();
  rs.delay_frames_left = rs.resampler->output_delay();
  rs.scratch.resize(rs.resampler->output_frames_max());
  rs.pending_input.reserve(2 * rs.chunk_frames);
  return rs;
}

namespace {

void process_resampler_chunk(StreamingResampler& rs, std::vector<float>& out) {
  if (!rs.resampler) return;
  const float* chunk = rs.pending_input.data() + rs.pending_start;
  std::size_t produced = 0;
  auto written = rs.resampler->process(chunk, rs.scratch.data());
  if (written) {
    produced = *written;
  } else {
    // Silence of one chunk keeps the stream's timing when the engine fails.
    logger("fenlo_lib::audio")->error("[audio] streaming resample failed: {}", written.error());
    produced = rs.resampler->output_frames_max();
    std::fill(rs.scratch.begin(), rs.scratch.begin() + produced, 0.0f);
  }
  rs.pending_start += rs.chunk_frames;
  const std::size_t skip = std::min(produced, rs.delay_frames_left);
  rs.delay_frames_left -= skip;
  out.insert(out.end(), rs.scratch.begin() + skip, rs.scratch.begin() + produced);
  rs.total_out += produced - skip;
}

void compact_pending(StreamingResampler& rs) {
  if (rs.pending_start == 0) return;
  rs.pending_input.erase(rs.pending_input.begin(),
                         rs.pending_input.begin() + rs.pending_start);
  rs.pending_start = 0;
}

void drain_pending(StreamingResampler& rs, std::vector<float>& out) {
  while (rs.pending_input.size() - rs.pending_start >= rs.chunk_frames) {
    process_resampler_chunk(rs, out);
  }
  compact_pending(rs);
}

}  // namespace

void push_resampler_input(StreamingResampler& rs, std::span<const float> samples,
                          std::vector<float>& out) {
  rs.total_in += samples.size();
  if (!rs.resampler) {
    rs.total_out += samples.size();
    out.insert(out.end(), samples.begin(), samples.end());
    return;
  }
  rs.pending_input.insert(rs.pending_input.end(), samples.begin(), samples.end());
  drain_pending(rs, out);
}

void push_resampler_input(StreamingResampler& rs, std::span<const float> interleaved,
                          std::uint16_t channels, std::vector<float>& out) {
  if (channels <= 1) return push_resampler_input(rs, interleaved, out);
  const std::size_t frames = (interleaved.size() + channels - 1) / channels;
  rs.total_in += frames;
  std::vector<float>& target = rs.resampler ? rs.pending_input : out;
  const std::size_t at = target.size();
  target.resize(at + frames);
  downmix_into(interleaved.data(), interleaved.size(), channels, target.data() + at);
  if (!rs.resampler) {
    rs.total_out += frames;
    return;
  }
  drain_pending(rs, out);
}

std::vector<float> push_resampler_input(StreamingResampler& rs, std::span<const float> samples) {
  std::vector<float> out;
  push_resampler_input(rs, samples, out);
  return out;
}

std::vector<float> finish_resampler(StreamingResampler&& rs) {
  std::vector<float> out;
  if (rs.input_rate == 0) return out;
  const std::uint64_t target =
      (static_cast<std::uint64_t>(rs.output_rate) * rs.total_in + rs.input_rate / 2) /
      rs.input_rate;
  while (rs.resampler && rs.total_out < target) {
    if (rs.pending_input.size() - rs.pending_start < rs.chunk_frames) {
      rs.pending_input.resize(rs.pending_start + rs.chunk_frames, 0.0f);
    }
    process_resampler_chunk(rs, out);
    compact_pending(rs);
  }
  const std::uint64_t excess = rs.total_out > target ? rs.total_out - target : 0;
  out.resize(out.size() - std::min<std::uint64_t>(excess, out.size()));
  return out;
}

}  // namespace fenlo::audio
