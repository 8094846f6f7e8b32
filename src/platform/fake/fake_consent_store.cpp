/*
 * Answers microphone reads from a queue first and then from a lasting current value, all guarded
 * by one mutex. Tests load either from JSON, which is parsed before any state changes, so a
 * malformed snapshot leaves earlier answers intact.
 */
#include "platform/fake/fake_consent_store.hpp"

namespace fenlo::platform::fake {

Result<void> FakeConsentStore::set_snapshot(std::string_view json) {
  auto entries = consent_entries_from_json(json);
  if (!entries) return std::unexpected(entries.error());
  // Called without the lock, because set_entries takes this non-recursive mutex itself.
  set_entries(std::move(*entries));
  return {};
}

void FakeConsentStore::set_entries(std::optional<std::vector<ConsentEntry>> entries) {
  std::lock_guard lock(mutex_);
  current_ = std::move(entries);
}

Result<void> FakeConsentStore::queue_snapshot(std::string_view json) {
  auto entries = consent_entries_from_json(json);
  if (!entries) return std::unexpected(entries.error());
  std::lock_guard lock(mutex_);
  // A JSON null is queued as an empty optional and uses up one read as "store unreadable".
  queued_.push_back(std::move(*entries));
  return {};
}

int FakeConsentStore::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::optional<std::vector<ConsentEntry>> FakeConsentStore::microphone_entries() {
  std::lock_guard lock(mutex_);
  ++reads_;
  if (!queued_.empty()) {
    auto next = std::move(queued_.front());
    queued_.pop_front();
    return next;
  }
  // Returned as a copy, so the current answer can be given again.
  return current_;
}

}  // namespace fenlo::platform::fake
