// Dictation history and running totals per signed-in account: `history.json` and `stats.json`
// in a folder named by the account key under "history" in the data folder.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "api/connection.hpp"
#include "base/state_files.hpp"
#include "base/result.hpp"
#include "settings/settings.hpp"
#include "text/snippets.hpp"
#include "base/strict_json.hpp"

namespace fenlo::history {

inline constexpr std::string_view kHistoryChangedEvent = "dictation-history-changed";
inline constexpr std::size_t kMaxEntries = 10'000;
inline constexpr std::uint64_t kDefaultLimit = 20;

struct HistoryEntry {
  std::string id;
  std::string text;
  std::optional<std::string> raw_text;
  bool polished = false;
  std::optional<std::string> polish_context;
  float duration_seconds = 0.0f;
  bool injected = false;
  std::string language;
  std::string timestamp;
  std::optional<std::string> target_app;
  bool command_mode = false;
  std::optional<std::string> command_instruction;
  std::optional<std::string> command_original_text;
  bool operator==(const HistoryEntry&) const = default;
};

struct CumulativeStats {
  std::uint64_t total_dictations = 0;
  std::uint64_t total_words = 0;
  double total_seconds = 0.0;
  bool operator==(const CumulativeStats&) const = default;
};

// 64 lowercase hex digits: SHA-256 of user_id, workspace_id, tenant_id and backend_public_url
// joined by line feeds (no final one), the ids in signed decimal. Every per-account folder uses it.
std::string account_key(const api::RecordingOwner& owner);

// Maximal runs of non-White_Space characters.
std::size_t count_words(std::string_view text);

// "YYYY-MM-DDThh:mm:ss[.fff|.ffffff|.fffffffff]+00:00": the fraction only when not zero, as
// short as the sub-second part allows.
std::string rfc3339_utc(Clock::WallTime time);

// A point in time as seconds and nanoseconds since the Unix epoch, wide enough for any year.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
};
// Reads an RFC 3339 date-time with any offset; nothing when it is not one.
std::optional<Instant> parse_rfc3339(std::string_view text);

strict_json::ordered_json to_json(const HistoryEntry& entry);
strict_json::ordered_json to_json(const CumulativeStats& stats);
// The files' exact text: two-space indent, no final line break.
std::string history_file_text(const std::vector<HistoryEntry>& entries);
// One entry's text as history.json holds it, indented for its place in the list.
std::string history_entry_file_text(const HistoryEntry& entry);
// history.json's text from its entries' texts (history_entry_file_text), in order.
std::string history_file_text_of(const std::vector<std::string>& entry_texts);
std::string stats_file_text(const CumulativeStats& stats);
Result<std::vector<HistoryEntry>> parse_history_file(std::string_view text);
Result<CumulativeStats> parse_stats_file(std::string_view text);

struct HistoryContext {
  persist::FileWriter& writer;
  Clock& clock;
  // The retention setting is read under this store's lock; null skips pruning at a switch.
  settings::SettingsStore* settings = nullptr;
  // The data folder, resolved on every use; nothing means ".fenlo" in the working folder.
  std::function<std::optional<std::filesystem::path>()> data_folder = persist::default_data_folder;
  // Called on every switch with the new account key (or none), before any comparison.
  std::function<void(const std::optional<std::string>&)> clear_snippet_cache;
};

class HistoryStore final : public text::HistoryAccount, public api::HistoryAccountSwitch {
 public:
  explicit HistoryStore(HistoryContext context);

  // The application handle, once the setup sequence stored it: switches emit through it.
  void set_event_emitter(settings::EventEmitter* events) { events_.store(events); }

  void switch_history_account(const std::optional<std::string>& token) override;
  std::optional<std::string> current_history_account() override;
  void add_history_entry(const std::optional<std::string>& account, std::string text,
                         std::optional<std::string> raw_text, bool polished, std::optional<std::string> polish_context,
                         float duration_seconds, bool injected, std::string language,
                         std::optional<std::string> target_app);
  void prune_history(std::optional<std::uint32_t> retention_days);

  // Command bodies.
  std::vector<HistoryEntry> get_dictation_history(std::optional<std::uint64_t> limit);
  Result<void> delete_history_entry(const std::string& id);
  Result<void> clear_dictation_history();
  CumulativeStats get_cumulative_stats();

  std::filesystem::path history_base_dir() const;
  std::filesystem::path history_dir(const std::string& account) const;

 private:
  struct Contents {
    std::vector<HistoryEntry> entries;
    // Each entry's text in history.json, in the same order; rebuilt whole when the sizes differ.
    std::vector<std::string> entry_texts;
    std::optional<std::string> account;
    CumulativeStats stats;
  };
  // Erases the entries `erase` picks and their kept texts.
  static void erase_entries_if(Contents& store, const std::function<bool(const HistoryEntry&)>& erase);
  Contents load_history(const std::string& account);
  void insert_history_entry(Contents& store, HistoryEntry entry);
  Result<void> save_history(Contents& store);
  Result<void> save_stats(const CumulativeStats& stats, const std::filesystem::path& path);
  // Moves an unreadable file aside, remembering it when that fails so no save replaces it.
  void set_aside(const std::filesystem::path& path);
  // Whether `path` may be written: true once an unreadable file there has been kept.
  bool may_write(const std::filesystem::path& path);
  void migrate_legacy(const std::string& account);

  HistoryContext context_;
  std::atomic<settings::EventEmitter*> events_{nullptr};
  std::mutex mutex_;
  Contents contents_;
  // Unreadable files that could not be moved aside yet (guarded by mutex_).
  std::set<std::filesystem::path> unpreserved_;
};

// The command reply of `get_dictation_history`: the entries as a compact JSON list.
std::string history_reply_json(const std::vector<HistoryEntry>& entries);

}  // namespace fenlo::history
