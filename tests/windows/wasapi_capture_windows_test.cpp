// The WASAPI capture loop against fake IAudioClient / IAudioCaptureClient objects and a fake
// clock: packets in order, silent packets as zeros, silence made up by the clock for a loopback
// that receives nothing (and never for a microphone), and the client's errors. Wine refuses real
// loopback capture, so these rules are checked here.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "platform/windows/wasapi_capture.hpp"

namespace fenlo::platform::windows {
namespace {

using namespace std::chrono_literals;

// Drives the WASAPI capture loop with no audio device: a test queues packets or sets a failing
// result, advances the fake clock, calls drain() and inspects what came out. The loop reads
// packets through FakeCaptureClient, starts and stops FakeAudioClient, and hands its audio to a
// callback that stores it in Received. Rig ties these together, so each test shares one clock, one
// packet queue and one record of chunks with its loop. Nothing here sleeps; time passes only
// through clock.advance().
class FakeAudioClient final : public IAudioClient {
 public:
  // COM asks for a null out pointer when an interface is refused, so a caller that tests the
  // pointer instead of the result also sees the failure.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The count is constant because Rig owns the fakes as plain members; a Release that deleted the
  // object would free memory that belongs to Rig.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE, DWORD, REFERENCE_TIME, REFERENCE_TIME, const WAVEFORMATEX*,
                                       LPCGUID) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*, WAVEFORMATEX**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Start() override {
    // Logged before the result is returned, so a start that fails still leaves an entry in calls.
    calls.push_back("start");
    return start_result;
  }
  HRESULT STDMETHODCALLTYPE Stop() override {
    calls.push_back("stop");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetService(REFIID, void**) override { return E_NOTIMPL; }

  HRESULT start_result = S_OK;
  std::vector<std::string> calls;
};

// The sample count must be a multiple of the channel count: frames come from an integer division,
// so 3 samples on 2 channels would count as 1 frame and lose the last sample.
struct Packet {
  std::vector<float> samples;  // interleaved
  DWORD flags = 0;
};

class FakeCaptureClient final : public IAudioCaptureClient {
 public:
  explicit FakeCaptureClient(UINT32 channels) : channels_(channels) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // Hands out the oldest packet and removes it from the queue at once, so GetNextPacketSize then
  // already describes the following one. On an empty queue only the frame count is written; data
  // and flags stay as the caller left them.
  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64*, UINT64*) override {
    if (packets.empty()) {
      *frames = 0;
      return AUDCLNT_S_BUFFER_EMPTY;
    }
    // The copy keeps the samples alive after pop_front, since the returned pointer leads into
    // held_. It stays valid until the next GetBuffer overwrites held_.
    held_ = packets.front();
    packets.pop_front();
    // A silent packet's bytes are whatever the buffer held: garbage the loop must not pass on.
    if (held_.flags & AUDCLNT_BUFFERFLAGS_SILENT) std::fill(held_.samples.begin(), held_.samples.end(), 7.0f);
    *data = reinterpret_cast<BYTE*>(held_.samples.data());
    *frames = static_cast<UINT32>(held_.samples.size() / channels_);
    *flags = held_.flags;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override {
    released += frames;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
    // The failure wins over queued packets. GetBuffer does not look at it, so a loop meets the
    // error when it asks for the next size.
    if (failure != S_OK) return failure;
    *frames = packets.empty() ? 0 : static_cast<UINT32>(packets.front().samples.size() / channels_);
    return S_OK;
  }

  std::deque<Packet> packets;
  HRESULT failure = S_OK;
  // Running total in frames, not floats, across all ReleaseBuffer calls.
  UINT32 released = 0;

 private:
  UINT32 channels_;
  Packet held_;
};

struct Received {
  std::vector<std::vector<float>> chunks;
  // Counts single floats over all chunks, so one stereo frame adds 2; expected values are
  // therefore frames times 2.
  std::size_t total() const {
    std::size_t n = 0;
    for (const auto& c : chunks) n += c.size();
    return n;
  }
  // Also true when no chunk arrived, so it proves silence only together with a check of total().
  bool all_zero() const {
    for (const auto& c : chunks)
      for (float f : c)
        if (f != 0.0f) return false;
    return true;
  }
};

// Member order matters: loop comes last, so the clock and fakes it is given exist before it and
// outlive it. The callback captures this, so a Rig must stay where it was built.
struct Rig {
  explicit Rig(bool loopback) : capture(2), loop(&client, &capture, {2, 48000, platform::SampleFormat::F32},
                                               loopback, clock, [this](platform::SampleSlice slice) {
                                                 auto floats = std::get<std::span<const float>>(slice);
                                                 // Copies the floats, because the slice may point
                                                 // into the fake's held packet, which the next
                                                 // GetBuffer replaces.
                                                 got.chunks.emplace_back(floats.begin(), floats.end());
                                               }) {}
  FakeClock clock;
  FakeAudioClient client;
  FakeCaptureClient capture;
  Received got;
  WasapiCapture loop;
};

TEST(WasapiCapture, PacketsPassInOrderAndSilentOnesAsZeros) {
  Rig rig(false);
  ASSERT_TRUE(rig.loop.drain()) << "nothing happens before start";
  ASSERT_TRUE(rig.loop.start());
  // 4, 6 and 2 samples on two channels make packets of 2, 3 and 1 frames. The middle one carries
  // ones that the fake turns into 7.0 on delivery, so zeros in the result can only come from the
  // loop honouring the silent flag.
  rig.capture.packets = {{{0.1f, 0.2f, 0.3f, 0.4f}}, {{1, 1, 1, 1, 1, 1}, AUDCLNT_BUFFERFLAGS_SILENT}, {{-0.5f, 0.5f}}};
  ASSERT_TRUE(rig.loop.drain());
  ASSERT_EQ(rig.got.chunks.size(), 3u);
  EXPECT_EQ(rig.got.chunks[0], (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_EQ(rig.got.chunks[1], std::vector<float>(6, 0.0f));
  EXPECT_EQ(rig.got.chunks[2], (std::vector<float>{-0.5f, 0.5f}));
  // 2 + 3 + 1 frames; the silent packet has to be released like the others.
  EXPECT_EQ(rig.capture.released, 6u) << "every packet released by its frame count";

  // A microphone that delivers nothing stays silent: no audio is made up for it.
  rig.clock.advance(5s);
  ASSERT_TRUE(rig.loop.drain());
  EXPECT_EQ(rig.got.chunks.size(), 3u);
  ASSERT_TRUE(rig.loop.stop());
  EXPECT_EQ(rig.client.calls, (std::vector<std::string>{"start", "stop"}));
}

TEST(WasapiCapture, LoopbackPadsSilenceByTheClockWhileNothingPlays) {
  Rig rig(true);
  ASSERT_TRUE(rig.loop.start());
  // One millisecond short of the threshold, to pin the side on which nothing may be delivered yet.
  rig.clock.advance(kSilenceAfter - 1ms);
  ASSERT_TRUE(rig.loop.drain());
  EXPECT_TRUE(rig.got.chunks.empty()) << "a short gap between packets is no silence yet";

  rig.clock.advance(1ms + 50ms);  // 100 ms since the start
  ASSERT_TRUE(rig.loop.drain());
  // The padding reaches back to the start instead of beginning at the threshold: 100 ms at 48
  // frames per ms is 4800 frames, or 9600 floats.
  EXPECT_EQ(rig.got.total(), 4800u * 2) << "100 ms of stereo frames at 48 kHz";
  EXPECT_TRUE(rig.got.all_zero());

  // The made-up audio keeps pace with the clock over many uneven calls (2.0 s in all).
  for (int i = 0; i < 18; ++i) {
    // Nine steps of 127 ms and nine of 73 ms add 1800 ms; with the 100 ms before and the 100 ms
    // after the loop that makes the 2.0 s, or 96000 frames. An error made on each call would add
    // up and show in the total.
    rig.clock.advance(std::chrono::milliseconds(i % 2 ? 73 : 127));
    ASSERT_TRUE(rig.loop.drain());
  }
  rig.clock.advance(100ms);
  ASSERT_TRUE(rig.loop.drain());
  EXPECT_EQ(rig.got.total(), 96000u * 2);

  // Real packets again: passed on as they are, and the silence restarts from the last packet.
  rig.got.chunks.clear();
  rig.capture.packets = {{{0.25f, -0.25f}}};
  ASSERT_TRUE(rig.loop.drain());
  EXPECT_EQ(rig.got.chunks, (std::vector<std::vector<float>>{{0.25f, -0.25f}}));
  // 30 ms after the packet is still under the threshold, so the one chunk stays alone.
  rig.clock.advance(30ms);
  ASSERT_TRUE(rig.loop.drain());
  EXPECT_EQ(rig.got.chunks.size(), 1u);
  rig.clock.advance(30ms);
  ASSERT_TRUE(rig.loop.drain());
  // The 2 floats of the real packet plus 60 ms of silence, 2880 stereo frames: the first 30 ms,
  // held back by the earlier drain, are filled in too.
  EXPECT_EQ(rig.got.total(), 2u + 2880u * 2) << "60 ms since the packet";

  // Paused: nothing at all, however long.
  ASSERT_TRUE(rig.loop.stop());
  rig.got.chunks.clear();
  rig.clock.advance(1s);
  ASSERT_TRUE(rig.loop.drain());
  EXPECT_TRUE(rig.got.chunks.empty());
}

TEST(WasapiCapture, ClientErrorsAreReportedWithTheirCode) {
  Rig rig(true);
  rig.client.start_result = AUDCLNT_E_SERVICE_NOT_RUNNING;
  auto started = rig.loop.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "WASAPI error 0x88890010 (the audio service is not running)");
  EXPECT_FALSE(rig.loop.running());

  // The same loop is started again, which shows that a failed start does not leave it unusable.
  rig.client.start_result = S_OK;
  ASSERT_TRUE(rig.loop.start());
  // The device went away (unplugged, or the default device changed under a loopback).
  rig.capture.failure = AUDCLNT_E_DEVICE_INVALIDATED;
  auto drained = rig.loop.drain();
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error(), "WASAPI error 0x88890004 (the audio device was removed or disabled)");
  // A code without a known explanation gives just the number, with no text in brackets. The cast
  // is needed because the literal does not fit a signed 32-bit HRESULT.
  EXPECT_EQ(describe_hresult(static_cast<HRESULT>(0x80004005)), "WASAPI error 0x80004005");
}

}  // namespace
}  // namespace fenlo::platform::windows
