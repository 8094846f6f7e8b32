// Collects what one logger writes, so a test can assert on exact log lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"

namespace fenlo::testing {

// Attaches an extra sink for as long as the object lives, so create it before the code whose lines
// are wanted.
class LogCapture {
 public:
  explicit LogCapture(std::string_view target)
      : logger_(fenlo::logger(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
    // Set on this sink alone, so the logger's other sinks keep their own format.
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    previous_ = logger_->level();
    // Lets debug and trace lines through; the saved level returns in the destructor.
    logger_->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    std::erase(sinks, sink_);
    logger_->set_level(previous_);
  }
  // "level message" lines, oldest first.
  std::vector<std::string> lines() const {
    // Formatted entries end in a line break, which is stripped so tests can compare plain text.
    auto all = sink_->last_formatted();
    for (auto& l : all) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return all;
  }
  // Matches any part of a line, so a prefix is enough.
  bool contains(std::string_view line) const {
    for (auto& l : lines()) {
      if (l.find(line) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_;
};

}  // namespace fenlo::testing
