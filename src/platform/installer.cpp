#include "platform/installer.hpp"

#include <fstream>
#include <random>

#include <fmt/format.h>

#include "base/state_files.hpp"

namespace fenlo::platform {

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
  if (!ec) fs::rename(staged, installed_, ec);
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
