/*
 * Parses a JSON consent snapshot into a flat list of entries, packaged ones before desktop ones
 * whatever their order in the JSON. Results have three outcomes: an error for malformed input, an
 * empty optional for a store that cannot be read, and a list, possibly empty, otherwise.
 */
#include "platform/consent_store.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace fenlo::platform {
namespace {

using json = nlohmann::json;

// Negative numbers, fractions, strings and a missing key all give none, while a stored 0 stays a
// real value of 0.
std::optional<std::uint64_t> qword(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Appends to the shared list and stops at the first bad entry; the caller then drops the whole
// list.
Result<void> read_group(const json& group, ConsentEntry::Kind kind, std::vector<ConsentEntry>& out) {
  if (!group.is_array()) return fail("consent snapshot: a group must be an array");
  for (const auto& item : group) {
    auto name = item.find("name");
    if (!item.is_object() || name == item.end() || !name->is_string()) {
      return fail("consent snapshot: every entry needs a name");
    }
    ConsentEntry entry;
    entry.kind = kind;
    // Only desktop names are decoded; a "#" in a packaged name is kept.
    entry.name = kind == ConsentEntry::Kind::Desktop ? path_from_consent_key(name->get<std::string>())
                                                     : name->get<std::string>();
    entry.last_used_start = qword(item, "LastUsedTimeStart");
    entry.last_used_stop = qword(item, "LastUsedTimeStop");
    out.push_back(std::move(entry));
  }
  return {};
}

}  // namespace

std::string path_from_consent_key(std::string_view key) {
  std::string path(key);
  // For example, "C:#Apps#a.exe" becomes "C:\Apps\a.exe".
  std::replace(path.begin(), path.end(), '#', '\\');
  return path;
}

Result<std::optional<std::vector<ConsentEntry>>> consent_entries_from_json(std::string_view text) {
  // The false argument turns off exceptions, so bad input comes back as a discarded value.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail("consent snapshot: not JSON");
  if (doc.is_null()) return std::optional<std::vector<ConsentEntry>>();
  if (!doc.is_object()) return fail("consent snapshot: expected an object or null");
  std::vector<ConsentEntry> entries;
  if (auto it = doc.find("packaged"); it != doc.end()) {
    if (auto r = read_group(*it, ConsentEntry::Kind::Packaged, entries); !r) return std::unexpected(r.error());
  }
  // A null here means no desktop entries, whereas a null "packaged" group fails in read_group.
  if (auto it = doc.find("nonPackaged"); it != doc.end() && !it->is_null()) {
    if (auto r = read_group(*it, ConsentEntry::Kind::Desktop, entries); !r) return std::unexpected(r.error());
  }
  return std::optional<std::vector<ConsentEntry>>(std::move(entries));
}

}  // namespace fenlo::platform
