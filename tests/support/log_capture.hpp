// Collects what the logs say during a test, so a test can assert on exact log lines: either one
// logger target's records, or every target's. Lines read "level message".
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"

namespace fenlo::test {

class LogCapture {
 public:
  // Every target, through the process's sinks; the log goes back to standard error afterwards.
  LogCapture() : sink_(make_sink()) { logging::set_sinks({sink_}); }
  // One target, at every level; its sinks and level are as before afterwards.
  explicit LogCapture(std::string_view target) : logger_(fenlo::logger(target)), sink_(make_sink()) {
    logger_->sinks().push_back(sink_);
    previous_level_ = logger_->level();
    logger_->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    if (!logger_) {
      logging::set_sinks({});
      return;
    }
    std::erase(logger_->sinks(), sink_);
    logger_->set_level(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Oldest first.
  std::vector<std::string> lines() const {
    auto all = sink_->last_formatted();
    for (auto& line : all) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return all;
  }
  // The lines, each ended by a newline.
  std::string text() const {
    std::string out;
    for (auto& line : lines()) out += line + '\n';
    return out;
  }
  bool contains(std::string_view part) const {
    auto all = lines();
    return std::ranges::any_of(all, [&](const std::string& line) { return line.find(part) != std::string::npos; });
  }

 private:
  static std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> make_sink() {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
    sink->set_pattern("%l %v");
    return sink;
  }

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_level_ = spdlog::level::info;
};

}  // namespace fenlo::test
