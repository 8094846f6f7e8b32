#ifdef _WIN32

#include "platform/windows/consent_store_windows.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/shell.hpp"
#include "platform/text.hpp"

namespace fenlo::platform::windows {
namespace {

// Registry key names are at most 255 units; the buffer leaves room to spare.
constexpr DWORD kKeyNameUnits = 512;

std::wstring wide(std::string_view text) {
  std::u16string units = utf8_to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

// Closes the key on every path out.
class OpenKey {
 public:
  OpenKey(HKEY parent, const std::wstring& path) {
    if (RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~OpenKey() {
    if (key_) RegCloseKey(key_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::optional<std::uint64_t> read_registry_qword(HKEY key, const std::wstring& subkey, const wchar_t* value) {
  std::uint64_t data = 0;
  DWORD size = sizeof data;
  if (RegGetValueW(key, subkey.c_str(), value, RRF_RT_REG_QWORD, nullptr, &data, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return data;
}

// Stops at the first status other than success (the end of the list, or an error).
std::vector<std::wstring> list_registry_subkeys(HKEY key) {
  std::vector<std::wstring> names;
  for (DWORD index = 0;; ++index) {
    wchar_t name[kKeyNameUnits];
    DWORD length = kKeyNameUnits;
    if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
  }
  return names;
}

std::string narrow(const std::wstring& text) {
  return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// The stop stamp matters only once the start stamp says the application used the microphone.
ConsentEntry read_entry(HKEY parent, const std::wstring& subkey, ConsentEntry::Kind kind) {
  ConsentEntry entry;
  entry.kind = kind;
  std::string name = narrow(subkey);
  entry.name = kind == ConsentEntry::Kind::Desktop ? path_from_consent_key(name) : name;
  entry.last_used_start = read_registry_qword(parent, subkey, L"LastUsedTimeStart");
  if (entry.last_used_start.value_or(0) != 0) {
    entry.last_used_stop = read_registry_qword(parent, subkey, L"LastUsedTimeStop");
  }
  return entry;
}

}  // namespace

WindowsConsentStore::WindowsConsentStore(std::string key) : key_(std::move(key)) {}

std::string WindowsConsentStore::default_key() { return std::string(kMicrophoneConsentKey); }

std::optional<std::vector<ConsentEntry>> WindowsConsentStore::microphone_entries() {
  OpenKey microphone(HKEY_CURRENT_USER, wide(key_));
  if (!microphone.get()) return std::nullopt;
  std::vector<ConsentEntry> entries;
  // "NonPackaged" is reported like any other subkey; the rules above the layer skip it by name.
  for (const auto& subkey : list_registry_subkeys(microphone.get())) {
    if (subkey == L"NonPackaged") {
      entries.push_back(ConsentEntry{ConsentEntry::Kind::Packaged, "NonPackaged", std::nullopt, std::nullopt});
      continue;
    }
    entries.push_back(read_entry(microphone.get(), subkey, ConsentEntry::Kind::Packaged));
  }
  OpenKey non_packaged(microphone.get(), L"NonPackaged");
  if (!non_packaged.get()) return entries;
  for (const auto& subkey : list_registry_subkeys(non_packaged.get())) {
    entries.push_back(read_entry(non_packaged.get(), subkey, ConsentEntry::Kind::Desktop));
  }
  return entries;
}

}  // namespace fenlo::platform::windows

#endif
