/*
 * Finds the recording sources of a PulseAudio server and captures from them, turning libpulse's
 * asynchronous requests into blocking calls. A caller takes the main loop's lock, gets a ready
 * context, starts a request and waits; the reply callback runs on the loop's thread, copies what
 * it needs into a request struct on the caller's stack and signals the waiter. The host makes
 * devices from those replies, and a device opens streams by the source name it carries. A stream
 * starts corked, so samples flow only after play(), straight from libpulse's read callback to the
 * data callback on the loop's thread.
 */
#include "platform/linux/pulse_audio_host.hpp"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace fenlo::platform::linux {

using platform::SampleFormat;
using platform::StreamConfig;

// One threaded main loop and context, shared by the host, its devices and their streams so that
// whichever is released last closes it. Every call into libpulse holds the main loop's lock.
class Connection {
 public:
  // A constructor can't return an error, so a loop that fails to start is freed and left null. The
  // host's methods test loop() for this before they lock.
  explicit Connection(std::optional<std::string> server) : server_(std::move(server)) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  ~Connection() {
    if (!loop_) return;
    // The context goes while the loop still runs, under its lock. The lock is let go before the
    // stop, which joins the loop's thread: that thread needs the lock to finish, so stopping with
    // it held would deadlock.
    pa_threaded_mainloop_lock(loop_);
    drop_context();
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // Needs a loop that is not null. Not for use inside libpulse callbacks: they run on the loop's
  // thread with the lock already held.
  struct Lock {
    explicit Lock(Connection& c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  pa_threaded_mainloop* loop() const { return loop_; }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  // Gives up the lock while it sleeps and has it again on return, which is what lets the loop's
  // thread run callbacks. A signal meant for another waiter wakes this one too, so callers check
  // their own condition again in a loop.
  void wait() { pa_threaded_mainloop_wait(loop_); }

  // With the lock held: a ready context, connecting (again) when there is none or it failed.
  Result<pa_context*> context() {
    if (!loop_) return fail("could not start the PulseAudio main loop");
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
    drop_context();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "fenlo");
    if (!context_) return fail("could not create a PulseAudio context");
    pa_context_set_state_callback(
        context_, [](pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }, this);
    // Without a server name libpulse picks the default one. NOAUTOSPAWN makes a server that isn't
    // running an error instead of launching one.
    if (pa_context_connect(context_, server_ ? server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
      // The text is read before drop_context, which clears the context that holds the error
      // number.
      auto error = fmt::format("could not connect to the sound server: {}",
                               pa_strerror(pa_context_errno(context_)));
      drop_context();
      return fail(error);
    }
    for (;;) {
      // State changes happen under the lock this caller holds, so none can slip in between the
      // check and the wait; the state callback's signal ends the wait.
      const auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return context_;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        auto error = fmt::format("could not connect to the sound server: {}",
                                 pa_strerror(pa_context_errno(context_)));
        drop_context();
        return fail(error);
      }
      wait();
    }
  }

  // With the lock held: waits for an operation's callbacks, then releases it.
  Result<void> finish(pa_operation* op) {
    // A null operation means the request could not be started. Otherwise the request's own
    // callback has to signal, or the wait would not end when the reply comes. If the connection
    // dies instead, the context's state callback wakes the waiter and the cancelled operation is
    // returned as an error.
    if (!op) return fail(fmt::format("sound server request failed: {}", last_error()));
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) wait();
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    if (!done) return fail(fmt::format("sound server request cancelled: {}", last_error()));
    return {};
  }

  std::string last_error() const {
    return context_ ? pa_strerror(pa_context_errno(context_)) : "not connected";
  }

 private:
  void drop_context() {
    if (!context_) return;
    // Detached first, so the disconnect's own state change no longer calls back into this object.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  std::optional<std::string> server_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

namespace {

// An owned copy of a server reply: libpulse's structs and strings last only as long as the
// callback that receives them.
struct SourceInfo {
  std::string name;         // the server's unique name: what a stream records from
  std::string description;  // what users see: the device's name here
  pa_sample_spec sample_spec{};
  bool is_monitor = false;
};

// A source running at S16LE is offered as I16, one at 24 bits as F32.
SampleFormat format_of(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16LE: return SampleFormat::I16;
    case PA_SAMPLE_S32LE: return SampleFormat::I32;
    // The server converts every other format; float loses nothing.
    default: return SampleFormat::F32;
  }
}

// Formats other than I16 and I32 count as 4 bytes, in step with connect() and deliver(), which
// treat them as float.
std::size_t sample_bytes(SampleFormat f) { return f == SampleFormat::I16 ? 2 : 4; }

// libpulse holds a bare pointer to this object, so it must neither move nor go away while the
// callbacks are set. The data and error callbacks run on the loop's thread with its lock held:
// they must not call play() or pause() or destroy the stream, as those take the lock and may wait
// for that same thread.
class PulseStream : public platform::Stream {
 public:
  PulseStream(std::shared_ptr<Connection> conn, SampleFormat format,
              platform::DataCallback on_data, platform::ErrorCallback on_error)
      : conn_(std::move(conn)), format_(format), on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  ~PulseStream() override {
    if (!stream_) return;
    // Once the lock is held no callback is running, and none starts after they are cleared below.
    // The lock is released at the end of this body, before conn_ is, so the loop still exists if
    // this was the last share.
    Connection::Lock lock(*conn_);
    closing_ = true;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // With the lock held.
  Result<void> connect(pa_context* ctx, const std::string& source, const StreamConfig& config) {
    pa_sample_spec sample_spec{};
    sample_spec.format = config.sample_format == SampleFormat::I16   ? PA_SAMPLE_S16LE
                  : config.sample_format == SampleFormat::I32 ? PA_SAMPLE_S32LE
                                                              : PA_SAMPLE_FLOAT32LE;
    sample_spec.rate = config.sample_rate;
    sample_spec.channels = static_cast<std::uint8_t>(config.channels);
    if (!pa_sample_spec_valid(&sample_spec)) return fail("invalid stream configuration");
    stream_ = pa_stream_new(ctx, "fenlo capture", &sample_spec, nullptr);
    if (!stream_) return fail(fmt::format("could not create stream: {}", conn_->last_error()));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Asks for blocks of 20 ms. At 48000 Hz, stereo float, that is 960 frames of 8 bytes: 7680
    // bytes. A value of -1 leaves a field to the server, and those on the next line matter only
    // for playback.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &sample_spec));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // Corked, so that no data arrives before play(). ADJUST_LATENCY has the server fit the
    // source's own latency to the fragment size asked for above.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      return fail(fmt::format("could not open {}: {}", source, conn_->last_error()));
    }
    for (;;) {
      const auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(state)) {
        return fail(fmt::format("could not open {}: {}", source, conn_->last_error()));
      }
      conn_->wait();
    }
  }

  Result<void> play() override { return cork(false); }
  Result<void> pause() override { return cork(true); }

 private:
  Result<void> cork(bool paused) {
    Connection::Lock lock(*conn_);
    // A stream that failed or was ended by the server can't be resumed; the caller has to build a
    // new one.
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return fail("the stream is no longer open");
    }
    return conn_->finish(pa_stream_cork(
        stream_, paused ? 1 : 0,
        [](pa_stream*, int, void* c) { static_cast<Connection*>(c)->signal(); }, conn_.get()));
  }

  static void on_state(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    // Signalled before the early return below, because connect() waits for changes of state that
    // are not errors too.
    self->conn_->signal();
    const auto state = pa_stream_get_state(s);
    if (self->closing_ || self->reported_) return;
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      // Set before the callback, so the owner hears of a lost stream at most once.
      self->reported_ = true;
      self->on_error_(fmt::format("stream {}: {}",
                                  state == PA_STREAM_FAILED ? "failed" : "terminated",
                                  self->conn_->last_error()));
    }
  }

