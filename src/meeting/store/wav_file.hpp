// The 16 kHz mono 16-bit PCM WAV file of a recording: a writer whose header may lag behind the
// samples (rewritten at each flush, so a crash leaves a valid file covering the audio up to the
// last flush) and a reader of the header's facts.
#pragma once

#include <algorithm>
#include <cmath>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/pcm16.hpp"
#include "base/result.hpp"

namespace fenlo::meeting::store {

// An open file descriptor shared by the writer and whoever flushes the file to the disk.
class SharedFile {
 public:
  explicit SharedFile(int fd) : fd_(fd) {}
  ~SharedFile();
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;
  int fd() const { return fd_; }
  // Flushes data and metadata to the disk; the error text of the system on failure.
  Result<void> sync();

 private:
  int fd_;
};

class WavWriter {
 public:
  static constexpr std::size_t kBufferBytes = 8192;
  static constexpr std::uint32_t kSampleRate = 16000;
  static constexpr std::uint64_t kHeaderBytes = 44;
  // The most sample bytes the header's 32-bit sizes can state (the RIFF size adds 36), whole
  // samples only. Past it the writer refuses samples rather than write a size that wraps.
  static constexpr std::uint64_t kMaxDataBytes = (0xFFFFFFFFull - 36) & ~std::uint64_t{1};
  static constexpr std::string_view kFull = "the recording has reached the largest size a WAV file can state";

  // Creates (or truncates) `path` and writes the 44-byte header with both sizes 0.
  static Result<WavWriter> create(const std::filesystem::path& path);

  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  // A writer dropped without a last flush (closed after an error, or left by a failing thread)
  // still brings the header up to date, ignoring errors, so the file reads back whole.
  ~WavWriter();

  // Buffers samples; full buffers go to the file. Error: the system's text, or kFull once the
  // data would pass the size limit (the samples that fit are kept).
  Result<void> write_samples(std::span<const std::int16_t> samples);
  // Hands the buffer to the system and rewrites both size fields to cover every sample on disk.
  // After a failed write every later flush fails too, with that write's error: the header then
  // covers what the system took, never the samples it refused.
  Result<void> flush();
  std::uint64_t data_bytes() const { return data_bytes_; }
  const std::shared_ptr<SharedFile>& file() const { return file_; }
  // Lowers the size limit (tests reach it without writing gigabytes).
  void limit_data_bytes(std::uint64_t bytes) { max_data_bytes_ = std::min(bytes, kMaxDataBytes) & ~std::uint64_t{1}; }

 private:
  explicit WavWriter(std::shared_ptr<SharedFile> file) : file_(std::move(file)) { buffer_.reserve(kBufferBytes); }
  Result<void> drain();
  Result<void> write_header_sizes();
  // The whole samples' bytes the system has taken.
  std::uint64_t data_on_disk() const {
    return file_bytes_ > kHeaderBytes ? (file_bytes_ - kHeaderBytes) & ~std::uint64_t{1} : 0;
  }
  void close_quietly();

  std::shared_ptr<SharedFile> file_;
  std::vector<char> buffer_;
  std::uint64_t data_bytes_ = 0;    // sample bytes accepted, buffered ones included
  std::uint64_t file_bytes_ = 0;    // bytes the system took, header included
  std::uint64_t header_bytes_ = 0;  // the data size the header on disk states
  std::uint64_t max_data_bytes_ = kMaxDataBytes;
  std::optional<std::string> failure_;  // the first failed write's error
};

// What a WAV header says.
struct WavInfo {
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t data_size = 0;  // as stated by the header
  std::uint64_t file_size = 0;

  // Bytes per frame (all channels of one instant); 0 for a header that names no sample width.
  std::uint64_t frame_bytes() const { return std::uint64_t{channels} * ((bits_per_sample + 7u) / 8u); }
  // The data bytes a reader can use: what the header states, cut to the whole frames the file
  // holds (a file cut short would otherwise read as the header's length of silence).
  std::uint64_t readable_data_bytes() const {
    const std::uint64_t body = file_size > data_offset ? file_size - data_offset : 0;
    const std::uint64_t frame = frame_bytes();
    const std::uint64_t whole = frame == 0 ? body : body - body % frame;
    return std::min(data_size, whole);
  }
};

// Reads the RIFF header and finds the format and data chunks. Errors name what is wrong.
Result<WavInfo> read_wav_info(int fd);
Result<WavInfo> read_wav_info(const std::filesystem::path& path);

// Brings the header of a recording that no writer has open up to the whole frames its file
// holds, as after a crash that left samples past the last header rewrite. Only ever enlarges
// the stated size (a file shorter than its header is left to readable_data_bytes) and never
// touches the samples. True when the header was rewritten; errors name what failed.
Result<bool> repair_wav_header(const std::filesystem::path& path);

// Float sample to 16-bit: clamped to [-1, 1], times 32767, truncated; NaN gives 0.
using fenlo::to_pcm16;

}  // namespace fenlo::meeting::store
