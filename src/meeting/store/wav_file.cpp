/*
 * Writes 16-bit mono WAV files whose header may trail the samples, and reads and repairs WAV
 * headers. WavWriter gathers the header and samples in one buffer, drain appends that buffer to
 * the file, and flush then overwrites the two size fields in place. Separate counts of bytes
 * accepted, bytes taken by the system and bytes stated in the header tie these steps together, and
 * the first failed append is kept and returned by later writes and flushes. read_wav_info walks
 * the chunks up to the samples; repair_wav_header builds on it to enlarge a header that states too
 * little.
 */
#include "meeting/store/wav_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/posix_files.hpp"

#include "base/state_files.hpp"

namespace fenlo::meeting::store {
namespace {

using persist::errno_text;

// Writes all of `data`, counting in `taken` what the system took even when it then fails (a
// full disk takes part of a write before refusing the rest).
Result<void> write_all_at(int fd, const char* data, std::size_t size, off_t offset, bool positional,
                          std::uint64_t* taken = nullptr) {
  while (size > 0) {
    ssize_t n = positional ? ::pwrite(fd, data, size, offset) : ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    // A zero-byte result sets no errno and could repeat for ever, so it is reported as a full
    // disk.
    if (n == 0) return fail(std::strerror(ENOSPC));
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
    if (taken) *taken += static_cast<std::uint64_t>(n);
  }
  return {};
}

void put_u32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8);
}
std::uint32_t get_u32(const unsigned char* p) {
  // The top byte is widened before its shift: as a promoted int, a value of 0x80 or more moved up
  // 24 bits would not fit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t get_u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

bool read_exact_at(int fd, unsigned char* out, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early. A partial read counts as a failure, so callers never use a
    // half-filled buffer.
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

SharedFile::~SharedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> SharedFile::sync() {
  // Covers only bytes already handed to the system; samples still in a writer's buffer need
  // flush() first.
  if (::fsync(fd_) != 0) return fail(errno_text());
  return {};
}

Result<WavWriter> WavWriter::create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text());
  WavWriter w(std::make_shared<SharedFile>(fd));
  char header[44] = {};
  std::memcpy(header, "RIFF", 4);
  // The 44-byte header less the 8 bytes of the RIFF tag and this field; flush adds the sample
  // bytes.
  put_u32(header + 4, 36);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  put_u32(header + 16, 16);
  put_u16(header + 20, 1);
  put_u16(header + 22, 1);
  put_u32(header + 24, kSampleRate);
  put_u32(header + 28, kSampleRate * 2);
  put_u16(header + 32, 2);
  put_u16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  put_u32(header + 40, 0);
  // The header waits in the buffer ahead of the samples, so the first drain writes it and
  // file_bytes_ counts it.
  w.buffer_.insert(w.buffer_.end(), header, header + 44);
  return w;
}

WavWriter::WavWriter(WavWriter&& other) noexcept
    : file_(std::move(other.file_)),
      buffer_(std::move(other.buffer_)),
      data_bytes_(other.data_bytes_),
      file_bytes_(other.file_bytes_),
      header_bytes_(other.header_bytes_),
      max_data_bytes_(other.max_data_bytes_),
      failure_(std::move(other.failure_)) {
  other.buffer_.clear();
}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this != &other) {
    // The file held so far gets its buffered samples and header sizes before its descriptor is let
    // go. The source ends up without a file, which makes its own destructor do nothing.
    close_quietly();
    file_ = std::move(other.file_);
    buffer_ = std::move(other.buffer_);
    other.buffer_.clear();
    data_bytes_ = other.data_bytes_;
    file_bytes_ = other.file_bytes_;
    header_bytes_ = other.header_bytes_;
    max_data_bytes_ = other.max_data_bytes_;
    failure_ = std::move(other.failure_);
  }
  return *this;
}

WavWriter::~WavWriter() { close_quietly(); }

void WavWriter::close_quietly() {
  if (!file_) return;
  // The buffer can be empty while the header lags, for instance after a size rewrite that failed.
  if (!buffer_.empty() || data_on_disk() != header_bytes_) (void)flush();
  file_.reset();
}

Result<void> WavWriter::drain() {
  if (failure_) return fail(*failure_);
  if (buffer_.empty()) return {};
  auto r = write_all_at(file_->fd(), buffer_.data(), buffer_.size(), 0, false, &file_bytes_);
  // Emptied even on failure: part of it may already be in the file, and sending it again would
  // repeat those bytes.
  buffer_.clear();
  // What the system refused is gone: every later write and flush reports it, so the recording
  // is never finished as if it were whole.
  if (!r) failure_ = r.error();
  return r;
}