  static void on_read(pa_stream* s, std::size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const std::size_t unit = sample_bytes(self->format_);
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Reads until the buffer is empty, since one callback may stand for several blocks. Zero
      // bytes means nothing is left, and then there is nothing to drop either.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // The count is in samples over all channels, not frames: 7680 bytes of float give 1920.
      if (data) self->deliver(data, bytes / unit);  // a hole (no data) is dropped
      // Needed for a hole as well, or the next peek would return it again. It comes after the
      // delivery because it invalidates the data.
      pa_stream_drop(s);
    }
  }

  void deliver(const void* data, std::size_t count) {
    // libpulse's blocks are aligned in practice; copy only if one is not.
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(std::int32_t) != 0) {
      // Whole 32-bit words, rounded up: three I16 samples are 6 bytes, and 6 / 4 + 1 gives 2
      // words. The vector's element type supplies the alignment, and its storage is reused from
      // block to block.
      aligned_.resize(count * sample_bytes(format_) / 4 + 1);
      std::memcpy(aligned_.data(), data, count * sample_bytes(format_));
      data = aligned_.data();
    }
    // The spans point into libpulse's block or aligned_, so a receiver that wants the samples
    // after its callback returns must copy them.
    switch (format_) {
      case SampleFormat::I16:
        on_data_(std::span<const std::int16_t>(static_cast<const std::int16_t*>(data), count));
        break;
      case SampleFormat::I32:
        on_data_(std::span<const std::int32_t>(static_cast<const std::int32_t*>(data), count));
        break;
      default:
        on_data_(std::span<const float>(static_cast<const float*>(data), count));
        break;
    }
  }

  std::shared_ptr<Connection> conn_;
  SampleFormat format_;
  platform::DataCallback on_data_;
  platform::ErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  // This flag and the next are written under the main loop's lock, which the callbacks hold too.
  bool closing_ = false;
  bool reported_ = false;
  std::vector<std::uint32_t> aligned_;
};

