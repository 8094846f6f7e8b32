// The focused text of another application read through AT-SPI 2, the Linux accessibility layer.
// Every AT-SPI call runs on one worker thread that this object owns, because libatspi keeps
// per-process state that is not safe to share between threads, and because a hung application
// blocks each call for up to about twice AT-SPI's own time-out: the caller waits for a session's
// steps only until one deadline set when the session opens, and a worker still stuck in a call
// when the next reading starts makes that reading unavailable at once instead of queueing behind
// it.
#pragma once

#include <chrono>
#include <memory>

#include "platform/focused_text.hpp"

namespace fenlo::platform::linux {

class AtspiFocusedText final : public FocusedTextAutomation {
 public:
  // A whole reading, from open() to its last step, never takes longer than this.
  static constexpr std::chrono::milliseconds kReadingDeadline{1000};
  // AT-SPI's own time-out for one call (shortened to what is left of the deadline).
  static constexpr std::chrono::milliseconds kCallTimeout{500};

  explicit AtspiFocusedText(std::chrono::milliseconds deadline = kReadingDeadline);
  // Stops the worker; one stuck in a call is left to finish on its own (it owns what it touches).
  ~AtspiFocusedText() override;
  AtspiFocusedText(const AtspiFocusedText&) = delete;
  AtspiFocusedText& operator=(const AtspiFocusedText&) = delete;

  std::unique_ptr<FocusedTextSession> open() override;

  struct Worker;

 private:
  std::chrono::milliseconds deadline_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace fenlo::platform::linux
