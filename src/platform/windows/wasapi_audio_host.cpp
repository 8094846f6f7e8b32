/*
 * Lists the audio endpoints and opens capture streams on them. A device holds little more than an
 * endpoint id, so its queries open the endpoint afresh under a COM scope of their own. A stream
 * shares one State with its thread: open() starts the thread and waits for the outcome of its
 * set-up; play() and pause() then post a numbered request, signal the wake event and sleep until
 * it is answered. The thread loops in pump(), serving requests and draining packets through
 * WasapiCapture into the owner's callbacks. The request fields are guarded by mutex, while
 * callbacks_mutex decides whether a callback may still run.
 */
#ifdef _WIN32

#include "platform/windows/wasapi_audio_host.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// clang-format off
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <propidl.h>
#include <propsys.h>
// clang-format on

#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "platform/text.hpp"
#include "platform/windows/wasapi_capture.hpp"

namespace fenlo::platform::windows {
namespace {

using platform::SampleFormat;
using platform::StreamConfig;

// PKEY_Device_FriendlyName, spelt out so no translation unit needs INITGUID.
constexpr PROPERTYKEY kFriendlyName = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}},
                                       14};
// The shared part of the KSDATAFORMAT_SUBTYPE_* ids: {0000000X-0000-0010-8000-00aa00389b71}.
bool is_subtype(const GUID& guid, unsigned long tag) {
  // Data4 holds the last two groups of the printed id, 8000 and 00aa00389b71, in byte order.
  static constexpr unsigned char tail[8] = {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
  // The first field carries the plain format tag: for PCM, tag 1, the id is
  // {00000001-0000-0010-8000-00aa00389b71}.
  return guid.Data1 == tag && guid.Data2 == 0x0000 && guid.Data3 == 0x0010 &&
         std::equal(std::begin(tail), std::end(tail), guid.Data4);
}

// The buffer the system keeps for a stream; the events come once a period (about 10 ms).
constexpr REFERENCE_TIME kBufferDuration = 200'000;  // 20 ms in 100 ns units
// The wait between looks at a stream when no event comes (a loopback that plays nothing).
constexpr DWORD kWaitMs = 20;

// Owns one COM reference and releases it at the end of the scope. Copying is off because two
// holders would release the same reference twice. Declare it after the function's ComScope, so
// that the release comes before CoUninitialize.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  // For out-parameters: the old reference is dropped first, or the call would overwrite the
  // pointer and leak it.
  T** put() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// COM on the calling thread for the length of one call: any thread may ask the host.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  // Uninitialises only what this object initialised. S_FALSE (already initialised) counts as
  // success and needs its balance; RPC_E_CHANGED_MODE added nothing, and undoing it would take COM
  // away from the thread's other user.
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  // A thread already in a single-threaded apartment can still make these calls.
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT hr_;
};

// The text must be non-null and end in a zero; wchar_t is 16 bits wide here, so the cast keeps the
// UTF-16 units as they are.
std::string narrow(const wchar_t* text) {
  return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text)));
}

// Puts the failed step before the reason, as in "open device: WASAPI error 0x88890004 (...)".
// Success codes other than S_OK pass as success too.
Result<void> check(HRESULT hr, std::string_view what) {
  if (SUCCEEDED(hr)) return {};
  return fail(fmt::format("{}: {}", what, describe_hresult(hr)));
}

Result<void> make_enumerator(ComPtr<IMMDeviceEnumerator>& enumerator) {
  return check(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(enumerator.put())),
               "audio devices");
}

// The caller must have COM usable on this thread. The enumerator may go on return, since the
// device carries a reference of its own.
Result<void> open_endpoint(const std::wstring& id, ComPtr<IMMDevice>& device) {
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (auto ok = make_enumerator(enumerator); !ok) return ok;
  return check(enumerator->GetDevice(id.c_str(), device.put()), "open device");
}

Result<void> activate(IMMDevice* device, ComPtr<IAudioClient>& client) {
  return check(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(client.put())),
               "activate device");
}

