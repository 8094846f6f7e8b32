#include "platform/linux/atspi_focused_text.hpp"

#include "base/runtime.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.hpp"

namespace fenlo::platform::linux {
namespace {

using Steady = std::chrono::steady_clock;

auto log() { return logger("fenlo_lib::platform::linux"); }

// libatspi connects once per process, and any call after a failed connection aborts the process,
// so whether it connected is process-wide state, like the library's own.
std::mutex bus_mutex;
enum class Bus { kUnknown, kUp, kDown } bus_state = Bus::kUnknown;

bool connect_bus() {
  std::lock_guard lock(bus_mutex);
  if (bus_state == Bus::kUnknown) {
    // 1 means another part of the process connected already.
    const int result = atspi_init();
    bus_state = result == 0 || result == 1 ? Bus::kUp : Bus::kDown;
    if (bus_state == Bus::kDown) {
      log()->info("[atspi] the accessibility bus is not running; the focused text cannot be read");
    }
  }
  return bus_state == Bus::kUp;
}

// True (and the error released) when the call reported one.
bool failed(GError*& error) {
  if (!error) return false;
  g_error_free(error);
  error = nullptr;
  return true;
}

// What one reading has found so far. Touched only on the worker thread, and released there too
// (AT-SPI objects keep per-process caches).
struct Reading {
  Steady::time_point deadline;
  bool failed = false;
  AtspiAccessible* element = nullptr;
  AtspiText* text = nullptr;
  int start = 0;
  int end = 0;

  ~Reading() {
    if (text) g_object_unref(text);
    if (element) g_object_unref(element);
  }
  // Gives the next call what is left of the deadline (at most AT-SPI's usual time-out); false
  // when nothing is left.
  bool arm() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) return false;
    const auto timeout = static_cast<gint>(std::min(left, AtspiFocusedText::kCallTimeout).count());
    atspi_set_timeout(timeout, timeout);
    return true;
  }
};

std::optional<bool> find_focused_element(Reading& r) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return std::nullopt;
  GError* error = nullptr;
  const gint apps = atspi_accessible_get_child_count(desktop, &error);
  if (failed(error) || apps < 0) {
    g_object_unref(desktop);
    return std::nullopt;
  }
  AtspiStateSet* states = atspi_state_set_new(nullptr);
  atspi_state_set_add(states, ATSPI_STATE_FOCUSED);
  AtspiMatchRule* rule = atspi_match_rule_new(states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                              nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
                                              ATSPI_Collection_MATCH_ALL, FALSE);
  g_object_unref(states);
  // One query per application; the first failed call ends the search, since every further one
  // would wait just as long on a hung bus.
  std::optional<bool> found = false;
  for (gint i = 0; i < apps && found == false; ++i) {
    if (!r.arm()) {
      found = std::nullopt;
      break;
    }
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
    if (failed(error)) {
      if (app) g_object_unref(app);
      found = std::nullopt;
      break;
    }
    if (!app) continue;
    AtspiCollection* collection = atspi_accessible_get_collection_iface(app);
    g_object_unref(app);
    if (!collection) continue;
    if (!r.arm()) {
      g_object_unref(collection);
      found = std::nullopt;
      break;
    }
    GArray* matches =
        atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &error);
    g_object_unref(collection);
    if (failed(error) || !matches) {
      if (matches) g_array_free(matches, TRUE);
      found = std::nullopt;
      break;
    }
    for (guint k = 0; k < matches->len; ++k) {
      auto* match = g_array_index(matches, AtspiAccessible*, k);
      if (!r.element) {
        r.element = match;
      } else {
        g_object_unref(match);
      }
    }
    g_array_free(matches, TRUE);
    if (r.element) found = true;
  }
  g_object_unref(rule);
  g_object_unref(desktop);
  return found;
}

std::optional<bool> is_password_text(Reading& r) {
  GError* error = nullptr;
  const AtspiRole role = atspi_accessible_get_role(r.element, &error);
  if (failed(error)) return std::nullopt;
  return role == ATSPI_ROLE_PASSWORD_TEXT;
}

std::optional<bool> take_range(Reading& r) {
  GError* error = nullptr;
  const gint selections = atspi_text_get_n_selections(r.text, &error);
  if (failed(error) || selections < 0) return std::nullopt;
  if (selections > 0) {
    if (!r.arm()) return std::nullopt;
    AtspiRange* range = atspi_text_get_selection(r.text, 0, &error);
    if (failed(error) || !range) {
      g_free(range);
      return std::nullopt;
    }
    r.start = std::min(range->start_offset, range->end_offset);
    r.end = std::max(range->start_offset, range->end_offset);
    g_free(range);
    if (r.start < 0) return std::nullopt;
    return true;
  }
  if (!r.arm()) return std::nullopt;
  const gint caret = atspi_text_get_caret_offset(r.text, &error);
  if (failed(error) || caret < 0) return std::nullopt;
  r.start = r.end = caret;
  return true;
}

