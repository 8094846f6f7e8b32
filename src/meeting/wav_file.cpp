/*
 * Writes mono 16-bit PCM WAV files and finds the format and sample data in existing ones. The
 * writer gathers header and samples in one buffer, appends it to the file when it fills, and
 * corrects the two size fields in place on flush. Between flushes the sizes on disk therefore lag
 * behind the samples. The reader walks the chunk list with positional reads and stops at the first
 * data chunk.
 */
#include "meeting/wav_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/posix_files.hpp"

#include "base/state_files.hpp"

namespace fenlo::meeting {
namespace {

using persist::errno_text;

// Loops because a single write may take only part of the data. The offset matters only for
// positional writes, which leave the descriptor's own position untouched.
Result<void> write_all_at(int fd, const char* data, std::size_t size, off_t offset, bool positional) {
  while (size > 0) {
    ssize_t n = positional ? ::pwrite(fd, data, size, offset) : ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return {};
}

// WAV numbers are little-endian: 36 is stored as the bytes 24 00 00 00 in hex, whatever the
// machine's own order.
void put_u32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8);
}
std::uint32_t get_u32(const unsigned char* p) {
  // The top byte is widened to unsigned first, since shifting a value of 128 or more by 24 does
  // not fit a signed int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t get_u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

bool read_exact_at(int fd, unsigned char* out, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    // The end of the file and a read error both give false, so callers cannot tell them apart.
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Size fields hold 32 bits. A larger count sticks at the maximum instead of wrapping, so
// 4294967300 is written as 4294967295 and not as 4.
std::uint32_t clamp32(std::uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

}  // namespace

SharedFile::~SharedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Covers only what has already been written to the descriptor; samples still in a writer's buffer
// need flush() first.
Result<void> SharedFile::sync() {
  if (::fsync(fd_) != 0) return fail(errno_text());
  return {};
}

Result<WavWriter> WavWriter::create(const std::filesystem::path& path) {
  // An existing file at this path is emptied at once.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text());
  WavWriter w(std::make_shared<SharedFile>(fd));
  char header[44] = {};
  std::memcpy(header, "RIFF", 4);
  // This size leaves out the first 8 bytes of the file: 44 - 8 = 36 while there are no samples.
  put_u32(header + 4, 36);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  put_u32(header + 16, 16);
  put_u16(header + 20, 1);
  put_u16(header + 22, 1);
  put_u32(header + 24, kSampleRate);
  // Bytes per second: one channel with two bytes per sample.
  put_u32(header + 28, kSampleRate * 2);
  put_u16(header + 32, 2);
  put_u16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  put_u32(header + 40, 0);
  // The header waits in the buffer with the samples, so the file stays empty until the first
  // drain.
  w.buffer_.insert(w.buffer_.end(), header, header + 44);
  return w;
}

WavWriter::WavWriter(WavWriter&& other) noexcept
    : file_(std::move(other.file_)),
      buffer_(std::move(other.buffer_)),
      data_bytes_(other.data_bytes_),
      header_bytes_(other.header_bytes_) {
  // A moved-from vector has no promised content, so it is emptied explicitly. The source's null
  // file_ makes its destructor do nothing.
  other.buffer_.clear();
}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this != &other) {
    // The file held so far must be finished before its members are overwritten.
    close_quietly();
    file_ = std::move(other.file_);
    buffer_ = std::move(other.buffer_);
    other.buffer_.clear();
    data_bytes_ = other.data_bytes_;
    header_bytes_ = other.header_bytes_;
  }
  return *this;
}

WavWriter::~WavWriter() { close_quietly(); }

void WavWriter::close_quietly() {
  if (!file_) return;
  // The second test catches samples that were drained while the size fields still hold an older
  // count. A failure is dropped here because a destructor cannot report it; callers who need to
  // know call flush() themselves.
  if (!buffer_.empty() || data_bytes_ != header_bytes_) (void)flush();
  file_.reset();
}

Result<void> WavWriter::drain() {
  if (buffer_.empty()) return {};
  auto r = write_all_at(file_->fd(), buffer_.data(), buffer_.size(), 0, false);
  // Emptied even after a failed write, so that a part which did reach the file is not appended a
  // second time.
  buffer_.clear();
  return r;
}

Result<void> WavWriter::write_samples(std::span<const std::int16_t> samples) {
  // A whole run of samples per pass, not a byte at a time: this runs on every capture tick.
  while (!samples.empty()) {
    // Drains when not even one whole sample fits any more.
    if (buffer_.size() + 2 > kBufferBytes) {
      auto r = drain();
      if (!r) return r;
    }
    // The division rounds down, so a sample is never split between two drains.
    const std::size_t n = std::min((kBufferBytes - buffer_.size()) / 2, samples.size());
    const std::size_t at = buffer_.size();
    buffer_.resize(at + 2 * n);
    char* out = buffer_.data() + at;
    for (std::size_t i = 0; i < n; ++i) {
      // Going through unsigned gives the two's complement bytes: -2 becomes FFFE and is stored as
      // FE FF.
      const auto u = static_cast<std::uint16_t>(samples[i]);
      out[2 * i] = static_cast<char>(u & 0xFF);
      out[2 * i + 1] = static_cast<char>(u >> 8);
    }
    // Counts accepted sample bytes, buffered ones included and the header excluded.
    data_bytes_ += 2 * n;
    samples = samples.subspan(n);
  }
  return {};
}

Result<void> WavWriter::flush() {
  // Samples go out before the sizes, so a process that stops in between leaves sizes that are too
  // small rather than too large.
  auto r = drain();
  if (!r) return r;
  char riff[4];
  char data[4];
  // After 1000 samples data_bytes_ is 2000, so the fields become 2036 and 2000.
  put_u32(riff, clamp32(36 + data_bytes_));
  put_u32(data, clamp32(data_bytes_));
  // Positional writes leave the append position at the end of the samples.
  r = write_all_at(file_->fd(), riff, 4, 4, true);
  if (!r) return r;
  r = write_all_at(file_->fd(), data, 4, 40, true);
  // Updated only when both fields were written; otherwise close_quietly() still sees a difference
  // and tries again.
  if (r) header_bytes_ = data_bytes_;
  return r;
}

// The descriptor stays open and, thanks to pread, keeps its position.
Result<WavInfo> read_wav_info(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_text());
  WavInfo info;
  info.file_size = static_cast<std::uint64_t>(st.st_size);
  unsigned char head[12];
  if (!read_exact_at(fd, head, 12, 0)) return fail("file too short for a WAV header");
  if (std::memcmp(head, "RIFF", 4) != 0) return fail("no RIFF tag found");
  if (std::memcmp(head + 8, "WAVE", 4) != 0) return fail("no WAVE tag found");
  off_t pos = 12;
  bool have_format = false;
  while (true) {
    unsigned char chunk[8];
    if (!read_exact_at(fd, chunk, 8, pos)) return fail("no data chunk found");
    std::uint32_t size = get_u32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // A longer fmt chunk is accepted; what follows its first 16 bytes is skipped.
      if (size < 16) return fail("invalid fmt chunk size");
      unsigned char fmt[16];
      if (!read_exact_at(fd, fmt, 16, pos + 8)) return fail("unexpected end of file in fmt chunk");
      info.format = get_u16(fmt);
      info.channels = get_u16(fmt + 2);
      info.sample_rate = get_u32(fmt + 4);
      info.bits_per_sample = get_u16(fmt + 14);
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return fail("missing fmt chunk");
      info.data_offset = static_cast<std::uint64_t>(pos) + 8;
      // This is the size the header claims, which can differ from the bytes present; file_size
      // lets the caller compare.
      info.data_size = size;
      return info;
    }
    // Chunks are padded to an even length: one of size 5 at position 12 puts the next at 12 + 8 +
    // 5 + 1 = 26.
    pos += 8 + static_cast<off_t>(size) + (size & 1);
  }
}

Result<WavInfo> read_wav_info(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text());
  auto info = read_wav_info(fd);
  ::close(fd);
  return info;
}

}  // namespace fenlo::meeting
