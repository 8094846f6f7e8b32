// Runs a measurement in a forked child, so that it starts from a fresh process (nothing cached,
// no memory kept by the allocator from earlier runs) and its figures come back over a pipe.
// Fork only while the benchmark's process runs no other thread.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <type_traits>

namespace fenlo::bench {

// What `measure()` answered in the child; nothing when the child failed to answer.
template <typename Measure>
auto in_child(Measure measure) -> std::optional<decltype(measure())> {
  using Figures = decltype(measure());
  static_assert(std::is_trivially_copyable_v<Figures>, "the figures cross a pipe as bytes");
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(fds[0]);
    const Figures figures = measure();
    (void)!::write(fds[1], &figures, sizeof figures);
    ::_exit(0);
  }
  ::close(fds[1]);
  Figures figures{};
  const bool got = ::read(fds[0], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!got) return std::nullopt;
  return figures;
}

}  // namespace fenlo::bench
