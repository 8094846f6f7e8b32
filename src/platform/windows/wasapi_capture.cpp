/*
 * Moves the packets of a WASAPI client to the data callback and, for loopback, fills quiet
 * stretches with zeros. Each drain() empties the queue; if frames came, covered_until_ moves to
 * now, otherwise pad_silence() fills the gap once it has reached kSilenceAfter. Real and made-up
 * audio both leave through deliver(). Nothing is locked here, so the calls must come from one
 * thread at a time.
 */
#ifdef _WIN32

#include "platform/windows/wasapi_capture.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace fenlo::platform::windows {
namespace {

std::size_t sample_bytes(platform::SampleFormat format) {
  return format == platform::SampleFormat::I16 ? 2 : 4;
}

}  // namespace

std::string describe_hresult(HRESULT code) {
  const char* meaning = nullptr;
  switch (code) {
    case AUDCLNT_E_DEVICE_INVALIDATED: meaning = "the audio device was removed or disabled"; break;
    case AUDCLNT_E_SERVICE_NOT_RUNNING: meaning = "the audio service is not running"; break;
    case AUDCLNT_E_WRONG_ENDPOINT_TYPE: meaning = "the device cannot be captured this way"; break;
    case AUDCLNT_E_UNSUPPORTED_FORMAT: meaning = "the device does not take this format"; break;
    case AUDCLNT_E_DEVICE_IN_USE: meaning = "the device is in exclusive use"; break;
    case AUDCLNT_E_NOT_INITIALIZED: meaning = "the stream is not initialized"; break;
    case AUDCLNT_E_BUFFER_ERROR: meaning = "the capture buffer could not be read"; break;
    case E_OUTOFMEMORY: meaning = "out of memory"; break;
    default: break;
  }
  // HRESULT is signed; the cast makes a failure print as its usual eight hex digits.
  auto hex = static_cast<std::uint32_t>(code);
  return meaning ? fmt::format("WASAPI error 0x{:08X} ({})", hex, meaning) : fmt::format("WASAPI error 0x{:08X}", hex);
}

WasapiCapture::WasapiCapture(IAudioClient* client, IAudioCaptureClient* capture, platform::StreamConfig format,
                             bool loopback, Clock& clock, platform::DataCallback on_data)
    : client_(client), capture_(capture), format_(format), loopback_(loopback), clock_(clock),
      on_data_(std::move(on_data)) {}

Result<void> WasapiCapture::start() {
  if (running_) return {};
  HRESULT hr = client_->Start();
  if (FAILED(hr)) return fail(describe_hresult(hr));
  running_ = true;
  // Padding counts from here, so the time before the start or during a pause is not filled with
  // silence.
  covered_until_ = clock_.now();
  return {};
}

Result<void> WasapiCapture::stop() {
  if (!running_) return {};
  // Cleared before the call, so the object counts as stopped even if Stop fails, and a second
  // stop() does nothing.
  running_ = false;
  HRESULT hr = client_->Stop();
  if (FAILED(hr)) return fail(describe_hresult(hr));
  return {};
}

Result<void> WasapiCapture::drain() {
  if (!running_) return {};
  bool received = false;
  for (;;) {
    UINT32 waiting = 0;
    HRESULT hr = capture_->GetNextPacketSize(&waiting);
    if (FAILED(hr)) return fail(describe_hresult(hr));
    if (waiting == 0) break;
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
    if (FAILED(hr)) return fail(describe_hresult(hr));
    // This is a success code, so FAILED lets it through; no buffer was handed out and none must be
    // released.
    if (hr == AUDCLNT_S_BUFFER_EMPTY) break;
    // The data is valid only until ReleaseBuffer, so the callback must use or copy it before
    // returning.
    deliver(data, frames, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0);
    hr = capture_->ReleaseBuffer(frames);
    if (FAILED(hr)) return fail(describe_hresult(hr));
    received = received || frames > 0;
  }
  const auto now = clock_.now();
  if (received) {
    covered_until_ = now;
  } else if (loopback_ && now - covered_until_ >= kSilenceAfter) {
    pad_silence(now);
  }
  return {};
}

void WasapiCapture::deliver(const BYTE* data, UINT32 frames, bool silent) {
  if (frames == 0) return;
  // Samples count across channels: 480 stereo frames of F32 are 960 samples and 3840 bytes.
  const std::size_t count = static_cast<std::size_t>(frames) * format_.channels;
  const std::size_t bytes = count * sample_bytes(format_.sample_format);
  if (silent || !data) {
    // Grows when needed and is only ever read afterwards, so it stays zero and is reused.
    if (zeros_.size() < bytes) zeros_.assign(bytes, 0);
    data = zeros_.data();
  }
  switch (format_.sample_format) {
    case platform::SampleFormat::I16:
      on_data_(std::span<const std::int16_t>(reinterpret_cast<const std::int16_t*>(data), count));
      break;
    case platform::SampleFormat::I32:
      on_data_(std::span<const std::int32_t>(reinterpret_cast<const std::int32_t*>(data), count));
      break;
    default:
      on_data_(std::span<const float>(reinterpret_cast<const float*>(data), count));
      break;
  }
}

// Whole frames for the time not yet covered; the remainder waits for the next call, so the
// made-up audio keeps pace with the clock however the calls fall.
void WasapiCapture::pad_silence(Clock::Instant now) {
  using namespace std::chrono;
  const auto gap = duration_cast<nanoseconds>(now - covered_until_);
  const auto ns = static_cast<std::uint64_t>(gap.count());
  // Whole seconds and the rest are scaled apart to keep the products within 64 bits: 1.5 s at
  // 48000 Hz gives 48000 + 24000 = 72000 frames.
  const std::uint64_t frames =
      ns / 1'000'000'000ull * format_.sample_rate + ns % 1'000'000'000ull * format_.sample_rate / 1'000'000'000ull;
  if (frames == 0) return;
  // In pieces of at most a second, so a long gap (a stalled thread) never asks for a huge buffer.
  std::uint64_t left = frames;
  while (left > 0) {
    const auto piece = static_cast<UINT32>(std::min<std::uint64_t>(left, format_.sample_rate));
    deliver(nullptr, piece, true);
    left -= piece;
  }
  // Advances by the time of the frames delivered, not to now. At 44100 Hz a gap of 50.01 ms gives
  // 2205 frames, exactly 50 ms, and the other 10 µs stay in the next gap.
  covered_until_ += nanoseconds(frames / format_.sample_rate * 1'000'000'000ull +
                                frames % format_.sample_rate * 1'000'000'000ull / format_.sample_rate);
}

}  // namespace fenlo::platform::windows

#endif
