// Makes moving an unreadable state file aside fail, as it does on Windows when another process
// holds the file without delete sharing: every name the quarantine could take within the clock's
// current second is taken first.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "base/clock.hpp"

namespace fenlo::test {

inline void occupy_quarantine_names(const std::filesystem::path& file, Clock& clock) {
  const std::string base =
      file.string() + ".corrupt-" + format_local(clock.wall_now(), "%Y%m%d-%H%M%S");
  for (int copy = 1; copy <= 1000; ++copy) {
    std::ofstream(copy == 1 ? base : base + "-" + std::to_string(copy)) << "taken";
  }
}

// Frees what occupy_quarantine_names took.
inline void free_quarantine_names(const std::filesystem::path& file, Clock& clock) {
  const std::string base =
      file.string() + ".corrupt-" + format_local(clock.wall_now(), "%Y%m%d-%H%M%S");
  for (int copy = 1; copy <= 1000; ++copy) {
    std::filesystem::remove(copy == 1 ? base : base + "-" + std::to_string(copy));
  }
}

}  // namespace fenlo::test
