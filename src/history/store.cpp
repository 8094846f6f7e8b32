/*
 * Keeps the current account's dictation entries and running totals in memory and mirrors them in
 * two JSON files in a folder per account. switch_history_account loads an account's contents, and
 * the commands then work on them under mutex_. New entries go to the front, and entry_texts holds
 * their ready-made file text in the same order, so a save need not format the old ones again. A
 * file that cannot be read or parsed is moved aside before anything is written in its place; if
 * that fails, its path stays in unpreserved_ and blocks saving until a later attempt succeeds.
 */
#include "history/store.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "base/log.hpp"
#include "text/white_space.hpp"

namespace fenlo::history {
namespace {

namespace fs = std::filesystem;
namespace sj = strict_json;
using sj::ordered_json;

constexpr const char* kHistoryFile = "history.json";
constexpr const char* kStatsFile = "stats.json";

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::history"); }

ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's civil calendar).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count towards the previous year, which puts the leap day at the end of
  // the counted year.
  y -= m <= 2;
  // Rounds towards minus infinity for years below zero: -1 falls in era -1, where plain division
  // would give 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: 1 March gives 0 and 1 January gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 moves the origin from 1 March of year 0 to 1970-01-01.
  // That date has era 4 and day 135080 of the era: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is used as an index, so callers must have checked that it is between 1 and 12.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads the fixed-width decimal digits at `at`; false when one is not a digit.
bool digits(std::string_view s, std::size_t at, std::size_t count, unsigned& out) {
  if (at + count > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// A state file's text: missing, unreadable (with the reason), or the text.
struct FileText {
  bool exists = false;
  std::optional<std::string> error;
  std::string text;
};

FileText read_state_file(const fs::path& path) {
  FileText out;
  std::error_code ec;
  if (!fs::exists(path, ec)) return out;
  out.exists = true;
  auto bytes = persist::read_file(path);
  if (!bytes) {
    out.error = persist::os_error_text(bytes.error());
  } else if (!sj::is_valid_utf8(*bytes)) {
    out.error = "stream did not contain valid UTF-8";
  } else {
    out.text = std::move(*bytes);
  }
  return out;
}

// Reads one entry from its JSON object. The switch goes by position in kFields, so a name moved or
// added there needs the same change in the cases and in the list of required positions.
sj::Read<HistoryEntry> read_entry(const sj::Value& v) {
  static constexpr std::array<std::string_view, 13> kFields = {
      "id",       "text",      "raw_text",   "polished",     "polish_context",      "duration_seconds",
      "injected", "language",  "timestamp",  "target_app",   "command_mode",        "command_instruction",
      "command_original_text"};
  HistoryEntry e;
  auto text = [](const sj::Value& x) { return sj::read_string(x); };
  auto seen = sj::read_fields(v, kFields, [&](std::size_t field, const sj::Value& x) -> sj::Read<void> {
    auto assign = [](auto& target, auto read) -> sj::Read<void> {
      if (!read) return std::unexpected(read.error());
      target = std::move(*read);
      return {};
    };
    switch (field) {
      case 0: return assign(e.id, sj::read_string(x));
      case 1: return assign(e.text, sj::read_string(x));
      case 2: return assign(e.raw_text, sj::read_optional<std::string>(x, text));
      case 3: return assign(e.polished, sj::read_bool(x));
      case 4: return assign(e.polish_context, sj::read_optional<std::string>(x, text));
      case 5: return assign(e.duration_seconds, sj::read_f32(x));
      case 6: return assign(e.injected, sj::read_bool(x));
      case 7: return assign(e.language, sj::read_string(x));
      case 8: return assign(e.timestamp, sj::read_string(x));
      case 9: return assign(e.target_app, sj::read_optional<std::string>(x, text));
      case 10: return assign(e.command_mode, sj::read_bool(x));
      case 11: return assign(e.command_instruction, sj::read_optional<std::string>(x, text));
      default: return assign(e.command_original_text, sj::read_optional<std::string>(x, text));
    }
  });
  if (!seen) return std::unexpected(seen.error());
  // id, text, duration_seconds, injected, language and timestamp must be present; the other fields
  // keep the defaults of HistoryEntry when absent.
  for (std::size_t required : {0u, 1u, 5u, 6u, 7u, 8u}) {
    if (!(*seen)[required]) return std::unexpected(sj::missing_field(v, kFields[required]));
  }
  return e;
}

}  // namespace

// Hashes the owner's four identifying fields into 64 hex digits, which name the account's folder.
// Changing the fields, their order or the separator would give the same owner a different folder
// and leave the saved history behind. The line breaks keep neighbouring fields apart, so "ab" and
// "c" do not read like "a" and "bc".
std::string account_key(const api::RecordingOwner& owner) {
  const std::string text = fmt::format("{}\n{}\n{}\n{}", owner.user_id, owner.workspace_id, owner.tenant_id,
                                       owner.backend_public_url);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

std::size_t count_words(std::string_view text) { return text::split_white_space(text).size(); }

std::string rfc3339_utc(Clock::WallTime time) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t sub = ns % 1'000'000'000;
  // Division rounds towards zero, so a time before 1970 leaves a negative remainder. One
  // nanosecond before the epoch becomes second -1 with 999,999,999 ns.
  if (sub < 0) {
    sub += 1'000'000'000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (sub != 0) {
    // The fraction takes the shortest of three, six or nine digits that loses nothing: 120,000,000
    // ns is written as .120, and a whole second gets no fraction.
    if (sub % 1'000'000 == 0) {
      out += fmt::format(".{:03}", sub / 1'000'000);
    } else if (sub % 1'000 == 0) {
      out += fmt::format(".{:06}", sub / 1'000);
    } else {
      out += fmt::format(".{:09}", sub);
    }
  }
  return out + "+00:00";
}

// Reads a date and time at fixed positions, an optional fraction and a mandatory offset, and
// returns the instant in UTC. Anything malformed, out of range or left over at the end gives none.
// 2024-01-01T02:00:00+02:00 is midnight UTC of that day.
std::optional<Instant> parse_rfc3339(std::string_view s) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order matters: digits checks its own bounds, and the length test comes before the first
  // direct index. Twenty characters are the 19 of date and time plus at least one for the offset.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // The month is checked before days_in_month uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::uint32_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t count = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is cut, not rounded.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[at] - '0');
      ++count;
      ++at;
    }
    if (count == 0) return std::nullopt;
    // Pads to nanoseconds: ".5" is read as 5 and becomes 500,000,000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    unsigned oh = 0, om = 0;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Subtracted below, because a local time with a positive offset is ahead of UTC: +02:00 takes
    // away 7200 seconds.
    offset = (s[at] == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  // A leap second reads as the last second of its minute, as is usual for instants.
  if (second == 60) second = 59;
  const std::int64_t seconds = days_from_civil(year, month, day) * 86'400 + hour * 3600 + minute * 60 + second - offset;
  return Instant{seconds, nanos};
}

// Serves both the history file and history_reply_json. The keys must match the names read_entry
// looks for, and absent optional texts are written as null instead of being left out.
ordered_json to_json(const HistoryEntry& e) {
  ordered_json j = ordered_json::object();
  j["id"] = e.id;
  j["text"] = e.text;
  j["raw_text"] = optional_text(e.raw_text);
  j["polished"] = e.polished;
  j["polish_context"] = optional_text(e.polish_context);
  j["duration_seconds"] = sj::f32_for_text(e.duration_seconds);
  j["injected"] = e.injected;
  j["language"] = e.language;
  j["timestamp"] = e.timestamp;
  j["target_app"] = optional_text(e.target_app);
  j["command_mode"] = e.command_mode;
  j["command_instruction"] = optional_text(e.command_instruction);
  j["command_original_text"] = optional_text(e.command_original_text);
  return j;
}

ordered_json to_json(const CumulativeStats& s) {
  ordered_json j = ordered_json::object();
  j["total_dictations"] = s.total_dictations;
  j["total_words"] = s.total_words;
  j["total_seconds"] = sj::f64_value(s.total_seconds);
  return j;
}

// Formats one entry as it stands inside the file's list, with each line after the first moved in
// by four spaces. The first line gets its indent from history_file_text_of.
std::string history_entry_file_text(const HistoryEntry& entry) {
  // Text holds no raw line break (JSON escapes it): every break starts a line of the entry.
  const std::string alone = sj::dump(to_json(entry), 2);
  std::string out;
  out.reserve(alone.size() + alone.size() / 8);
  for (char c : alone) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

std::string history_file_text(const std::vector<HistoryEntry>& entries) {
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (const auto& e : entries) texts.push_back(history_entry_file_text(e));
  return history_file_text_of(texts);
}

// Joins finished entry texts by hand, so saving does not build JSON for the whole history again.
// The frame written here has to stay readable for parse_history_file.
std::string history_file_text_of(const std::vector<std::string>& entry_texts) {
  if (entry_texts.empty()) return "{\n  \"entries\": []\n}";
  std::size_t size = 32;
  // Six characters go before each further entry: a comma, a line break and four spaces. The 32
  // above covers the 22 characters of the frame.
  for (const auto& t : entry_texts) size += t.size() + 6;
  std::string out;
  out.reserve(size);
  out += "{\n  \"entries\": [";
  for (std::size_t i = 0; i < entry_texts.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    out += entry_texts[i];
  }
  out += "\n  ]\n}";
  return out;
}

std::string stats_file_text(const CumulativeStats& stats) { return sj::dump(to_json(stats), 2); }

std::string history_reply_json(const std::vector<HistoryEntry>& entries) {
  ordered_json list = ordered_json::array();
  for (const auto& e : entries) list.push_back(to_json(e));
  return sj::dump(list);
}

// Reads the whole list or fails: one bad entry rejects the file, and load_history then sets it
// aside.
Result<std::vector<HistoryEntry>> parse_history_file(std::string_view text) {
  auto parsed = sj::parse(text);
  if (!parsed) return fail(parsed.error().text());
  static constexpr std::array<std::string_view, 1> kFields = {"entries"};
  std::vector<HistoryEntry> entries;
  auto seen = sj::read_fields(*parsed, kFields, [&](std::size_t, const sj::Value& list) -> sj::Read<void> {
    if (!list.is_array()) return std::unexpected(sj::invalid_type(list, "a sequence"));
    for (const auto& item : list.items) {
      auto entry = read_entry(item);
      if (!entry) return std::unexpected(entry.error());
      entries.push_back(std::move(*entry));
    }
    return {};
  });
  if (!seen) return fail(seen.error().text());
  // An object without "entries" is an error, not an empty history.
  if (!(*seen)[0]) return fail(sj::missing_field(*parsed, "entries").text());
  return entries;
}

// All three totals are required. A file lacking one fails to parse, and load_history then counts
// the totals again from the entries.
Result<CumulativeStats> parse_stats_file(std::string_view text) {
  auto parsed = sj::parse(text);
  if (!parsed) return fail(parsed.error().text());
  static constexpr std::array<std::string_view, 3> kFields = {"total_dictations", "total_words", "total_seconds"};
  CumulativeStats stats;
  auto seen = sj::read_fields(*parsed, kFields, [&](std::size_t field, const sj::Value& x) -> sj::Read<void> {
    if (field == 2) {
      auto r = sj::read_f64(x);
      if (!r) return std::unexpected(r.error());
      stats.total_seconds = *r;
      return {};
    }
    auto r = sj::read_u64(x);
    if (!r) return std::unexpected(r.error());
    (field == 0 ? stats.total_dictations : stats.total_words) = *r;
    return {};
  });
  if (!seen) return fail(seen.error().text());
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (!(*seen)[i]) return fail(sj::missing_field(*parsed, kFields[i]).text());
  }
  return stats;
}

// ---- HistoryStore -------------------------------------------------------------------------

HistoryStore::HistoryStore(HistoryContext context) : context_(std::move(context)) {}

// Without a provider, or when it returns none, files go to .fenlo relative to the working
// directory.
fs::path HistoryStore::history_base_dir() const {
  std::optional<fs::path> folder;
  if (context_.data_folder) folder = context_.data_folder();
  return folder ? *folder : fs::path(".fenlo");
}

fs::path HistoryStore::history_dir(const std::string& account) const {
  return history_base_dir() / "history" / account;
}

// Moves history and stats files lying directly in the base folder into this account's folder. The
// first account loaded after they appear receives them, since the move leaves nothing for the next
// one.
void HistoryStore::migrate_legacy(const std::string& account) {
  const fs::path base = history_base_dir();
  const fs::path folder = history_dir(account);
  for (const char* name : {kHistoryFile, kStatsFile}) {
    std::error_code ec;
    // Each file is judged on its own, and one the account already has is not replaced.
    if (!fs::exists(base / name, ec) || fs::exists(folder / name, ec)) continue;
    fs::create_directories(folder, ec);
    // Runs only if the folder could be created; either failure ends in the warning below, and the
    // next load tries again.
    if (!ec) fs::rename(base / name, folder / name, ec);
    if (ec) {
      log()->warn("Failed to migrate legacy {}: {}", name, persist::os_error_text(ec));
    } else {
      log()->info("Migrated legacy {} to the signed-in account", name);
    }
  }
}

// Builds an account's contents from disk and does not fail: a file that is missing or unusable
// just leaves its part empty. The two files are handled separately, so damaged stats do not cost
// the entries. entry_texts stays empty here and is filled by the first save that needs it.
HistoryStore::Contents HistoryStore::load_history(const std::string& account) {
  migrate_legacy(account);
  const fs::path folder = history_dir(account);
  Contents out;
  out.account = account;

  // A file that exists but cannot be read goes aside like one that does not parse: otherwise the
  // next save would replace whatever it still holds.
  const FileText history = read_state_file(folder / kHistoryFile);
  if (history.error) {
    log()->warn("Failed to read history: {}", *history.error);
    set_aside(folder / kHistoryFile);
  } else if (history.exists) {
    auto entries = parse_history_file(history.text);
    if (!entries) {
      log()->warn("Failed to parse history: {}", entries.error());
      set_aside(folder / kHistoryFile);
    } else {
      log()->info("Loaded history with {} entries", entries->size());
      out.entries = std::move(*entries);
    }
  }

  const FileText stats = read_state_file(folder / kStatsFile);
  if (stats.error) {
    log()->warn("Failed to read stats: {}", *stats.error);
    set_aside(folder / kStatsFile);
  } else if (stats.exists) {
    auto parsed = parse_stats_file(stats.text);
    if (!parsed) {
      log()->warn("Failed to parse stats: {}", parsed.error());
      set_aside(folder / kStatsFile);
    } else if (parsed->total_dictations != 0) {
      out.stats = *parsed;
      // Saved totals win over a count of the entries, because they also include dictations that
      // were since pruned, deleted or pushed out by the size limit.
      return out;
    } else {
      log()->info("Stats empty, seeding from history");
    }
  }

  // Reached when the stats are missing, unusable or show zero dictations. The totals then restart
  // from the entries still present.
  if (!out.entries.empty()) {
    CumulativeStats seeded;
    seeded.total_dictations = out.entries.size();
    for (const auto& e : out.entries) {
      seeded.total_words += count_words(e.text);
      seeded.total_seconds += static_cast<double>(e.duration_seconds);
    }
    log()->info("Seeded stats from {} history entries: {} words, {:.1f}s", out.entries.size(), seeded.total_words,
                seeded.total_seconds);
    // A failed save is only logged; the seeded totals still apply in memory.
    if (auto saved = save_stats(seeded, folder / kStatsFile); !saved) {
      log()->warn("Failed to save seeded stats: {}", saved.error());
    }
    out.stats = seeded;
  }
  return out;
}

// When the move fails the path is remembered, so that may_write does not let a save overwrite the
// file.
void HistoryStore::set_aside(const fs::path& path) {
  if (!persist::move_corrupt_file_aside(path, context_.clock)) unpreserved_.insert(path);
}

// Tells whether a save may replace this file. For a path that set_aside could not move it tries
// again to preserve the file, and forgets the path only once that has worked.
bool HistoryStore::may_write(const fs::path& path) {
  if (!unpreserved_.contains(path)) return true;
  if (!persist::preserve_unreadable_file(path, context_.clock)) return false;
  unpreserved_.erase(path);
  return true;
}

Result<void> HistoryStore::save_stats(const CumulativeStats& stats, const fs::path& path) {
  if (!may_write(path)) return fail("Failed to write stats: the unreadable stats file could not be moved aside");
  const std::string text = stats_file_text(stats);
  auto written = context_.writer.write_file_atomically(path, text, false);
  if (!written) return fail("Failed to write stats: " + persist::os_error_text(written.error()));
  return {};
}

// Writes the whole list to the account's file. With no account there is nowhere to write, and that
// counts as success.
Result<void> HistoryStore::save_history(Contents& store) {
  if (!store.account) return {};
  const fs::path path = history_dir(*store.account) / kHistoryFile;
  if (!may_write(path)) return fail("Failed to write history: the unreadable history file could not be moved aside");
  // Different sizes mean the texts are not built yet, as after a load. Equal sizes are taken as
  // being in step, so code that changes entries must change entry_texts alike, or old text would
  // be saved.
  if (store.entry_texts.size() != store.entries.size()) {
    store.entry_texts.clear();
    store.entry_texts.reserve(store.entries.size() + 1);
    for (const auto& e : store.entries) store.entry_texts.push_back(history_entry_file_text(e));
  }
  const std::string text = history_file_text_of(store.entry_texts);
  auto written = context_.writer.write_file_atomically(path, text, false);
  if (!written) return fail("Failed to write history: " + persist::os_error_text(written.error()));
  return {};
}

// Removes the matching entries and keeps the order of the rest by moving each kept one down to the
// next free slot. With A, B, C and B erased, C moves to slot 1 and both lists shrink to two.
void HistoryStore::erase_entries_if(Contents& store, const std::function<bool(const HistoryEntry&)>& erase) {
  // Decided before anything shrinks. Texts that are not in step are left alone, and the next save
  // rebuilds them if the sizes still differ.
  const bool texts_kept = store.entry_texts.size() == store.entries.size();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < store.entries.size(); ++i) {
    if (erase(store.entries[i])) continue;
    // Skips moving an element onto itself while nothing has been erased yet.
    if (kept != i) {
      store.entries[kept] = std::move(store.entries[i]);
      if (texts_kept) store.entry_texts[kept] = std::move(store.entry_texts[i]);
    }
    ++kept;
  }
  store.entries.resize(kept);
  if (texts_kept) store.entry_texts.resize(kept);
}

// Adds an entry to the given contents and saves both files. Save failures are logged, and the
// change stays in memory. add_history_entry calls this with mutex_ held.
void HistoryStore::insert_history_entry(Contents& store, HistoryEntry entry) {
  store.stats.total_dictations += 1;
  store.stats.total_words += count_words(entry.text);
  store.stats.total_seconds += static_cast<double>(entry.duration_seconds);
  if (store.account) {
    if (auto saved = save_stats(store.stats, history_dir(*store.account) / kStatsFile); !saved) {
      log()->warn("Failed to save stats: {}", saved.error());
    }
  }
  // Only the new entry is written out afresh; the others' text is kept from the last save.
  if (store.entry_texts.size() == store.entries.size()) {
    // Must run before the entry goes into the list: the size comparison would no longer match, and
    // the entry's text would already be moved away.
    store.entry_texts.insert(store.entry_texts.begin(), history_entry_file_text(entry));
  }
  store.entries.insert(store.entries.begin(), std::move(entry));
  // New entries sit at the front, so cutting the end drops the oldest. The totals keep counting
  // them.
  if (store.entries.size() > kMaxEntries) store.entries.resize(kMaxEntries);
  if (store.entry_texts.size() > kMaxEntries) store.entry_texts.resize(kMaxEntries);
  if (auto saved = save_history(store); !saved) log()->warn("Failed to save history: {}", saved.error());
}

// Makes the token's owner the current account. No token, or one that cannot be decoded, empties
// the contents as for a signed-out user.
void HistoryStore::switch_history_account(const std::optional<std::string>& token) {
  std::optional<std::string> key;
  if (token) {
    auto owner = api::decode_recording_owner_from_token(*token);
    if (owner) key = account_key(*owner);
  }
  // Runs before the account comparison, so the cache is cleared even when the account stays the
  // same.
  if (context_.clear_snippet_cache) context_.clear_snippet_cache(key);
  {
    std::lock_guard lock(mutex_);
    // The same account again means no reload, no pruning and no event.
    if (contents_.account == key) return;
    if (key) {
      contents_ = load_history(*key);
    } else {
      contents_ = Contents{};
    }
  }
  log()->info("Dictation history account changed (signed_in={})", key.has_value());
  if (context_.settings) {
    // Read, then released: the settings lock and this store's lock are never held together.
    const auto days = context_.settings->lock()->history_retention_days;
    prune_history(days);
  }
  // Sent after mutex_ is released and pruning is done, so a listener can call back into the store
  // and sees the pruned list. The emitter is null until it has been set.
  if (auto* events = events_.load()) events->emit_to_all(kHistoryChangedEvent, "null");
}

std::optional<std::string> HistoryStore::current_history_account() {
  std::lock_guard lock(mutex_);
  return contents_.account;
}

void HistoryStore::add_history_entry(const std::optional<std::string>& account, std::string text,
                                     std::optional<std::string> raw_text, bool polished,
                                     std::optional<std::string> polish_context, float duration_seconds, bool injected,
                                     std::string language, std::optional<std::string> target_app) {
  // Text of nothing but white space is not recorded and does not count in the totals.
  if (text::trim_white_space(text).empty()) return;
  const auto created = context_.clock.wall_now();
  const auto id_time = context_.clock.wall_now();
  HistoryEntry entry;
  entry.timestamp = rfc3339_utc(created);
  // The id is the time in milliseconds and the text's length in bytes, as in 1700000000000_12. It
  // has to be built before the text is moved into the entry.
  entry.id = fmt::format(
      "{}_{}", std::chrono::duration_cast<std::chrono::milliseconds>(id_time.time_since_epoch()).count(), text.size());
  entry.text = std::move(text);
  entry.raw_text = std::move(raw_text);
  entry.polished = polished;
  entry.polish_context = std::move(polish_context);
  // A non-finite duration would be written as null, which no later load can read: the whole
  // history would be quarantined. Record it as 0 instead.
  entry.duration_seconds = std::isfinite(duration_seconds) ? duration_seconds : 0.0f;
  entry.injected = injected;
  entry.language = std::move(language);
  entry.target_app = std::move(target_app);

  if (!account) {
    log()->warn("Dictation not saved to history: no signed-in account");
    return;
  }
  std::lock_guard lock(mutex_);
  if (contents_.account == account) {
    insert_history_entry(contents_, std::move(entry));
  } else {
    // An entry for an account other than the current one goes into a temporary copy of that
    // account's contents, which insert_history_entry saves to disk. contents_ stays as it was.
    Contents other = load_history(*account);
    insert_history_entry(other, std::move(entry));
  }
}

// Drops the current account's entries older than the given number of days; none or 0 keeps
// everything. Seven days put the cutoff 604,800 seconds before now.
void HistoryStore::prune_history(std::optional<std::uint32_t> retention_days) {
  if (!retention_days || *retention_days == 0) return;
  std::lock_guard lock(mutex_);
  const auto now = context_.clock.wall_now();
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t now_seconds = now_ns / 1'000'000'000;
  std::int64_t now_nanos = now_ns % 1'000'000'000;
  if (now_nanos < 0) {
    now_nanos += 1'000'000'000;
    --now_seconds;
  }
  // Seconds as 64-bit integers reach any retention a u32 can hold.
  const Instant cutoff{now_seconds - static_cast<std::int64_t>(*retention_days) * 86'400,
                       static_cast<std::uint32_t>(now_nanos)};
  const std::size_t before = contents_.entries.size();
  erase_entries_if(contents_, [&](const HistoryEntry& e) {
    // An entry whose timestamp cannot be read is kept, and so is one exactly at the cutoff.
    auto at = parse_rfc3339(e.timestamp);
    return at && *at < cutoff;
  });
  const std::size_t removed = before - contents_.entries.size();
  if (removed == 0) return;
  log()->info("Pruned {} dictation history entries older than {} days", removed, *retention_days);
  if (auto saved = save_history(contents_); !saved) log()->warn("Failed to save history after prune: {}", saved.error());
}

// Copies out the newest entries, up to the limit or the default. A limit beyond the list's length
// returns all of it.
std::vector<HistoryEntry> HistoryStore::get_dictation_history(std::optional<std::uint64_t> limit) {
  std::lock_guard lock(mutex_);
  const std::uint64_t n = std::min<std::uint64_t>(limit.value_or(kDefaultLimit), contents_.entries.size());
  return {contents_.entries.begin(), contents_.entries.begin() + static_cast<std::ptrdiff_t>(n)};
}

// An unknown id is no error: the unchanged list is saved and the result of that save returned. If
// saving fails, the entry is still gone from memory. The totals do not change.
Result<void> HistoryStore::delete_history_entry(const std::string& id) {
  std::lock_guard lock(mutex_);
  erase_entries_if(contents_, [&](const HistoryEntry& e) { return e.id == id; });
  return save_history(contents_);
}

// Empties the list but leaves the totals as they are. Both vectors are cleared together so that
// they stay in step.
Result<void> HistoryStore::clear_dictation_history() {
  std::lock_guard lock(mutex_);
  contents_.entries.clear();
  contents_.entry_texts.clear();
  return save_history(contents_);
}

CumulativeStats HistoryStore::get_cumulative_stats() {
  std::lock_guard lock(mutex_);
  return contents_.stats;
}

}  // namespace fenlo::history
