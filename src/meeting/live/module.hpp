// The live side of a recording as a plugin: the commands that read the live transcript and the
// events the live side sends to the pages.
#pragma once

#include <functional>
#include <stop_token>

#include "bridge/module.hpp"
#include "meeting/live/transcript.hpp"
#include "stt/live_transcript.hpp"

namespace fenlo::meeting::live {


class LiveModule final : public bridge::Module {
 public:
  // `stream`: the speech-to-text stream that holds the live transcript.
  explicit LiveModule(stt::DictationStream& stream) : stream_(stream) {}

  std::string_view name() const override { return "meeting/live"; }
  void register_commands(bridge::Dispatcher& dispatcher) override;
  // Ends the sleeps of the live tasks before the runtime goes down.
  void stop() override { shutdown_.request_stop(); }
  std::stop_token shutdown_token() const { return shutdown_.get_token(); }
  std::vector<std::string_view> events() const override {
    // meeting-view://refresh, which the live setup also sends, is declared by the recording
    // module's session commands: one sender per event.
    return {live::kTranscriptStateEvent};
  }

 private:
  stt::DictationStream& stream_;
  std::stop_source shutdown_;
};

}  // namespace fenlo::meeting::live
