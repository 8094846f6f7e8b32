// The speech-to-text room as a plugin: the one stream of the app's life, with the live transcript
// it holds. Dictation opens its sessions on it; a meeting recording takes the link over and reads
// the transcript; the pages' transcript commands read it too. Built before both, so neither
// reaches the other for it.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "stt/live_transcript.hpp"

namespace fenlo::stt {

class Module {
 public:
  // `runtime` runs the background closes of sessions taken out of use.
  explicit Module(boost::asio::any_io_executor runtime) : stream_(DictationStream::create(std::move(runtime))) {}

  DictationStream& stream() { return *stream_; }
  // Shared with the sessions' callbacks, which hold it weakly.
  std::shared_ptr<DictationStream> stream_handle() { return stream_; }
  LiveTranscript& transcript() { return stream_->transcript(); }

 private:
  std::shared_ptr<DictationStream> stream_;
};

}  // namespace fenlo::stt
