// Snippets: expansion of a dictated text and the synchronisation of the signed-in account's list,
// which lives in the settings record (`snippets`, `snippets_uploaded`, `snippets_account`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "settings/settings.hpp"

namespace fenlo::text {

using settings::Snippet;

// The dictation history's notion of the signed-in account. Takes and releases the history
// store's lock, so it is never called while the settings lock is held.
class HistoryAccount {
 public:
  virtual ~HistoryAccount() = default;
  virtual std::optional<std::string> current_history_account() = 0;
};

// The expansion rules on a given list: the text with snippets applied, or nothing when none
// applies. Pure; no lock, no log.
std::optional<std::string> apply_snippets(const std::vector<Snippet>& snippets,
                                          std::string_view text);

inline constexpr std::string_view kNotSignedIn = "Not signed in";

class Snippets {
 public:
  Snippets(settings::SettingsStore& store, HistoryAccount& account);

  std::optional<std::string> expand_snippet(std::string_view text);
  void clear_snippet_cache(const std::optional<std::string>& account_key);
  Result<void> set_synced_snippets(std::vector<Snippet> snippets);
  std::vector<Snippet> pending_snippet_upload();

 private:
  settings::SettingsStore& store_;
  HistoryAccount& account_;
};

}  // namespace fenlo::text
