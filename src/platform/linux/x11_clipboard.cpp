/*
 * Offers data to other X11 clients through the CLIPBOARD selection and fetches what they offer.
 * Calls on the owning side become tasks queued for one thread, which also answers requests and
 * feeds large transfers, so after start() the Xlib connection and the served data are used by that
 * thread alone and need no lock. The mutex covers just the task queue and the stop flag, and a
 * pipe wakes the thread out of poll(). The reading side has no thread: each conversion is
 * requested, awaited and read on the caller's thread, with a deadline on each wait.
 */
#include "platform/linux/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <future>

#include "platform/linux/x11_errors.hpp"
#include "base/log.hpp"

namespace fenlo::platform::linux {
namespace {

using namespace std::chrono_literals;

// Must stay longer than kConvertTimeout, since a task may spend that long inside server_time()
// before it does its real work.
constexpr auto kTaskTimeout = 2s;
constexpr auto kConvertTimeout = 1s;
// Measured from the last chunk sent, not from the start of the transfer, so a slow but active
// requestor is not cut off.
constexpr auto kTransferTimeout = 10s;
constexpr std::size_t kMaxChunk = 256 * 1024;

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// XGetWindowProperty hands 32-bit items as C longs: repack them to what the server holds.
Bytes property_bytes(int format, const unsigned char* data, unsigned long items) {
  // Stays empty for a format other than 8, 16 or 32, including the 0 that Xlib reports for a
  // missing property.
  Bytes out;
  if (format == 8) {
    out.assign(data, data + items);
  } else if (format == 16) {
    const auto* shorts = reinterpret_cast<const short*>(data);
    for (unsigned long i = 0; i < items; ++i) {
      // Low byte first whatever the host's order: 0x1234 becomes 34 12.
      auto v = static_cast<std::uint16_t>(shorts[i]);
      out.push_back(static_cast<std::uint8_t>(v & 0xFF));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  } else if (format == 32) {
    const auto* longs = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < items; ++i) {
      // A long has 64 bits on 64-bit Linux but carries just 32 bits of property data, so the upper
      // half is dropped. The value 0x13F becomes 3F 01 00 00, the order targets() relies on when
      // it puts atoms together again.
      auto v = static_cast<std::uint32_t>(longs[i]);
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>((v >> (8 * b)) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<ClipboardOwner> ClipboardOwner::start(const std::string& display_name) {
  // Held by shared_ptr from the first step, so each early return below also closes whatever was
  // opened up to then.
  std::shared_ptr<ClipboardOwnerState> state(new ClipboardOwnerState());
  state->display_name_ = display_name;
  Display* d = open_quiet_display(display_name.empty() ? nullptr : display_name.c_str());
  if (!d) return nullptr;
  state->display_ = d;
  // A window that is never mapped: it exists to own the selection and to receive events.
  state->window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  // server_time() waits for a PropertyNotify on this window and would run into its timeout without
  // this mask.
  XSelectInput(d, state->window_, PropertyChangeMask);
  state->clipboard_ = atom(d, "CLIPBOARD");
  state->targets_ = atom(d, "TARGETS");
  state->timestamp_ = atom(d, "TIMESTAMP");
  state->incr_ = atom(d, "INCR");
  state->multiple_ = atom(d, "MULTIPLE");
  state->stamp_property_ = atom(d, "_FENLO_TIMESTAMP");
  // Zero means the server lacks the big-requests extension, and the ordinary limit applies.
  long max_request = XExtendedMaxRequestSize(d);
  if (max_request == 0) max_request = XMaxRequestSize(d);
  // The limit counts 4-byte units, and 1024 bytes are left for the request's own header. With a
  // limit of 65535 units that gives 262140 - 1024 = 261116 bytes, just under kMaxChunk.
  state->chunk_size_ = std::min<std::size_t>(kMaxChunk, static_cast<std::size_t>(max_request) * 4 - 1024);
  int error_base = 0;
  if (XFixesQueryExtension(d, &state->xfixes_event_base_, &error_base)) {
    XFixesSelectSelectionInput(d, state->window_, state->clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  } else {
    // A negative base makes sequence() return no value and keeps handle() from matching XFixes
    // events.
    state->xfixes_event_base_ = -1;
  }
  XSync(d, False);
  if (pipe2(state->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  std::unique_ptr<ClipboardOwner> owner(new ClipboardOwner());
  owner->state_ = state;
  // The thread's function holds its own reference to the state, and from here on the connection
  // belongs to that thread.
  owner->thread_ = NamedThread("x11-clipboard", nullptr, [state](std::stop_token) { state->loop(); });
  return owner;
}

ClipboardOwner::~ClipboardOwner() {
  {
    // Set before the wake byte is written, so the woken loop is sure to see the flag.
    std::lock_guard lock(state_->mutex_);
    state_->stopping_ = true;
  }
  if (state_->wake_[1] >= 0) (void)!write(state_->wake_[1], "x", 1);
  // Real time: the platform layer is going away, and nothing here has a clock of its own.
  SystemClock clock;
  (void)thread_.join_for(clock, kStopBound, *logger("fenlo_lib::platform::linux"), "[clipboard] x11-clipboard thread");
}

// Runs on whichever side drops the last reference, possibly the thread itself. It also has to cope
// with a half-built state, where the display is null or the pipe ends are still -1.
ClipboardOwnerState::~ClipboardOwnerState() {
  if (display_) {
    if (window_) XDestroyWindow(display_, window_);
    close_quiet_display(display_);
  }
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

// Hands the task to the thread and blocks until it is done or kTaskTimeout has passed. It must not
// be called from the thread itself, which would then wait for its own queue.
Result<void> ClipboardOwnerState::run_on_thread(std::function<Result<void>()> task) {
  // Shared because the task may outlive this call: after a timeout it stays queued and still sets
  // its result. For the same reason a task must own what it captures and not refer to the caller's
  // locals.
  auto promise = std::make_shared<std::promise<Result<void>>>();
  auto future = promise->get_future();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return fail("clipboard is shutting down");
    tasks_.push_back([promise, task = std::move(task)] { promise->set_value(task()); });
  }
  (void)!write(wake_[1], "x", 1);
  // The wake byte comes after the push, so the thread finds the task once it wakes. A write that
  // fails because the pipe is full does no harm, as unread bytes wake the thread just as well.
  if (future.wait_for(kTaskTimeout) != std::future_status::ready) return fail("clipboard did not answer");
  return future.get();
}

Result<void> ClipboardOwnerState::own(std::vector<ClipboardItem> items) {
  return run_on_thread([this, items = std::move(items)]() -> Result<void> {
    owned_.clear();
    owned_order_.clear();
    for (const auto& item : items) {
      Atom target = atom(display_, item.format.c_str());
      // When a format comes twice, it keeps its first place in the order and the later data wins.
      if (!owned_.contains(target)) owned_order_.push_back(target);
      // Shared so that a transfer under way keeps the bytes it began with, even if the selection
      // is replaced or lost meanwhile.
      owned_[target] = std::make_shared<const Bytes>(item.data);
    }
    // A real server time, because the server ignores a claim older than the selection's last
    // change, and TIMESTAMP requests are answered with this value.
    owned_since_ = server_time();
    XSetSelectionOwner(display_, clipboard_, window_, owned_since_);
    // XSetSelectionOwner has no reply, so asking for the owner is the way to learn whether the
    // claim was accepted.
    if (XGetSelectionOwner(display_, clipboard_) != window_) {
      owning_ = false;
      owned_.clear();
      owned_order_.clear();
      return fail("clipboard rejected the data");
    }
    owning_ = true;
    // Brings in the owner change just caused, so that drain_events() has counted it in sequence_
    // before own() returns.
    XSync(display_, False);
    drain_events();
    return {};
  });
}

Result<void> ClipboardOwnerState::clear() {
  return run_on_thread([this]() -> Result<void> {
    owned_.clear();
    owned_order_.clear();
    owning_ = false;
    XSetSelectionOwner(display_, clipboard_, None, server_time());
    XSync(display_, False);
    drain_events();
    return {};
  });
}

std::optional<std::uint32_t> ClipboardOwnerState::sequence() {
  // Set before the thread starts and not changed afterwards, so it can be read here without the
  // lock.
  if (xfixes_event_base_ < 0) return std::nullopt;
  // A round trip first: owner changes the server made before this call are then counted.
  auto synced = run_on_thread([this]() -> Result<void> {
    XSync(display_, False);
    drain_events();
    return {};
  });
  if (!synced) return std::nullopt;
  return sequence_.load();
}

XTime ClipboardOwnerState::server_time() {
  // A zero-length append makes the server report its time in a PropertyNotify.
  XChangeProperty(display_, window_, stamp_property_, XA_ATOM, 32, PropModeAppend, nullptr, 0);
  XEvent event;
  auto deadline = std::chrono::steady_clock::now() + kConvertTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Takes PropertyNotify events of our own window alone. Requests and the property deletions on
    // requestors' windows stay queued for drain_events(), so waiting here loses no step of a
    // transfer.
    if (XCheckTypedWindowEvent(display_, window_, PropertyNotify, &event) &&
        event.xproperty.atom == stamp_property_) {
      return event.xproperty.time;
    }
    XFlush(display_);
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    (void)poll(&fd, 1, 20);
  }
  // After kConvertTimeout without an answer the caller goes on with CurrentTime, which lets the
  // server use its own time.
  return CurrentTime;
}

// Each round runs the queued tasks, handles the events, drops stalled transfers and then sleeps
// until the connection or the pipe has something to read.
void ClipboardOwnerState::loop() {
  while (true) {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      // Swapped out so that the tasks run without the mutex, and callers can queue more meanwhile.
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
    drain_events();
    auto now = std::chrono::steady_clock::now();
    // A requestor that stops deleting the property would otherwise keep its data in memory for
    // good.
    std::erase_if(transfers_, [&](const Transfer& t) { return now - t.started > kTransferTimeout; });

    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    XFlush(display_);
    // Round trips made by tasks or handlers may have moved events from the socket into Xlib's
    // queue. poll() cannot see those and could sleep on them without end.
    if (XPending(display_) > 0) continue;
    (void)poll(fds, 2, transfers_.empty() ? -1 : 1000);
    // Emptied before the next round takes the tasks: one queued after this leaves a new byte, so
    // its wake-up is not lost. The pipe is non-blocking, which is what ends the read loop.
    if (fds[1].revents & POLLIN) {
      char buffer[64];
      while (read(wake_[0], buffer, sizeof buffer) > 0) {
      }
    }
  }
}

void ClipboardOwnerState::drain_events() {
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    handle(event);
  }
}

void ClipboardOwnerState::handle(XEvent& event) {
  // The server assigns this event number at run time, so it cannot be a case label below.
  if (xfixes_event_base_ >= 0 && event.type == xfixes_event_base_ + XFixesSelectionNotify) {
    const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    // Counts each reported change of owner, our own claims included.
    if (notify.selection == clipboard_) sequence_.fetch_add(1);
    return;
  }
  switch (event.type) {
    case SelectionRequest:
      serve(event);
      break;
    case SelectionClear:
      // A late clear from an earlier loss must not wipe data we have owned again since.
      if (event.xselectionclear.selection == clipboard_ && XGetSelectionOwner(display_, clipboard_) != window_) {
        owning_ = false;
        owned_.clear();
        owned_order_.clear();
      }
      break;
    case PropertyNotify:
      // Only deletions ask for more. Our own writes raise PropertyNotify too, with another state,
      // and must not trigger the next chunk.
      if (event.xproperty.state == PropertyDelete) continue_transfer(event.xproperty.window, event.xproperty.atom);
      break;
    default:
      break;
  }
}

// Answers one request: writes the data to the requestor's window first, then sends the
// SelectionNotify that tells it to look there.
void ClipboardOwnerState::serve(const XEvent& event) {
  const XSelectionRequestEvent& request = event.xselectionrequest;
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = request.display;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  // None means refusal. It stays so when we do not own the selection, for MULTIPLE and for a
  // target we do not hold.
  reply.property = None;
  // Obsolete clients leave the property out and expect the target's name to be used.
  Atom property = request.property == None ? request.target : request.property;

  if (owning_ && request.selection == clipboard_ && request.target != multiple_) {
    if (request.target == targets_) {
      // Longs, because Xlib expects format-32 data in that type even where a long has 64 bits.
      std::vector<long> atoms{static_cast<long>(targets_), static_cast<long>(timestamp_)};
      for (Atom a : owned_order_) atoms.push_back(static_cast<long>(a));
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
      reply.property = property;
    } else if (request.target == timestamp_) {
      long stamp = static_cast<long>(owned_since_);
      XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&stamp), 1);
      reply.property = property;
    } else if (auto it = owned_.find(request.target); it != owned_.end()) {
      const auto& data = it->second;
      if (data->size() > chunk_size_) {
        // Too large for one request: announce the size and send chunks as the requestor deletes
        // the property.
        XSelectInput(display_, request.requestor, PropertyChangeMask);
        long size = static_cast<long>(data->size());
        XChangeProperty(display_, request.requestor, property, incr_, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        // continue_transfer() takes the first match, so an abandoned transfer to the same window
        // and property would catch the deletions meant for this one.
        std::erase_if(transfers_, [&](const Transfer& t) {
          return t.requestor == request.requestor && t.property == property;
        });
        transfers_.push_back({request.requestor, property, request.target, data, 0, std::chrono::steady_clock::now()});
      } else {
        XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                        data->data(), static_cast<int>(data->size()));
      }
      reply.property = property;
    }
  }
  XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(display_);
}

// Sends the next piece after the requestor has deleted the last one. With 600000 bytes and chunks
// of 261116, the pieces are 261116, 261116, 77768 and finally 0 bytes.
void ClipboardOwnerState::continue_transfer(Window requestor, Atom property) {
  auto it = std::find_if(transfers_.begin(), transfers_.end(),
                         [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
  // Deletions on windows and properties without a running transfer end up here too.
  if (it == transfers_.end()) return;
  std::size_t left = it->data->size() - it->offset;
  std::size_t length = std::min(left, chunk_size_);
  // The last chunk is empty: that tells the requestor the transfer is complete.
  XChangeProperty(display_, requestor, property, it->type, 8, PropModeReplace, it->data->data() + it->offset,
                  static_cast<int>(length));
  XFlush(display_);
  if (length == 0) {
    transfers_.erase(it);
  } else {
    it->offset += length;
    // Restarts the time allowed by kTransferTimeout.
    it->started = std::chrono::steady_clock::now();
  }
}

std::unique_ptr<ClipboardReader> ClipboardReader::open(const std::string& display_name) {
  std::unique_ptr<ClipboardReader> reader(new ClipboardReader());
  Display* d = open_quiet_display(display_name.empty() ? nullptr : display_name.c_str());
  if (!d) return nullptr;
  reader->display_ = d;
  reader->window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, reader->window_, PropertyChangeMask);
  reader->clipboard_ = atom(d, "CLIPBOARD");
  reader->property_ = atom(d, "_FENLO_CLIPBOARD");
  reader->incr_ = atom(d, "INCR");
  return reader;
}

ClipboardReader::~ClipboardReader() {
  // Null when open() could not reach the display.
  if (display_) {
    XDestroyWindow(display_, window_);
    close_quiet_display(display_);
  }
}

bool ClipboardReader::has_owner() { return XGetSelectionOwner(display_, clipboard_) != None; }

// Waits for an event of this type on our window. For PropertyNotify just a new value of property_
// counts; others, such as the echo of our own deletions, are taken off the queue and dropped.
bool ClipboardReader::wait_for(int type, XEvent& event, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    if (XCheckTypedWindowEvent(display_, window_, type, &event)) {
      if (type != PropertyNotify || (event.xproperty.atom == property_ && event.xproperty.state == PropertyNewValue)) {
        return true;
      }
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    XFlush(display_);
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    (void)poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 50)));
  }
}

Result<std::optional<Bytes>> ClipboardReader::convert(const std::string& target, std::size_t limit) {
  Atom target_atom = atom(display_, target.c_str());
  // Removes what an earlier conversion may have left, so it cannot be read as the answer to this
  // one.
  XDeleteProperty(display_, window_, property_);
  XConvertSelection(display_, clipboard_, target_atom, property_, window_, CurrentTime);
  XFlush(display_);
  XEvent event;
  auto deadline = std::chrono::steady_clock::now() + kConvertTimeout;
  if (!wait_for(SelectionNotify, event, deadline)) return fail("the clipboard owner did not answer");
  // The owner answered but refuses this target, which is a normal result and not an error.
  if (event.xselection.property == None) return std::optional<Bytes>();

  auto read_property = [&](Atom& type, int& format, Bytes& out, bool remove) -> Result<void> {
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 4-byte units, rounded up past the limit, and the cap keeps a huge limit
    // within a long.
    long words = static_cast<long>(std::min<std::size_t>(limit / 4 + 1, LONG_MAX / 8));
    // With `remove` the server deletes the property once it has been read to its end, so in the
    // incremental loop one request both takes a chunk and asks for the next.
    if (XGetWindowProperty(display_, window_, property_, 0, words, remove ? True : False, AnyPropertyType, &type,
                           &format, &items,
                           &after, &data) != Success) {
      return fail("the clipboard data could not be read");
    }
    if (data) {
      out = property_bytes(format, data, items);
      XFree(data);
    }
    if (after > 0) return fail("the clipboard data is too large");
    return {};
  };

  Atom type = None;
  int format = 0;
  Bytes data;
  // Read without deleting: if the type turns out to be INCR, the deletion is the start signal and
  // has to wait until the old notifications are gone.
  if (auto r = read_property(type, format, data, false); !r) return std::unexpected(r.error());
  if (type != incr_) {
    XDeleteProperty(display_, window_, property_);
    // The rounding lets a few bytes through: a limit of 65536 reads up to 16385 units, or 65540
    // bytes, so 65537 bytes leave nothing unread and are caught here.
    if (data.size() > limit) return fail("the clipboard data is too large");
    return std::optional<Bytes>(std::move(data));
  }
  // Incremental transfer: each deletion of the property asks for the next chunk. Notifications
  // queued so far are stale (the owner's announcement among them) and would be taken for chunks.
  XSync(display_, False);
  while (XCheckTypedWindowEvent(display_, window_, PropertyNotify, &event)) {
  }
  XDeleteProperty(display_, window_, property_);
  XFlush(display_);
  Bytes whole;
  while (true) {
    // Each chunk gets a fresh deadline, so a large transfer may take longer than kConvertTimeout
    // in total.
    deadline = std::chrono::steady_clock::now() + kConvertTimeout;
    if (!wait_for(PropertyNotify, event, deadline)) return fail("the clipboard owner stopped sending");
    Bytes chunk;
    if (auto r = read_property(type, format, chunk, true); !r) return std::unexpected(r.error());
    if (chunk.empty()) break;
    whole.insert(whole.end(), chunk.begin(), chunk.end());
    // read_property() limits each chunk by itself; this limits their sum.
    if (whole.size() > limit) return fail("the clipboard data is too large");
  }
  return std::optional<Bytes>(std::move(whole));
}

const std::vector<std::string>& ClipboardReader::targets() {
  if (targets_) return *targets_;
  // Filled before asking, so a failed or refused request is remembered as an empty list and not
  // repeated.
  targets_.emplace();
  auto raw = convert("TARGETS", 64 * 1024);
  if (!raw || !*raw) return *targets_;
  const Bytes& bytes = **raw;
  std::vector<Atom> atoms;
  // Takes four bytes per atom, lowest first: 3F 01 00 00 gives 0x13F, or 319. An incomplete group
  // at the end is ignored.
  for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
    atoms.push_back(static_cast<Atom>(bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) |
                                      (static_cast<std::uint32_t>(bytes[i + 3]) << 24)));
  }
  for (Atom a : atoms) {
    if (a == None) continue;
    char* name = XGetAtomName(display_, a);
    // The atoms come from another client and may not exist; the error is swallowed on this
    // connection and the name is null.
    if (!name) continue;
    std::string text(name);
    XFree(name);
    if (std::find(targets_->begin(), targets_->end(), text) == targets_->end()) targets_->push_back(std::move(text));
  }
  return *targets_;
}

}  // namespace fenlo::platform::linux