// The mix format as the host's configuration; none of the three sample formats gives Other.
StreamConfig config_of(const WAVEFORMATEX& format) {
  StreamConfig config{format.nChannels, format.nSamplesPerSec, SampleFormat::Other};
  bool is_float = format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  bool is_pcm = format.wFormatTag == WAVE_FORMAT_PCM;
  // With the extensible tag the real encoding is in SubFormat, which may be read only if cbSize
  // promises the 22 extra bytes after WAVEFORMATEX.
  if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.cbSize >= 22) {
    const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
    is_float = is_subtype(extensible.SubFormat, WAVE_FORMAT_IEEE_FLOAT);
    is_pcm = is_subtype(extensible.SubFormat, WAVE_FORMAT_PCM);
  }
  // Encoding and width must both fit: packed 24-bit PCM matches none of the three lines and stays
  // Other, while 24 valid bits in a 32-bit container count as I32, because wBitsPerSample gives
  // the container's size.
  if (is_float && format.wBitsPerSample == 32) config.sample_format = SampleFormat::F32;
  if (is_pcm && format.wBitsPerSample == 16) config.sample_format = SampleFormat::I16;
  if (is_pcm && format.wBitsPerSample == 32) config.sample_format = SampleFormat::I32;
  return config;
}

// Activating the client is enough to ask for the mix format; no stream is initialised, so listing
// devices starts no capture.
Result<StreamConfig> mix_config(const std::wstring& id) {
  ComScope com;
  if (!com.usable()) return fail("COM is not available on this thread");
  ComPtr<IMMDevice> device;
  if (auto ok = open_endpoint(id, device); !ok) return fail(ok.error());
  ComPtr<IAudioClient> client;
  if (auto ok = activate(device.get(), client); !ok) return fail(ok.error());
  WAVEFORMATEX* format = nullptr;
  if (auto ok = check(client->GetMixFormat(&format), "mix format"); !ok) return fail(ok.error());
  StreamConfig config = config_of(*format);
  // The system allocated the format for the caller; the configuration has been copied out by now.
  CoTaskMemFree(format);
  return config;
}

// One stream and the thread that owns its COM objects. play() and pause() are carried out on
// that thread. The thread owns what it uses (the state below); the destructor closes the
// callbacks, so none runs once it has returned, and gives the thread a bounded join: a thread
// still stuck in the driver then is detached and ends on its own state.
class WasapiStream final : public platform::Stream {
 public:
  static constexpr std::chrono::seconds kStopJoin{2};

  WasapiStream(std::wstring endpoint, StreamConfig config, bool loopback, Clock& clock,
               platform::DataCallback on_data, platform::ErrorCallback on_error)
      : state_(std::make_shared<State>(std::move(endpoint), config, loopback, clock, std::move(on_data),
                                       std::move(on_error))) {}

