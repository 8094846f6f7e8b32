/*
 * Wraps the WebRTC voice activity detector in a handle that also remembers the sample rate and
 * mode. A new handle starts at 8000 Hz in mode 0, and each frame is judged with the settings in
 * force at that moment. Nothing here locks, so calls on one handle must not overlap.
 */
#include "audio/fvad.hpp"

#include <new>

#include "webrtc/common_audio/vad/include/webrtc_vad.h"

namespace fenlo::audio {

struct Fvad {
  VadInst* core = nullptr;
  int rate = 8000;
  int mode = 0;
};

namespace {

bool valid_rate(int rate) { return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000; }

}  // namespace

Fvad* fvad_new() {
  auto* inst = new (std::nothrow) Fvad;
  if (inst == nullptr) return nullptr;
  inst->core = WebRtcVad_Create();
  // `fvad_free` copes with a null core, so it cleans up after either failure.
  if (inst->core == nullptr || WebRtcVad_Init(inst->core) != 0) {
    fvad_free(inst);
    return nullptr;
  }
  return inst;
}

void fvad_free(Fvad* inst) {
  if (inst == nullptr) return;
  if (inst->core != nullptr) WebRtcVad_Free(inst->core);
  delete inst;
}

void fvad_reset(Fvad* inst) {
  // Initialising also returns the core to its default mode, so the fields below are set to match.
  WebRtcVad_Init(inst->core);
  inst->rate = 8000;
  inst->mode = 0;
}

int fvad_set_mode(Fvad* inst, int mode) {
  if (mode < 0 || mode > 3) return -1;
  if (WebRtcVad_set_mode(inst->core, mode) != 0) return -1;
  inst->mode = mode;
  return 0;
}

int fvad_set_sample_rate(Fvad* inst, int sample_rate) {
  if (!valid_rate(sample_rate)) return -1;
  // The core is told the rate with each frame, so it is only stored here.
  inst->rate = sample_rate;
  return 0;
}

int fvad_process(Fvad* inst, const std::int16_t* frame, std::size_t length) {
  if (inst == nullptr || frame == nullptr) return -1;
  // WebRTC takes frames of 10, 20 or 30 ms, so at 16000 Hz the length must be 160, 320 or 480
  // samples.
  if (WebRtcVad_ValidRateAndFrameLength(inst->rate, length) != 0) return -1;
  const int result = WebRtcVad_Process(inst->core, inst->rate, frame, length);
  if (result < 0) return -1;
  // Any positive result counts as speech, so callers see just 1, 0 or -1.
  return result > 0 ? 1 : 0;
}

}  // namespace fenlo::audio
