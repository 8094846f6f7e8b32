// Reads back a WAV file the way the speech service hears it (mono, 16 kHz), so a test can compare
// what was captured with the sound that was played, whatever form the capture was written in.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "audio/resample.hpp"

namespace fenlo::test {

// Empty when the file cannot be opened.
inline std::vector<float> read_wav_16k(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<float> data(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, data.data(), info.frames);
  sf_close(f);
  auto mono = audio::downmix_to_mono(data, static_cast<std::uint16_t>(info.channels));
  return audio::resample_to_rate(mono, static_cast<std::uint32_t>(info.samplerate), 16000);
}

}  // namespace fenlo::test
