// Locales whose decimal separator is a comma (sv_SE, de_DE), made for the test process with
// localedef from the system's locale sources (Debian's `locales` package) into a private folder:
// no locale needs to be installed system-wide. glibc reads LOCPATH at every setlocale.
#pragma once

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace fenlo::test {

class DecimalCommaLocales {
 public:
  // Builds `name` ("sv_SE", "de_DE") as "<name>.UTF-8"; false when localedef fails.
  bool make(const std::string& name) {
#ifdef _WIN32
    // Windows has no localedef and no glibc locale sources.
    (void)name;
    return false;
#else
    const auto out = folder_.path() / (name + ".UTF-8");
    if (std::filesystem::exists(out)) return true;
    const std::string command = "localedef -i " + name + " -f UTF-8 " + out.string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
    setenv("LOCPATH", folder_.path().c_str(), 1);
    return true;
#endif
  }

 private:
  TempDir folder_;
};

// Sets the whole C locale of the process for one scope, then puts "C" back.
class ScopedLocale {
 public:
  explicit ScopedLocale(const std::string& name) : set_(std::setlocale(LC_ALL, name.c_str()) != nullptr) {}
  ~ScopedLocale() { std::setlocale(LC_ALL, "C"); }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  bool set() const { return set_; }

 private:
  bool set_;
};

}  // namespace fenlo::test
