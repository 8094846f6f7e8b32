// fuzz-label: store
// fuzz-options: -max_len=262144
// Whatever a recording's audio file holds, reading its header must not crash and must never
// promise more samples than the file holds; repairing the header may only enlarge the stated
// size, up to the whole frames on disk, and must leave every other byte as it was.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "meeting/store/wav_file.hpp"

namespace {

std::vector<std::uint8_t> contents(int fd) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
  if (!out.empty() && ::pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fenlo::meeting::store;
  // An anonymous in-memory file: no disk, nothing left behind.
  int fd = ::memfd_create("wav", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  auto before = read_wav_info(fd);
  if (before) {
    if (before->file_size != size) std::abort();
    if (before->readable_data_bytes() > before->data_size) std::abort();
    if (before->data_offset <= size && before->readable_data_bytes() > size - before->data_offset) std::abort();
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto repaired = repair_wav_header(path);
  const auto after_bytes = contents(fd);
  if (after_bytes.size() != size) std::abort();
  if (!repaired || !*repaired) {
    if (size > 0 && std::memcmp(after_bytes.data(), data, size) != 0) std::abort();
  } else {
    auto after = read_wav_info(fd);
    if (!before || !after) std::abort();
    if (after->data_size <= before->data_size) std::abort();
    if (after->data_size > size - after->data_offset || after->data_size % after->frame_bytes() != 0) std::abort();
    for (std::size_t i = 0; i < size; ++i) {
      const bool size_field = (i >= 4 && i < 8) || (i >= after->data_offset - 4 && i < after->data_offset);
      if (!size_field && after_bytes[i] != data[i]) std::abort();
    }
  }
  ::close(fd);
  return 0;
}
