// A scriptable microphone consent store: replays JSON snapshots in the registry's spelling
// (see consent_entries_from_json). Queued answers are given one per read, then the current one.
#pragma once

#include <deque>
#include <mutex>

#include "platform/consent_store.hpp"

namespace fenlo::platform::fake {

class FakeConsentStore final : public ConsentStore {
 public:
  // The answer of every read from now on (after the queued ones).
  Result<void> set_snapshot(std::string_view json);
  void set_entries(std::optional<std::vector<ConsentEntry>> entries);
  // Answers for the next reads, in order.
  Result<void> queue_snapshot(std::string_view json);
  int reads() const;

  std::optional<std::vector<ConsentEntry>> microphone_entries() override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<ConsentEntry>> current_ = std::vector<ConsentEntry>{};
  std::deque<std::optional<std::vector<ConsentEntry>>> queued_;
  int reads_ = 0;
};

}  // namespace fenlo::platform::fake
