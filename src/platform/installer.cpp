#include "platform/installer.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <fstream>
#include <random>

#include <fmt/format.h>

#include "base/state_files.hpp"

namespace fenlo::platform {
namespace {

// Puts `staged` in place of `installed`. A running executable cannot be replaced on Windows
// (access denied), but it can be renamed: it then steps aside first, and comes back when the new
// file does not go in. The old file is removed when nothing runs it any more, else at the next
// install. A file that is not running is replaced in one step.
void replace_file(const std::filesystem::path& staged, const std::filesystem::path& installed, std::error_code& ec) {
#ifdef _WIN32
  const auto move = [](const std::filesystem::path& from, const std::filesystem::path& to) -> DWORD {
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? ERROR_SUCCESS : ::GetLastError();
  };
  const auto fail_with = [&ec](DWORD error) { ec = std::error_code(static_cast<int>(error), std::system_category()); };
  const std::filesystem::path aside = installed.parent_path() / (L"." + installed.filename().wstring() + L".old");
  ::DeleteFileW(aside.c_str());  // left by an earlier install; still running when this fails
  DWORD error = move(staged, installed);
  if (error != ERROR_ACCESS_DENIED) return error == ERROR_SUCCESS ? ec.clear() : fail_with(error);
  if ((error = move(installed, aside)) != ERROR_SUCCESS) return fail_with(error);
  if ((error = move(staged, installed)) != ERROR_SUCCESS) {
    move(aside, installed);
    return fail_with(error);
  }
  ::DeleteFileW(aside.c_str());
#else
  std::filesystem::rename(staged, installed, ec);
#endif
}

}  // namespace

Result<void> ExecutableReplacer::install(const InstallRequest& request) {
  namespace fs = std::filesystem;
  if (request.package.empty()) return fail("Update package is empty");
  std::random_device random;
  const fs::path staged =
      installed_.parent_path() / fmt::format(".{}.update-{:08x}", installed_.filename().string(), random());
  std::error_code ec;
  {
    // A fresh random name, readable by its owner only until it is complete.
    if (fs::exists(staged, ec)) return fail(fmt::format("could not write the update beside {}", installed_.string()));
    std::ofstream out(staged, std::ios::binary | std::ios::trunc | std::ios::out);
    if (!out) return fail(fmt::format("could not write the update beside {}", installed_.string()));
    fs::permissions(staged, fs::perms::owner_read | fs::perms::owner_write, ec);
    out.write(request.package.data(), static_cast<std::streamsize>(request.package.size()));
    out.close();
    // On the disk before the rename, so that a power cut never leaves an empty program behind.
    if (!out || persist::sync_file(staged)) {
      fs::remove(staged, ec);
      return fail(fmt::format("could not write the update beside {}", installed_.string()));
    }
  }
  fs::permissions(staged,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
  if (!ec) replace_file(staged, installed_, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    return fail(fmt::format("could not replace {}: {}", installed_.string(), ec.message()));
  }
  // The rename itself, so that the next start after a power cut runs the new program.
  persist::sync_folder(installed_.parent_path());
  return {};
}

}  // namespace fenlo::platform