// A snapshot from when the device was looked up: name and configurations are not asked of the
// server again. Its share of the connection keeps it usable after the host is gone.
class PulseDevice : public platform::Device {
 public:
  PulseDevice(std::shared_ptr<Connection> conn, SourceInfo source, bool is_output)
      : conn_(std::move(conn)), source_(std::move(source)), is_output_(is_output) {}

  Result<std::string> name() override { return source_.description; }

  Result<StreamConfig> default_input_config() override {
    if (is_output_) return fail("not an input device");
    return StreamConfig{source_.sample_spec.channels, source_.sample_spec.rate, format_of(source_.sample_spec.format)};
  }

  // What the device plays is mixed in float, as a shared-mode mix would be.
  Result<StreamConfig> default_output_config() override {
    if (!is_output_) return fail("not an output device");
    return StreamConfig{source_.sample_spec.channels, source_.sample_spec.rate, SampleFormat::F32};
  }

  Result<std::unique_ptr<platform::Stream>> build_input_stream(
      const StreamConfig& config, platform::DataCallback on_data,
      platform::ErrorCallback on_error) override {
    // Declared outside the locked block, so that on an early return the lock is released before
    // the stream's destructor takes it.
    auto stream = std::make_unique<PulseStream>(conn_, config.sample_format, std::move(on_data),
                                                std::move(on_error));
    {
      Connection::Lock lock(*conn_);
      // Connects again if the server went away since the lookup. The source is then found by its
      // name, which for an output device is the sink's monitor, so both kinds open the same way.
      auto ctx = conn_->context();
      if (!ctx) return fail(ctx.error());
      if (auto ok = stream->connect(*ctx, source_.name, config); !ok) return fail(ok.error());
    }
    return std::unique_ptr<platform::Stream>(std::move(stream));
  }

 private:
  std::shared_ptr<Connection> conn_;
  SourceInfo source_;
  bool is_output_;
};

struct ListRequest {
  Connection* conn;
  std::vector<SourceInfo> sources;
};

void collect_source(pa_context*, const pa_source_info* info, int eol, void* ud) {
  auto* req = static_cast<ListRequest*>(ud);
  // Called once per source and then with eol set: positive at the end, negative on an error such
  // as an unknown name. Both only wake the waiter, so a failed lookup shows as an empty list.
  if (eol || !info) {
    req->conn->signal();
    return;
  }
  req->sources.push_back({info->name, info->description ? info->description : info->name,
                          info->sample_spec, info->monitor_of_sink != PA_INVALID_INDEX});
}

struct ServerRequest {
  Connection* conn;
  std::string default_sink;
  std::string default_source;
};

struct SinkRequest {
  Connection* conn;
  std::optional<SourceInfo> monitor;  // the sink's sample_spec and description, its monitor's name
};

