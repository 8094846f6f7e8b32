// Conversion of device audio to the 16 kHz mono f32 that speech-to-text and the meeting
// recording take: a downmix, a one-shot windowed-sinc resampler for whole buffers and a
// streaming FFT resampler whose output lines up with its input sample for sample.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace fenlo::audio {

// Averages each group of `channels` interleaved samples; a trailing short group is still divided
// by `channels`, so the output has ceil(size / channels) samples.
std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels);

// Resamples a whole mono buffer. Never fails: when the engine cannot be built (a rate of 0) the
// input comes back unchanged, still at `from_rate`.
std::vector<float> resample_to_rate(std::span<const float> samples, std::uint32_t from_rate,
                                    std::uint32_t to_rate);

// Windowed-sinc engine with a fixed input chunk (one channel): 64 taps, cutoff at 0.95 of the
// lower rate's Nyquist frequency, 128 oversampled kernel phases with linear interpolation between
// them, Blackman-Harris squared window. Output sample k is the band-limited value at input
// position k / ratio (centred, no delay).
class SincResampler {
 public:
  static Result<std::unique_ptr<SincResampler>> create(double ratio, std::size_t chunk_frames);

  std::size_t input_frames() const { return chunk_frames_; }
  // Exactly `input_frames()` samples in; floor(input_frames() * ratio) samples out. Inputs
  // beyond either end of the chunk count as silence.
  Result<std::vector<float>> process(std::span<const float> chunk);

 private:
  SincResampler(double ratio, std::size_t chunk_frames);

  double ratio_;
  std::size_t chunk_frames_;
  std::vector<float> phases_;  // kPhases + 1 rows of kTaps weights, each row contiguous
  std::vector<float> padded_;  // chunk with kTaps zeros of margin on both sides
};

// Synchronous FFT engine with fixed input and output chunks (one channel): every call turns one
// input chunk into one output chunk by overlap-add of a band-limited spectrum, so its output is
// delayed by half an output chunk.
class FftResampler {
 public:
  static Result<std::unique_ptr<FftResampler>> create(std::uint32_t input_rate,
                                                      std::uint32_t output_rate,
                                                      std::size_t desired_chunk);
  ~FftResampler();
  FftResampler(const FftResampler&) = delete;
  FftResampler& operator=(const FftResampler&) = delete;

  std::size_t input_frames_next() const { return chunk_in_; }
  std::size_t output_frames_max() const { return chunk_out_; }
  std::size_t output_delay() const { return chunk_out_ / 2; }
  // Reads exactly `input_frames_next()` samples, writes `output_frames_max()` samples to `out`
  // (which must have room for them); answers the frames written.
  Result<std::size_t> process(const float* in, float* out);

 private:
  struct Impl;
  explicit FftResampler(std::unique_ptr<Impl> impl, std::size_t chunk_in, std::size_t chunk_out);
  std::unique_ptr<Impl> impl_;
  std::size_t chunk_in_;
  std::size_t chunk_out_;
};

// Incremental resampling of an unbounded mono stream. The engine's delay is discarded at the
// start and `finish_resampler` pads and trims, so all pushes plus the finish hold exactly
// round(total_in * output_rate / input_rate) samples aligned with the input.
struct StreamingResampler {
  std::vector<float> pending_input;
  std::unique_ptr<FftResampler> resampler;  // none when the rates are equal (pass-through)
  std::size_t chunk_frames = 0;
  std::size_t delay_frames_left = 0;
  std::uint64_t total_in = 0;
  std::uint64_t total_out = 0;
  std::uint32_t input_rate = 0;
  std::uint32_t output_rate = 0;
  std::size_t pending_start = 0;    // consumed prefix of pending_input, compacted once per push
  std::vector<float> scratch;       // one engine output chunk, reused
};

Result<StreamingResampler> new_streaming_resampler(std::uint32_t input_rate,
                                                   std::uint32_t output_rate);
std::vector<float> push_resampler_input(StreamingResampler& rs, std::span<const float> samples);
// Same as above but appends to `out`, so a caller on an audio thread can reuse one buffer.
void push_resampler_input(StreamingResampler& rs, std::span<const float> samples,
                          std::vector<float>& out);
// Takes interleaved device audio of `channels` channels: the same as pushing
// downmix_to_mono(interleaved, channels), without the intermediate buffer.
void push_resampler_input(StreamingResampler& rs, std::span<const float> interleaved,
                          std::uint16_t channels, std::vector<float>& out);
std::vector<float> finish_resampler(StreamingResampler&& rs);

}  // namespace fenlo::audio
