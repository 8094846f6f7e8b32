// An audio host around a real one whose next input stream hangs in pause, as a stuck driver
// would, until the test releases it: for the recorder's rule that a stop gives up on such a thread
// and the next recording is clean.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio_host.hpp"

namespace fenlo::test {

class HangingDevice final : public platform::Device {
 public:
  // `hang` true: the next stream built hangs in pause; the flag then turns false, and the stream
  // goes on once the test sets it true again.
  HangingDevice(std::shared_ptr<platform::Device> inner, std::shared_ptr<std::atomic<bool>> hang)
      : inner_(std::move(inner)), hang_(std::move(hang)) {}
  Result<std::string> name() override { return inner_->name(); }
  Result<platform::StreamConfig> default_input_config() override { return inner_->default_input_config(); }
  Result<platform::StreamConfig> default_output_config() override { return inner_->default_output_config(); }
  Result<std::unique_ptr<platform::Stream>> build_input_stream(const platform::StreamConfig& config,
                                                                 platform::DataCallback on_data,
                                                                 platform::ErrorCallback on_error) override {
    auto stream = inner_->build_input_stream(config, std::move(on_data), std::move(on_error));
    if (!stream) return stream;
    return std::unique_ptr<platform::Stream>(
        new HangingStream(std::move(*stream), hang_->exchange(false) ? hang_ : nullptr));
  }

 private:
  struct HangingStream final : platform::Stream {
    HangingStream(std::unique_ptr<platform::Stream> s, std::shared_ptr<std::atomic<bool>> h)
        : inner(std::move(s)), hang(std::move(h)) {}
    Result<void> play() override { return inner->play(); }
    Result<void> pause() override {
      if (hang) {
        while (!hang->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return inner->pause();
    }
    std::unique_ptr<platform::Stream> inner;
    std::shared_ptr<std::atomic<bool>> hang;
  };
  std::shared_ptr<platform::Device> inner_;
  std::shared_ptr<std::atomic<bool>> hang_;
};

// Every input device of `inner` (the default and the listed ones) hangs as above. `keep` is held
// for as long as the host lives: what `inner` refers to without owning it (its clock, say), so a
// detached recorder thread, which owns the host, never outlives it.
class HangingHost final : public platform::Host {
 public:
  HangingHost(std::shared_ptr<platform::Host> inner, std::shared_ptr<std::atomic<bool>> hang,
              std::shared_ptr<void> keep = nullptr)
      : keep_(std::move(keep)), inner_(std::move(inner)), hang_(std::move(hang)) {}
  Result<std::vector<std::shared_ptr<platform::Device>>> input_devices() override {
    auto devices = inner_->input_devices();
    if (!devices) return devices;
    std::vector<std::shared_ptr<platform::Device>> wrapped;
    for (auto& d : *devices) wrapped.push_back(std::make_shared<HangingDevice>(d, hang_));
    return wrapped;
  }
  std::shared_ptr<platform::Device> default_input_device() override {
    auto d = inner_->default_input_device();
    return d ? std::make_shared<HangingDevice>(d, hang_) : nullptr;
  }
  std::shared_ptr<platform::Device> default_output_device() override { return inner_->default_output_device(); }

 private:
  std::shared_ptr<void> keep_;  // destroyed after the inner host
  std::shared_ptr<platform::Host> inner_;
  std::shared_ptr<std::atomic<bool>> hang_;
};

}  // namespace fenlo::test
