/*
 * Turns an update package held in memory into a running silent installer: the file name's ending
 * picks the kind, the bytes go to a new temporary file, and a process is started on it. A failed
 * step ends the install with a message. Once the installer has started, its file stays on disk and
 * its exit code is not read.
 */
#include "platform/windows/installer_windows.hpp"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>

#include <fmt/format.h>

namespace fenlo::platform::windows {
namespace {

std::wstring widen(std::string_view text) {
  // The conversion call rejects a zero length, so empty text is answered here.
  if (text.empty()) return {};
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A new file only this process opens, in the user's temporary folder.
Result<std::wstring> write_private_file(std::string_view bytes, const wchar_t* extension) {
  wchar_t folder[MAX_PATH + 1] = {};
  DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  // On success the length leaves out the terminator and is at most 260; a larger value is the size
  // the buffer would have needed.
  if (length == 0 || length > MAX_PATH) return fail("no temporary folder for the update");
  std::random_device random;
  std::wstring path = std::wstring(folder) + widen(fmt::format("fenlo-update-{:08x}{:08x}", random(), random())) + extension;
  // CREATE_NEW fails if the name is already taken, and share mode 0 keeps others from opening the
  // file until the handle is closed.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(fmt::format("could not write the update: os error {}", GetLastError()));
  std::size_t written = 0;
  bool ok = true;
  while (ok && written < bytes.size()) {
    // Pieces of at most 1 MiB: a package of 2.5 MiB takes three writes, the last of 0.5 MiB.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 20));
    DWORD done = 0;
    ok = WriteFile(file, bytes.data() + written, chunk, &done, nullptr) && done == chunk;
    written += done;
  }
  ok = FlushFileBuffers(file) && ok;
  // Must come before the delete below and before the installer starts, since the unshared handle
  // would block both.
  CloseHandle(file);
  if (!ok) {
    DeleteFileW(path.c_str());
    return fail("could not write the update");
  }
  return path;
}

}  // namespace

Result<void> QuietInstaller::install(const InstallRequest& request) {
  const std::string name = lower(request.file_name);
  const bool msi = name.ends_with(".msi");
  if (!msi && !name.ends_with(".exe")) return fail(fmt::format("Unknown kind of update package: {}", request.file_name));
  auto path = write_private_file(request.package, msi ? L".msi" : L".exe");
  if (!path) return fail(path.error());
  // Paths on Windows cannot hold a quote, so quoting the file is enough.
  std::wstring command_line = msi ? L"msiexec.exe /i \"" + *path + L"\" /quiet /norestart" : L"\"" + *path + L"\" /S";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &process)) {
    // Read before DeleteFileW, which may overwrite the error code.
    DWORD error = GetLastError();
    DeleteFileW(path->c_str());
    return fail(fmt::format("could not start the update installer: os error {}", error));
  }
  // Closing the handles does not end the installer.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

}  // namespace fenlo::platform::windows
