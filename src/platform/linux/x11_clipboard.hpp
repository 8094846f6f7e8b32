// The X11 CLIPBOARD selection. X11 has no clipboard store: the owner serves every request for its
// data until another client takes the selection. So this side keeps a thread with its own
// connection that owns the selection while we hold data, serves conversions (large ones
// incrementally), and counts every change of owner reported by XFixes: that count is the
// clipboard's sequence number. Reads go through a private connection per clipboard session, the
// way any other client asks the owner.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

struct _XDisplay;
union _XEvent;

namespace fenlo::platform::linux {

// Xlib's types without its header (whose macros clash with other code): XIDs are unsigned longs.
using XDisplay = struct ::_XDisplay;
using XWindow = unsigned long;
using XAtom = unsigned long;
using XTime = unsigned long;

// What the owner's thread works on: its connection and window, the data it serves, the count of
// owner changes. Shared with the thread, so a thread left running after its bounded join at
// shutdown frees nothing it still uses; the last of the two closes the connection.
class ClipboardOwnerState {
 public:
  ~ClipboardOwnerState();
  ClipboardOwnerState(const ClipboardOwnerState&) = delete;
  ClipboardOwnerState& operator=(const ClipboardOwnerState&) = delete;

  Result<void> own(std::vector<ClipboardItem> items);
  Result<void> clear();
  std::optional<std::uint32_t> sequence();

 private:
  friend class ClipboardOwner;
  ClipboardOwnerState() = default;
  struct Transfer {
    XWindow requestor;
    XAtom property;
    XAtom type;
    std::shared_ptr<const Bytes> data;
    std::size_t offset = 0;
    std::chrono::steady_clock::time_point started;
  };

  Result<void> run_on_thread(std::function<Result<void>()> task);
  void loop();
  void drain_events();
  void handle(::_XEvent& event);
  void serve(const ::_XEvent& event);
  void continue_transfer(XWindow requestor, XAtom property);
  XTime server_time();

  std::string display_name_;
  XDisplay* display_ = nullptr;
  XWindow window_ = 0;
  XAtom clipboard_ = 0, targets_ = 0, timestamp_ = 0, incr_ = 0, multiple_ = 0, stamp_property_ = 0;
  int xfixes_event_base_ = -1;
  std::size_t chunk_size_ = 0;
  int wake_[2] = {-1, -1};

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;

  // Thread-only state.
  std::map<XAtom, std::shared_ptr<const Bytes>> owned_;
  std::vector<XAtom> owned_order_;
  bool owning_ = false;
  XTime owned_since_ = 0;
  std::vector<Transfer> transfers_;
  std::atomic<std::uint32_t> sequence_{0};
};


// The thread that owns the selection on our behalf.
class ClipboardOwner {
 public:
  static constexpr std::chrono::seconds kStopBound{3};

  // Null when the display cannot be reached.
  static std::unique_ptr<ClipboardOwner> start(const std::string& display_name);
  // Stops the thread and waits at most kStopBound for it.
  ~ClipboardOwner();
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

  // Takes the selection with these targets (format name -> bytes, served as 8-bit data).
  Result<void> own(std::vector<ClipboardItem> items) { return state_->own(std::move(items)); }
  // Leaves the selection without an owner.
  Result<void> clear() { return state_->clear(); }
  // Owner changes seen so far, up to date with the server at the time of the call; no value
  // without the XFixes extension.
  std::optional<std::uint32_t> sequence() { return state_->sequence(); }

 private:
  ClipboardOwner() = default;

  std::shared_ptr<ClipboardOwnerState> state_;
  NamedThread thread_;
};

// Asks the current owner for its data over a private connection.
class ClipboardReader {
 public:
  static std::unique_ptr<ClipboardReader> open(const std::string& display_name);
  ~ClipboardReader();

  bool has_owner();
  // The owner's target names (cached per reader).
  const std::vector<std::string>& targets();
  // No value when the owner refuses the conversion; an error on a timeout, an unexpected format
  // or more than `limit` bytes.
  Result<std::optional<Bytes>> convert(const std::string& target, std::size_t limit);

 private:
  ClipboardReader() = default;
  bool wait_for(int type, ::_XEvent& event, std::chrono::steady_clock::time_point deadline);

  XDisplay* display_ = nullptr;
  XWindow window_ = 0;
  XAtom clipboard_ = 0, property_ = 0, incr_ = 0;
  std::optional<std::vector<std::string>> targets_;
};

}  // namespace fenlo::platform::linux