  // Must not run inside one of the stream's own callbacks: that callback holds callbacks_mutex
  // shared, and the destructor would be waiting for its own thread.
  ~WasapiStream() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->quit = true;
    }
    // Ends the thread's wait at once; quit is already set, so the next look at the requests leaves
    // the loop.
    if (state_->wake) SetEvent(state_->wake);
    {
      // Waits for a callback under way; none starts afterwards.
      std::unique_lock gate(state_->callbacks_mutex);
      state_->callbacks_open = false;
    }
    SystemClock clock;  // the owner is going away: real time
    (void)thread_.join_for(clock, kStopJoin, *logger("fenlo_lib::wasapi"), "[wasapi] the capture thread");
  }

  Result<void> open() {
    if (!state_->wake) return fail("could not create the stream's event");
    // Shared with the thread, so that the promise outlives set_value() even when open() has
    // already returned with the answer.
    auto opened = std::make_shared<std::promise<Result<void>>>();
    auto answer = opened->get_future();
    try {
      // The lambda captures the state and not the stream, which may be gone before a detached
      // thread is. The stop token goes unused: quit and the wake event end the loop.
      thread_ = NamedThread("fenlo-wasapi-capture", nullptr,
                            [state = state_, opened](std::stop_token) { state->run(*opened); });
    } catch (const std::system_error& error) {
      return fail(fmt::format("capture thread: {}", error.what()));
    }
    // Blocks until run() has set the stream up or failed to; after a failure the thread finishes
    // by itself.
    return answer.get();
  }

  Result<void> play() override { return request(true); }
  Result<void> pause() override { return request(false); }

 private:
  struct State {
    State(std::wstring endpoint_, StreamConfig config_, bool loopback_, Clock& clock_,
          platform::DataCallback on_data_, platform::ErrorCallback on_error_)
        : endpoint(std::move(endpoint_)), config(config_), loopback(loopback_), clock(clock_),
          on_data(std::move(on_data_)), on_error(std::move(on_error_)),
          wake(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    // Runs when the last of stream and thread lets go, so neither can signal or wait on a closed
    // handle.
    ~State() {
      if (wake) CloseHandle(wake);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void run(std::promise<Result<void>>& opened);
    void pump(IAudioClient* client, IAudioCaptureClient* capture, HANDLE ready);

    const std::wstring endpoint;
    const StreamConfig config;
    const bool loopback;
    Clock& clock;  // the host's, which outlives its streams
    platform::DataCallback on_data;
    platform::ErrorCallback on_error;
    // Auto-reset, so one signal ends one wait. Null if it could not be created, which open()
    // reports before starting a thread.
    const HANDLE wake;
    // Held shared while a callback runs and exclusively by the destructor.
    std::shared_mutex callbacks_mutex;
    bool callbacks_open = true;  // written under the unique lock: the destructor closes it
    std::mutex mutex;  // guards the request fields below
    std::condition_variable done;
    bool quit = false;
    // Set by the thread as its last act; from then on no request can be answered.
    bool ended = false;
    bool want_running = false;
    // Number of the newest request; answered follows it and never passes it, so the two being
    // equal means nothing is pending.
    std::uint64_t requested = 0;
    std::uint64_t answered = 0;
    Result<void> answer;
  };

  // Posts the wanted state and blocks until the capture thread has dealt with it. Callbacks run on
  // that thread, so calling this from one would wait for an answer that cannot come.
  Result<void> request(bool play) {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.quit || s.ended) return fail("the stream is no longer open");
    const auto ticket = ++s.requested;
    s.want_running = play;
    SetEvent(s.wake);
    // The wait gives up the mutex, which the thread needs to see the request. Without the test of
    // ended, a caller would sleep forever if the thread quit before answering.
    s.done.wait(lock, [&] { return s.answered >= ticket || s.ended; });
    // An answer given before the thread ended still counts; only an unanswered ticket is refused.
    if (s.answered < ticket) return fail("the stream is no longer open");
    return s.answer;
  }

  std::shared_ptr<State> state_;
  NamedThread thread_;
};

// The whole life of the capture thread: set up, report to open(), pump until quit, release. The
// ComScope comes first so that it is destroyed after the COM pointers.
void WasapiStream::State::run(std::promise<Result<void>>& opened) {
  ComScope com;
  ComPtr<IAudioClient> client;
  ComPtr<IAudioCaptureClient> capture;
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto set_up = [&]() -> Result<void> {
    if (!com.usable()) return fail("COM is not available on the capture thread");
    if (!ready) return fail("could not create the capture event");
    ComPtr<IMMDevice> device;
    if (auto ok = open_endpoint(endpoint, device); !ok) return ok;
    if (auto ok = activate(device.get(), client); !ok) return ok;
    WAVEFORMATEX* mix = nullptr;
    if (auto ok = check(client->GetMixFormat(&mix), "mix format"); !ok) return ok;
    // The device's format may have changed since the caller asked for it. The packets are later
    // read by config, so any difference has to stop the opening here.
    const bool matches = config_of(*mix) == config;
    DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | (loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0);
    // Shared mode requires a periodicity of 0. The call uses the system's own format block, so it
    // must come before the block is freed.
    HRESULT hr = matches ? client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kBufferDuration, 0, mix, nullptr)
                         : AUDCLNT_E_UNSUPPORTED_FORMAT;
    // Freed ahead of the checks below, so that no early return leaks it.
    CoTaskMemFree(mix);
    if (!matches) return fail(fmt::format("open stream: {} is not the device's format", platform::describe(config)));
    if (auto ok = check(hr, "open stream"); !ok) return ok;
    // An event-driven client must have its event after Initialize and before Start, or Start
    // fails.
    if (auto ok = check(client->SetEventHandle(ready), "open stream"); !ok) return ok;
    return check(client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(capture.put())),
                 "open stream");
  };
  auto result = set_up();
  // Read before the result is moved into the promise.
  const bool ok = result.has_value();
  opened.set_value(std::move(result));
  if (ok) pump(client.get(), capture.get(), ready);
  // The client knows the ready event, so both interfaces are released before the handle is closed.
  capture.reset();
  client.reset();
  if (ready) CloseHandle(ready);
  // Under the mutex, so that a caller in request() either sees ended beforehand or is already
  // waiting and gets the notification.
  std::lock_guard lock(mutex);
  ended = true;
  done.notify_all();
}