// With the lock held.
Result<ServerRequest> server_info(Connection& conn, pa_context* ctx) {
  // Lives on this stack frame while the callback writes to it, which holds because finish()
  // returns only once the operation is over.
  ServerRequest req{&conn, {}, {}};
  auto done = conn.finish(pa_context_get_server_info(
      ctx,
      [](pa_context*, const pa_server_info* info, void* ud) {
        auto* r = static_cast<ServerRequest*>(ud);
        // No info means the server refused the request; the names then stay empty, which callers
        // take as having no default device.
        if (info) {
          if (info->default_sink_name) r->default_sink = info->default_sink_name;
          if (info->default_source_name) r->default_source = info->default_source_name;
        }
        r->conn->signal();
      },
      &req));
  if (!done) return fail(done.error());
  return req;
}

}  // namespace

// Nothing is connected here: the first lookup does that, so an unreachable server shows up there.
PulseAudioHost::PulseAudioHost(std::optional<std::string> server)
    : connection_(std::make_shared<Connection>(std::move(server))) {}

PulseAudioHost::~PulseAudioHost() = default;

Result<std::vector<std::shared_ptr<platform::Device>>> PulseAudioHost::input_devices() {
  // Tested before locking, as Lock passes the pointer straight to libpulse; the same test inside
  // context() would come too late.
  if (!connection_->loop()) return fail("could not start the PulseAudio main loop");
  ListRequest req{connection_.get(), {}};
  {
    Connection::Lock lock(*connection_);
    auto ctx = connection_->context();
    if (!ctx) return fail(ctx.error());
    if (auto ok = connection_->finish(pa_context_get_source_info_list(*ctx, collect_source, &req));
        !ok) {
      return fail(ok.error());
    }
  }
  std::vector<std::shared_ptr<platform::Device>> devices;
  for (auto& s : req.sources) {
    // Monitors carry what a sink plays, so they are left out. A server with no other source gives
    // an empty list, not an error.
    if (s.is_monitor) continue;
    devices.push_back(std::make_shared<PulseDevice>(connection_, std::move(s), false));
  }
  return devices;
}

// Null covers a failed request as well as a missing device; the reason is not passed on.
std::shared_ptr<platform::Device> PulseAudioHost::default_input_device() {
  if (!connection_->loop()) return nullptr;
  ListRequest req{connection_.get(), {}};
  {
    Connection::Lock lock(*connection_);
    auto ctx = connection_->context();
    if (!ctx) return nullptr;
    auto server = server_info(*connection_, *ctx);
    if (!server || server->default_source.empty()) return nullptr;
    auto ok = connection_->finish(pa_context_get_source_info_by_name(
        *ctx, server->default_source.c_str(), collect_source, &req));
    if (!ok) return nullptr;
  }
  // A server without a microphone falls back to some sink's monitor: that is no input device.
  if (req.sources.empty() || req.sources.front().is_monitor) return nullptr;
  return std::make_shared<PulseDevice>(connection_, std::move(req.sources.front()), false);
}

std::shared_ptr<platform::Device> PulseAudioHost::default_output_device() {
  if (!connection_->loop()) return nullptr;
  SinkRequest req{connection_.get(), std::nullopt};
  {
    Connection::Lock lock(*connection_);
    auto ctx = connection_->context();
    if (!ctx) return nullptr;
    // Resolved from the server's own default sink rather than @DEFAULT_MONITOR@, whose meaning
    // differs between sound servers.
    auto server = server_info(*connection_, *ctx);
    if (!server || server->default_sink.empty()) return nullptr;
    auto ok = connection_->finish(pa_context_get_sink_info_by_name(
        *ctx, server->default_sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* ud) {
          auto* r = static_cast<SinkRequest*>(ud);
          if (eol || !info) {
            r->conn->signal();
            return;
          }
          if (info->monitor_source_name) {
            // The name is the monitor's, because that is what a stream can record from;
            // description and format are the sink's, so users see the name of their speakers.
            r->monitor = SourceInfo{info->monitor_source_name,
                                    info->description ? info->description : info->name,
                                    info->sample_spec, true};
          }
        },
        &req));
    if (!ok) return nullptr;
  }
  // Empty when the sink has no monitor, or vanished between the two requests.
  if (!req.monitor) return nullptr;
  return std::make_shared<PulseDevice>(connection_, std::move(*req.monitor), true);
}

}  // namespace fenlo::platform::linux
