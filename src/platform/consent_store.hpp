// Which applications the system has recorded as using the microphone: the raw entries of the
// microphone consent store (the registry on Windows; source outputs of the sound server on Linux,
// which has no such store). Mapping the entries to applications is done above this layer, so all
// backends answer alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace fenlo::platform {

// Whether the microphone is in use, as a reading of the consent store answers it: `Unknown` when
// the store could not be read. Meeting detection asks it; the recording's safeguards act on it.
enum class MicUseState { NotInUse, InUse, Unknown };

// One application's record.
struct ConsentEntry {
  enum class Kind { Packaged, Desktop };
  Kind kind = Kind::Desktop;
  // Packaged: the subkey name as enumerated (a package family name, or any other subkey,
  // "NonPackaged" included). Desktop: the executable's path, already decoded from the store's
  // spelling, so a backend whose paths may hold any character loses nothing.
  std::string name;
  // The start and stop stamps; none when missing or stored with another type.
  std::optional<std::uint64_t> last_used_start;
  std::optional<std::uint64_t> last_used_stop;
  friend bool operator==(const ConsentEntry&, const ConsentEntry&) = default;
};

class ConsentStore {
 public:
  virtual ~ConsentStore() = default;
  // Every entry, packaged ones first, each group in the store's order; none when the store
  // cannot be read at all. Read afresh on every call.
  virtual std::optional<std::vector<ConsentEntry>> microphone_entries() = 0;
};

// The registry writes a desktop program's path with every "\" as "#".
std::string path_from_consent_key(std::string_view key);

// A consent-store snapshot in JSON: null (the store cannot be read), or
// {"packaged": [...], "nonPackaged": [...] | null} where each entry is
// {"name": "...", "LastUsedTimeStart": <qword>, "LastUsedTimeStop": <qword>}; a qword is a
// non-negative integer, and any other JSON value stands for a value of another registry type.
// "nonPackaged" null means that key cannot be opened. Desktop names are key names ("#" paths).
Result<std::optional<std::vector<ConsentEntry>>> consent_entries_from_json(std::string_view text);

}  // namespace fenlo::platform