// Each turn answers the pending requests, waits for an event or the time-out, then drains the
// client if it is running.
void WasapiStream::State::pump(IAudioClient* client, IAudioCaptureClient* capture, HANDLE ready) {
  // The callbacks reach the stream's owner only while the stream is there.
  platform::DataCallback data = [this](platform::SampleSlice samples) {
    std::shared_lock gate(callbacks_mutex);
    if (callbacks_open) on_data(samples);
  };
  WasapiCapture loop(client, capture, config, loopback, clock, data);
  bool failed = false;
  HANDLE events[2] = {wake, ready};
  for (;;) {
    std::uint64_t ticket = 0;
    bool want = false;
    {
      std::lock_guard lock(mutex);
      // Quit wins over a pending request; its caller is released when run() sets ended.
      if (quit) break;
      // Requests that pile up are answered together by the newest. With answered at 4, a play (5)
      // and a pause (6) give ticket 6 and a stop, and both callers get that result. Tickets start
      // at 1, so 0 means no request.
      if (answered < requested) {
        ticket = requested;
        want = want_running;
      }
    }
    if (ticket) {
      // Runs without the mutex, so the driver's time in start or stop does not block others from
      // it. After a failure every request is refused, pause included.
      Result<void> result = failed ? Result<void>(fail("the stream failed")) : want ? loop.start() : loop.stop();
      std::lock_guard lock(mutex);
      answer = std::move(result);
      answered = ticket;
      done.notify_all();
    }
    // The result does not matter: whether woken, signalled or timed out, the loop looks at both
    // the requests and the packets. The time-out also lets a silent loopback reach its padding.
    WaitForMultipleObjects(2, events, FALSE, kWaitMs);
    // A failed stream stays in the loop without draining, so that later requests still get an
    // answer until quit.
    if (failed || !loop.running()) continue;
    if (auto drained = loop.drain(); !drained) {
      // Keeps the error callback to one call per stream, since nothing is drained from here on.
      failed = true;
      (void)loop.stop();
      std::shared_lock gate(callbacks_mutex);
      if (callbacks_open) on_error(drained.error());
    }
  }
  (void)loop.stop();
}

// Output devices are captured too: is_output_ decides which configuration query is answered and
// whether the stream is a loopback.
class WasapiDevice final : public platform::Device {
 public:
  WasapiDevice(std::wstring id, bool is_output, Clock& clock) : id_(std::move(id)), is_output_(is_output), clock_(clock) {}

  Result<std::string> name() override {
    ComScope com;
    if (!com.usable()) return fail("COM is not available on this thread");
    ComPtr<IMMDevice> device;
    if (auto ok = open_endpoint(id_, device); !ok) return fail(ok.error());
    ComPtr<IPropertyStore> properties;
    if (auto ok = check(device->OpenPropertyStore(STGM_READ, properties.put()), "device name"); !ok) {
      return fail(ok.error());
    }
    PROPVARIANT value;
    PropVariantInit(&value);
    HRESULT hr = properties->GetValue(kFriendlyName, &value);
    std::optional<std::string> name;
    // The text belongs to the PROPVARIANT, so it is copied before PropVariantClear frees it;
    // another value type counts as no name.
    if (SUCCEEDED(hr) && value.vt == VT_LPWSTR && value.pwszVal) name = narrow(value.pwszVal);
    PropVariantClear(&value);
    if (!name) return fail("the device has no name");
    return *name;
  }