Result<void> WavWriter::write_samples(std::span<const std::int16_t> samples) {
  if (failure_) return fail(*failure_);
  // Room is counted in samples. With a limit of 10 bytes and 6 accepted, 2 samples fit; of 5
  // offered, 2 are buffered and kFull is returned after the loop.
  const std::uint64_t room = (max_data_bytes_ - std::min(data_bytes_, max_data_bytes_)) / 2;
  const bool fits = samples.size() <= room;
  if (!fits) samples = samples.first(static_cast<std::size_t>(room));
  // A whole run of samples per pass, not a byte at a time: this runs on every capture tick.
  while (!samples.empty()) {
    if (buffer_.size() + 2 > kBufferBytes) {
      auto r = drain();
      if (!r) return r;
    }
    // A new writer already buffers 44 header bytes, so its first pass takes at most (8192 - 44) /
    // 2 = 4074 samples; after a drain it is 4096.
    const std::size_t n = std::min((kBufferBytes - buffer_.size()) / 2, samples.size());
    const std::size_t at = buffer_.size();
    buffer_.resize(at + 2 * n);
    char* out = buffer_.data() + at;
    for (std::size_t i = 0; i < n; ++i) {
      const auto u = static_cast<std::uint16_t>(samples[i]);
      out[2 * i] = static_cast<char>(u & 0xFF);
      out[2 * i + 1] = static_cast<char>(u >> 8);
    }
    data_bytes_ += 2 * n;
    samples = samples.subspan(n);
  }
  if (!fits) return fail(std::string(kFull));
  return {};
}

Result<void> WavWriter::write_header_sizes() {
  // Only whole samples the system took are stated, so the header never claims audio that is not
  // on disk. The limit on data_bytes_ keeps both sizes within 32 bits.
  const std::uint64_t data = data_on_disk();
  char riff[4];
  char size[4];
  put_u32(riff, static_cast<std::uint32_t>(36 + data));
  put_u32(size, static_cast<std::uint32_t>(data));
  // Positional writes leave the append position at the end of the samples.
  auto r = write_all_at(file_->fd(), riff, 4, 4, true);
  if (!r) return r;
  r = write_all_at(file_->fd(), size, 4, 40, true);
  // Updated only once both fields are written, so a failed rewrite leaves the counts unequal and
  // closing tries again.
  if (r) header_bytes_ = data;
  return r;
}

Result<void> WavWriter::flush() {
  auto drained = drain();
  // After a failed write the header is still brought up to what the file holds.
  auto header = file_bytes_ >= kHeaderBytes ? write_header_sizes() : Result<void>{};
  if (!drained) return drained;
  return header;
}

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
      // Taken as stated, without comparing it to the file size; readable_data_bytes does that.
      info.data_size = size;
      return info;
    }
    // Chunks of odd size are followed by a padding byte: one of 5 bytes takes 8 + 5 + 1 = 14. A
    // size that leads past the end makes the next read fail, which ends the loop.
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

Result<bool> repair_wav_header(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(errno_text());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto info = read_wav_info(fd);
  if (!info) return fail(info.error());
  const std::uint64_t frame = info->frame_bytes();
  if (info->format != 1 || frame == 0 || info->data_offset < 12) return false;
  const std::uint64_t body = info->file_size > info->data_offset ? info->file_size - info->data_offset : 0;
  // The RIFF size counts everything after its own field, the data chunk's samples last.
  const std::uint64_t before_data = info->data_offset - 8;
  const std::uint64_t fits = 0xFFFFFFFFull - before_data;
  // Capped so that the RIFF size still fits 32 bits, then cut to whole frames. With samples at
  // offset 44, 2-byte frames and 1001 bytes present, this gives 1000 and a RIFF size of 1036.
  std::uint64_t whole = std::min(body, fits);
  whole -= whole % frame;
  if (whole <= info->data_size) return false;
  char riff[4];
  char size[4];
  put_u32(riff, static_cast<std::uint32_t>(before_data + whole));
  put_u32(size, static_cast<std::uint32_t>(whole));
  if (auto r = write_all_at(fd, size, 4, static_cast<off_t>(info->data_offset - 4), true); !r) return fail(r.error());
  if (auto r = write_all_at(fd, riff, 4, 4, true); !r) return fail(r.error());
  // True is returned only after the new sizes have been synced to the disk.
  if (::fsync(fd) != 0) return fail(errno_text());
  return true;
}

}  // namespace fenlo::meeting::store