// Text between two character offsets; some failures come back as "" with no error set, so an
// empty answer for a non-empty span counts as failed.
std::optional<std::string> text_between(Reading& r, int from, int to) {
  if (from >= to) return std::string();
  GError* error = nullptr;
  gchar* text = atspi_text_get_text(r.text, from, to, &error);
  if (failed(error) || !text || *text == '\0') {
    g_free(text);
    return std::nullopt;
  }
  std::string out(text);
  g_free(text);
  return out;
}

}  // namespace

struct AtspiFocusedText::Worker {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  // Steps posted and not yet answered; releases of finished readings do not count.
  int steps_in_flight = 0;
  bool exited = false;

  bool post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return false;
      jobs.push_back(std::move(job));
    }
    wake.notify_all();
    return true;
  }
  bool busy() {
    std::lock_guard lock(mutex);
    return steps_in_flight > 0;
  }
  void step_posted(int delta) {
    std::lock_guard lock(mutex);
    steps_in_flight += delta;
  }
  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      wake.wait(lock, [&] { return stopping || !jobs.empty(); });
      if (jobs.empty()) break;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job held is released here, on this thread
      lock.lock();
    }
    exited = true;
    wake.notify_all();
  }
};

namespace {

class Session final : public FocusedTextSession {
 public:
  Session(std::shared_ptr<AtspiFocusedText::Worker> worker, Steady::time_point deadline)
      : worker_(std::move(worker)), reading_(std::make_shared<Reading>()), deadline_(deadline) {
    reading_->deadline = deadline;
  }
  ~Session() override {
    // The AT-SPI objects go back on the worker; only when it is gone are they dropped here.
    auto reading = std::move(reading_);
    (void)worker_->post([reading = std::move(reading)]() mutable { reading.reset(); });
  }

  bool connect() {
    return ask<bool>([](Reading&) -> std::optional<bool> { return connect_bus(); }).value_or(false);
  }
  bool focus_element() override { return ask<bool>(find_focused_element).value_or(false); }
  std::optional<bool> is_password() override { return ask<bool>(is_password_text); }
  bool open_text() override {
    return ask<bool>([](Reading& r) -> std::optional<bool> {
             r.text = atspi_accessible_get_text_iface(r.element);
             return r.text != nullptr;
           })
        .value_or(false);
  }
  bool take_selection_range() override { return ask<bool>(take_range).value_or(false); }
  std::optional<std::string> range_text() override {
    return ask<std::string>([](Reading& r) { return text_between(r, r.start, r.end); });
  }
  std::optional<std::string> text_before_range(std::size_t max_chars) override {
    return ask<std::string>([max_chars](Reading& r) {
      const int from = r.start - static_cast<int>(std::min<std::size_t>(max_chars, r.start));
      return text_between(r, from, r.start);
    });
  }

 private:
  // Runs one step on the worker and waits for it until the session's deadline. A step whose call
  // failed, or that the deadline overtook, fails every later step at once.
  template <class T>
  std::optional<T> ask(std::function<std::optional<T>(Reading&)> step) {
    if (gave_up_) return std::nullopt;
    auto answer = std::make_shared<std::promise<std::optional<T>>>();
    auto future = answer->get_future();
    worker_->step_posted(1);
    const bool posted = worker_->post([answer, worker = worker_.get(), reading = reading_, step = std::move(step)] {
      std::optional<T> result;
      if (!reading->failed && reading->arm()) result = step(*reading);
      if (!result) reading->failed = true;
      // Counted out before the answer wakes the caller, whose next reading must not find the
      // worker busy with this step.
      worker->step_posted(-1);
      answer->set_value(std::move(result));
    });
    if (!posted) worker_->step_posted(-1);
    if (!posted || future.wait_until(deadline_) != std::future_status::ready) {
      gave_up_ = true;
      return std::nullopt;
    }
    auto result = future.get();
    if (!result) gave_up_ = true;
    return result;
  }

  std::shared_ptr<AtspiFocusedText::Worker> worker_;
  std::shared_ptr<Reading> reading_;
  Steady::time_point deadline_;
  bool gave_up_ = false;
};

}  // namespace

AtspiFocusedText::AtspiFocusedText(std::chrono::milliseconds deadline)
    : deadline_(deadline), worker_(std::make_shared<Worker>()) {
  // Detached: a reading stuck in a hung application must not hold quit, and the worker owns
  // everything the thread touches.
  NamedThread("fenlo-atspi", nullptr, [worker = worker_](std::stop_token) { worker->run(); }).detach();
}

AtspiFocusedText::~AtspiFocusedText() {
  std::unique_lock lock(worker_->mutex);
  worker_->stopping = true;
  worker_->wake.notify_all();
  // An idle worker ends at once; one stuck in a hung application's call ends when AT-SPI gives
  // up, and owns everything it still touches.
  worker_->wake.wait_for(lock, 2 * kCallTimeout, [&] { return worker_->exited; });
}

std::unique_ptr<FocusedTextSession> AtspiFocusedText::open() {
  // A worker still inside an earlier reading's call is waiting on a hung application: asking
  // again would only wait behind it.
  if (worker_->busy()) return nullptr;
  auto session = std::make_unique<Session>(worker_, Steady::now() + deadline_);
  if (!session->connect()) return nullptr;
  return session;
}

}  // namespace fenlo::platform::linux