  Result<StreamConfig> default_input_config() override {
    if (is_output_) return fail("not an input device");
    return mix_config(id_);
  }

  Result<StreamConfig> default_output_config() override {
    if (!is_output_) return fail("not an output device");
    return mix_config(id_);
  }

  Result<std::unique_ptr<platform::Stream>> build_input_stream(const StreamConfig& config,
                                                                 platform::DataCallback on_data,
                                                                 platform::ErrorCallback on_error) override {
    if (config.sample_format == SampleFormat::Other) return fail("unsupported sample format");
    auto stream =
        std::make_unique<WasapiStream>(id_, config, is_output_, clock_, std::move(on_data), std::move(on_error));
    // On failure the stream is destroyed on return, which also joins its thread.
    if (auto ok = stream->open(); !ok) return fail(ok.error());
    return std::unique_ptr<platform::Stream>(std::move(stream));
  }

 private:
  std::wstring id_;
  bool is_output_;
  Clock& clock_;
};

// Copies the id, because the system's string has to be freed with CoTaskMemFree.
std::optional<std::wstring> endpoint_id(IMMDevice* device) {
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id)) || !id) return std::nullopt;
  std::wstring out(id);
  CoTaskMemFree(id);
  return out;
}

// Any failure gives nullopt, so having no default endpoint and having no usable COM look the same
// to the caller.
std::optional<std::wstring> default_endpoint(EDataFlow flow) {
  ComScope com;
  if (!com.usable()) return std::nullopt;
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (!make_enumerator(enumerator)) return std::nullopt;
  ComPtr<IMMDevice> device;
  if (FAILED(enumerator->GetDefaultAudioEndpoint(flow, eConsole, device.put()))) return std::nullopt;
  return endpoint_id(device.get());
}

}  // namespace

Result<std::vector<std::shared_ptr<platform::Device>>> WasapiAudioHost::input_devices() {
  ComScope com;
  if (!com.usable()) return fail("COM is not available on this thread");
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (auto ok = make_enumerator(enumerator); !ok) return fail(ok.error());
  ComPtr<IMMDeviceCollection> collection;
  if (auto ok = check(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.put()), "audio devices");
      !ok) {
    return fail(ok.error());
  }
  UINT count = 0;
  if (auto ok = check(collection->GetCount(&count), "audio devices"); !ok) return fail(ok.error());
  std::vector<std::shared_ptr<platform::Device>> devices;
  // An endpoint that fails on the way is skipped, not reported, so one bad device does not hide
  // the others and the list may be shorter than count.
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    if (FAILED(collection->Item(i, device.put()))) continue;
    auto id = endpoint_id(device.get());
    if (!id) continue;
    // Only devices that offer an input configuration.
    auto config = mix_config(*id);
    if (!config || config->sample_format == SampleFormat::Other) continue;
    devices.push_back(std::make_shared<WasapiDevice>(std::move(*id), false, clock_));
  }
  return devices;
}

// Null when there is no default. Unlike input_devices(), this does not look at the format, so a
// later configuration query may still fail or give Other.
std::shared_ptr<platform::Device> WasapiAudioHost::default_input_device() {
  auto id = default_endpoint(eCapture);
  if (!id) return nullptr;
  return std::make_shared<WasapiDevice>(std::move(*id), false, clock_);
}

// The true marks a render endpoint, which makes its streams loopback captures.
std::shared_ptr<platform::Device> WasapiAudioHost::default_output_device() {
  auto id = default_endpoint(eRender);
  if (!id) return nullptr;
  return std::make_shared<WasapiDevice>(std::move(*id), true, clock_);
}

}  // namespace fenlo::platform::windows

#endif
