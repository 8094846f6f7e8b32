// Captures what one logger target writes during a test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"

namespace fenlo::testing {

// The target's logger is shared, so the constructor adds a sink and lowers the level, and the
// destructor must undo both.
class LogCapture {
 public:
  explicit LogCapture(std::string_view target)
      : logger_(fenlo::logger(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    // Read before the level is lowered, or the destructor would restore trace.
    previous_level_ = logger_->level();
    logger_->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    // Matches by pointer, so the logger's other sinks stay.
    std::erase(sinks, sink_);
    logger_->set_level(previous_level_);
  }
  std::vector<std::string> lines() {
    auto lines = sink_->last_formatted();
    // Formatted messages end in a line break, which would spoil exact comparisons.
    for (auto& line : lines) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return lines;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_level_;
};

}  // namespace fenlo::testing
