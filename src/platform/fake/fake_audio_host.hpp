// A scriptable audio host for tests: devices with chosen names and formats, failures on demand,
// and streams that receive samples only when the test delivers them.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/audio_host.hpp"

namespace fenlo::platform::fake {

class AudioDevice : public platform::Device,
                    public std::enable_shared_from_this<AudioDevice> {
 public:
  explicit AudioDevice(std::string name, platform::StreamConfig config = {1, 48000,
                                                                            platform::SampleFormat::F32});

  // Scripting. An empty optional means success.
  void set_name_error(std::optional<std::string> error);
  void set_config(Result<platform::StreamConfig> config);
  void set_build_error(std::optional<std::string> error);
  void set_play_error(std::optional<std::string> error);
  // Runs inside pause(), e.g. to make it hang the way a stuck driver does.
  void set_pause_hook(std::function<void()> hook);

  // Calls the data callback of the open stream (if playing), as the device thread would.
  // Answers false when no playing stream received it.
  bool deliver(platform::SampleSlice slice);
  bool fail_stream(const std::string& error);
  bool has_open_stream();
  bool is_playing();
  int streams_built() const { return streams_built_; }
  std::optional<platform::StreamConfig> last_stream_config();

  Result<std::string> name() override;
  Result<platform::StreamConfig> default_input_config() override;
  Result<platform::StreamConfig> default_output_config() override;
  Result<std::unique_ptr<platform::Stream>> build_input_stream(
      const platform::StreamConfig& config, platform::DataCallback on_data,
      platform::ErrorCallback on_error) override;

 private:
  class FakeStream;
  friend class FakeStream;

  std::recursive_mutex mutex_;
  std::string name_;
  std::optional<std::string> name_error_;
  Result<platform::StreamConfig> config_;
  std::optional<std::string> build_error_;
  std::optional<std::string> play_error_;
  std::function<void()> pause_hook_;
  FakeStream* open_ = nullptr;
  std::optional<platform::StreamConfig> last_config_;
  std::atomic<int> streams_built_{0};
};

class AudioHost : public platform::Host {
 public:
  void set_input_devices(std::vector<std::shared_ptr<AudioDevice>> devices);
  void set_default_input(std::shared_ptr<AudioDevice> device);
  void set_default_output(std::shared_ptr<AudioDevice> device);
  void set_enumeration_error(std::optional<std::string> error);

  Result<std::vector<std::shared_ptr<platform::Device>>> input_devices() override;
  std::shared_ptr<platform::Device> default_input_device() override;
  std::shared_ptr<platform::Device> default_output_device() override;

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<AudioDevice>> inputs_;
  std::shared_ptr<AudioDevice> default_input_;
  std::shared_ptr<AudioDevice> default_output_;
  std::optional<std::string> enumeration_error_;
};

}  // namespace fenlo::platform::fake
