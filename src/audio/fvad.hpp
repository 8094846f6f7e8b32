// Voice-activity detection on 16-bit mono frames: fvad-style calls over the WebRTC detector
// (built from the fetched sources, see cmake/FenloWebrtcVad.cmake), so callers never see its
// own API. A frame is 10, 20 or 30 ms of audio at the detector's rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace fenlo::audio {

struct Fvad;

// A detector at 8,000 Hz, mode 0; none when memory runs out.
Fvad* fvad_new();
void fvad_free(Fvad* inst);
// Back to the state fvad_new gives, keeping nothing of the frames seen.
void fvad_reset(Fvad* inst);
// Mode 0 (least aggressive) to 3; 0 on success, -1 for any other mode.
int fvad_set_mode(Fvad* inst, int mode);
// 8,000, 16,000, 32,000 or 48,000 Hz; 0 on success, -1 for any other rate.
int fvad_set_sample_rate(Fvad* inst, int sample_rate);
// 1 voice, 0 no voice, -1 error (a frame length that is not 10, 20 or 30 ms).
int fvad_process(Fvad* inst, const std::int16_t* frame, std::size_t length);

struct FvadDeleter {
  void operator()(Fvad* inst) const { fvad_free(inst); }
};
using FvadHandle = std::unique_ptr<Fvad, FvadDeleter>;

}  // namespace fenlo::audio
