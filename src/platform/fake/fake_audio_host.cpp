/*
 * Simulates audio devices whose streams run callbacks on the thread of the test that calls deliver
 * or fail_stream. A device tracks its most recently built stream through a plain pointer, while
 * the stream owns a share of the device, so the device outlives it without an ownership cycle.
 * Stream and device state share the device's recursive mutex. Build a stream, then play it, before
 * delivering samples.
 */
#include "platform/fake/fake_audio_host.hpp"

namespace fenlo::platform::fake {

using platform::SampleSlice;
using platform::StreamConfig;

class AudioDevice::FakeStream : public platform::Stream {
 public:
  FakeStream(std::shared_ptr<AudioDevice> device, platform::DataCallback on_data,
             platform::ErrorCallback on_error)
      : device_(std::move(device)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~FakeStream() override {
    // Takes the lock that deliver and fail_stream hold during callbacks, so closing from another
    // thread waits for a running callback to finish.
    std::lock_guard lock(device_->mutex_);
    // A newer stream may have taken the slot; closing the older one must not detach it.
    if (device_->open_ == this) device_->open_ = nullptr;
  }

  Result<void> play() override {
    std::lock_guard lock(device_->mutex_);
    // A scripted failure leaves the playing state as it was.
    if (device_->play_error_) return fail(*device_->play_error_);
    playing_ = true;
    return {};
  }

  Result<void> pause() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(device_->mutex_);
      playing_ = false;
      // The hook is copied under the lock but run after its release, so a hook that hangs does not
      // block other calls on the device. The stream already counts as paused by then, and deliver
      // answers false.
      hook = device_->pause_hook_;
    }
    if (hook) hook();
    return {};
  }

  std::shared_ptr<AudioDevice> device_;
  platform::DataCallback on_data_;
  platform::ErrorCallback on_error_;
  bool playing_ = false;
};

AudioDevice::AudioDevice(std::string name, StreamConfig config)
    : name_(std::move(name)), config_(config) {}

void AudioDevice::set_name_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  name_error_ = std::move(error);
}
// Takes a Result, so a test can script an error as well as a format; both default-config queries
// answer with it.
void AudioDevice::set_config(Result<StreamConfig> config) {
  std::lock_guard lock(mutex_);
  config_ = std::move(config);
}
void AudioDevice::set_build_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  build_error_ = std::move(error);
}
void AudioDevice::set_play_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  play_error_ = std::move(error);
}
void AudioDevice::set_pause_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  pause_hook_ = std::move(hook);
}

bool AudioDevice::deliver(SampleSlice slice) {
  std::lock_guard lock(mutex_);
  if (!open_ || !open_->playing_) return false;
  // The callback runs with the mutex held. As the mutex is recursive, the callback may query this
  // device on the same thread without deadlock.
  open_->on_data_(slice);
  return true;
}

// Reaches a paused stream too. Playing is cleared before the callback, so the callback already
// sees a stopped stream, which stays open until its owner destroys it.
bool AudioDevice::fail_stream(const std::string& error) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  open_->playing_ = false;
  open_->on_error_(error);
  return true;
}

bool AudioDevice::has_open_stream() {
  std::lock_guard lock(mutex_);
  return open_ != nullptr;
}

bool AudioDevice::is_playing() {
  std::lock_guard lock(mutex_);
  return open_ && open_->playing_;
}

// None until a build succeeds; afterwards it keeps the last requested configuration, even once
// that stream is closed.
std::optional<StreamConfig> AudioDevice::last_stream_config() {
  std::lock_guard lock(mutex_);
  return last_config_;
}

Result<std::string> AudioDevice::name() {
  std::lock_guard lock(mutex_);
  if (name_error_) return fail(*name_error_);
  return name_;
}

Result<StreamConfig> AudioDevice::default_input_config() {
  std::lock_guard lock(mutex_);
  return config_;
}

Result<StreamConfig> AudioDevice::default_output_config() {
  std::lock_guard lock(mutex_);
  return config_;
}

Result<std::unique_ptr<platform::Stream>> AudioDevice::build_input_stream(
    const StreamConfig& config, platform::DataCallback on_data,
    platform::ErrorCallback on_error) {
  std::lock_guard lock(mutex_);
  // A scripted failure returns before anything is recorded, so the open stream, last configuration
  // and build count stay unchanged.
  if (build_error_) return fail(*build_error_);
  // The device must already be owned by a shared_ptr, or shared_from_this throws.
  auto stream = std::make_unique<FakeStream>(shared_from_this(), std::move(on_data),
                                             std::move(on_error));
  // Replaces any earlier stream as the receiver of samples and errors. The new one starts paused,
  // and its requested configuration is recorded without being compared to the scripted one.
  open_ = stream.get();
  last_config_ = config;
  ++streams_built_;
  return std::unique_ptr<platform::Stream>(std::move(stream));
}

void AudioHost::set_input_devices(std::vector<std::shared_ptr<AudioDevice>> devices) {
  std::lock_guard lock(mutex_);
  inputs_ = std::move(devices);
}
void AudioHost::set_default_input(std::shared_ptr<AudioDevice> device) {
  std::lock_guard lock(mutex_);
  default_input_ = std::move(device);
}
void AudioHost::set_default_output(std::shared_ptr<AudioDevice> device) {
  std::lock_guard lock(mutex_);
  default_output_ = std::move(device);
}
void AudioHost::set_enumeration_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  enumeration_error_ = std::move(error);
}

Result<std::vector<std::shared_ptr<platform::Device>>> AudioHost::input_devices() {
  std::lock_guard lock(mutex_);
  if (enumeration_error_) return fail(*enumeration_error_);
  // Builds a new vector to convert the pointers to the base type; the devices themselves are
  // shared with the test.
  return std::vector<std::shared_ptr<platform::Device>>(inputs_.begin(), inputs_.end());
}

std::shared_ptr<platform::Device> AudioHost::default_input_device() {
  std::lock_guard lock(mutex_);
  return default_input_;
}

std::shared_ptr<platform::Device> AudioHost::default_output_device() {
  std::lock_guard lock(mutex_);
  return default_output_;
}

}  // namespace fenlo::platform::fake
