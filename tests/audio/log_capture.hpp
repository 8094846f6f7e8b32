// Test helper: collects what one log target writes.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"

namespace fenlo {

// For the cases whose only outcome is a message.
struct LogCapture {
  std::string target;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  explicit LogCapture(std::string t) : target(std::move(t)) {
    auto l = logger(target);
    l->sinks().push_back(sink);
    l->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& sinks = logger(target)->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
  }
  bool contains(std::string_view text) {
    for (auto& line : sink->last_formatted()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

}  // namespace fenlo
