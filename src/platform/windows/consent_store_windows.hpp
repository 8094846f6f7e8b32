// The microphone consent store on Windows: the current user's registry under
// ...\CapabilityAccessManager\ConsentStore\microphone, one subkey per packaged application and,
// under NonPackaged, one per desktop program (its path with "\" written as "#"), each with the
// REG_QWORD stamps LastUsedTimeStart and LastUsedTimeStop. Only read; every call opens and closes
// its own keys, so calls from several threads at once are fine.
#pragma once

#ifdef _WIN32

#include <string>

#include "platform/consent_store.hpp"

namespace fenlo::platform::windows {

class WindowsConsentStore final : public ConsentStore {
 public:
  // `key`: the microphone key below HKEY_CURRENT_USER (tests may point elsewhere).
  explicit WindowsConsentStore(std::string key = default_key());
  std::optional<std::vector<ConsentEntry>> microphone_entries() override;

  static std::string default_key();

 private:
  std::string key_;
};

}  // namespace fenlo::platform::windows

#endif  // _WIN32
