// A recording store on a private data folder, with helpers that lay out session folders by hand.
#pragma once

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "meeting/store/storage.hpp"
#include "base/state_files.hpp"
#include "support/temp_dir.hpp"

namespace fenlo::meeting::test {

namespace fs = std::filesystem;

// A file that cannot be read comes back as the text "<missing>", so a comparison of contents fails
// with a readable value.
inline std::string slurp(const fs::path& p) { return persist::read_file(p).value_or("<missing>"); }

inline void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A 16-bit mono WAV whose header states `header_samples` and whose body holds `body_samples`.
inline std::string wav_bytes(std::uint32_t header_samples, std::uint32_t body_samples, std::uint16_t channels = 1,
                             std::uint32_t rate = 16000) {
  std::string h(44, '\0');
  // Values are copied in the host's byte order, which matches the WAV format on little-endian
  // machines.
  auto u32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(h.data() + at, &v, 4); };
  auto u16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(h.data() + at, &v, 2); };
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size leaves out its own first eight bytes, so it is 44 - 8 = 36 plus the audio: 16000
  // samples give 32036 here and 32000 at offset 40.
  u32(4, 36 + header_samples * 2);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  u32(16, 16);
  u16(20, 1);
  u16(22, channels);
  u32(24, rate);
  u32(28, rate * 2 * channels);
  u16(32, static_cast<std::uint16_t>(2 * channels));
  u16(34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  u32(40, header_samples * 2);
  for (std::uint32_t i = 0; i < body_samples; ++i) {
    // The ramp restarts at 30000 to stay within the 16-bit maximum of 32767.
    auto v = static_cast<std::int16_t>(i % 30000);
    h.append(reinterpret_cast<const char*>(&v), 2);
  }
  return h;
}

// Member order matters: `data` is built from `tmp`, and `store` from `data`, `writer` and `clock`,
// so each must be declared after what it uses.
struct StoreFixture {
  fenlo::test::TempDir tmp;
  FakeClock clock;
  persist::FileWriter writer;
  fs::path data = tmp.path() / ".fenlo";
  fs::path recordings = data / "recordings";
  store::RecordingStore store{data, writer, clock};

  fs::path folder(std::string_view id) { return recordings / std::string(id); }

  store::RecordingMeta meta_for(std::string id, std::int64_t started_secs = 1700000000) {
    store::RecordingMeta m;
    m.format = 1;
    m.session_id = std::move(id);
    m.started_at = store::WallTime(std::chrono::seconds(started_secs));
    m.mixed_path = fs::path("mixed.wav");
    return m;
  }

  // A session folder with meta.json and `seconds` of audio.
  void lay_out(const store::RecordingMeta& m, double seconds, std::string_view folder_name = {}) {
    // Passing `folder_name` gives a folder whose name differs from the session id in its
    // meta.json.
    fs::path dir = folder(folder_name.empty() ? std::string_view(m.session_id) : folder_name);
    fs::create_directories(dir);
    write_bytes(dir / "meta.json", *store::encode_recording_meta(m));
    auto samples = static_cast<std::uint32_t>(seconds * 16000);
    // Zero seconds leaves mixed.wav out altogether instead of writing an empty one; 1.5 seconds
    // gives 24000 samples at the default rate of `wav_bytes`.
    if (seconds > 0) write_bytes(dir / "mixed.wav", wav_bytes(samples, samples));
  }
};

}  // namespace fenlo::meeting::test
