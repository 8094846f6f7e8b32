// The Windows forms of the single-instance hold (a per-user named pipe), the restart
// (GetModuleFileNameW + CreateProcessW) and the update's rename-aside, against real processes:
// instance_fixture.exe stands in for the program.
#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/single_instance.hpp"
#include "platform/installer.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"
#include "windows/wide_text.hpp"

namespace fenlo {
namespace {

namespace fs = std::filesystem;
using desktop::SingleInstance;
using fenlo::testing::utf8;
using fenlo::testing::wide;
using namespace std::chrono_literals;

fs::path fixture() {
  return fs::path(wide(fenlo::testing::own_executable())).parent_path() / "instance_fixture.exe";
}

// The stand-in program copied to `folder` as Fenlo.exe, as an installed program.
fs::path installed_copy(const fs::path& folder) {
  fs::create_directories(folder);
  fs::copy_file(fixture(), folder / "Fenlo.exe");
  return folder / "Fenlo.exe";
}

// A pipe name of this test process alone, so parallel cases never meet.
fs::path private_pipe(const std::string& tag) {
  return desktop::default_instance_socket("fenlo-test-" + tag + "-" + std::to_string(::GetCurrentProcessId()));
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<nlohmann::json> log_lines(const fs::path& log) {
  std::vector<nlohmann::json> out;
  std::string text = read_all(log);
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    out.push_back(nlohmann::json::parse(text.substr(start, end - start), nullptr, false));
  }
  return out;
}

struct Process {
  PROCESS_INFORMATION info{};
  ~Process() {
    if (info.hProcess) {
      ::TerminateProcess(info.hProcess, 9);
      ::WaitForSingleObject(info.hProcess, 5000);
      ::CloseHandle(info.hProcess);
      ::CloseHandle(info.hThread);
    }
  }
  // The exit code, or none when it still runs after `limit`.
  std::optional<DWORD> wait(std::chrono::milliseconds limit = 20s) {
    if (::WaitForSingleObject(info.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(info.hProcess, &code);
    return code;
  }
};

// Starts `exe` with the fixture's words, each quoted (none holds a quote or ends in a backslash).
std::unique_ptr<Process> launch(const fs::path& exe, const fs::path& pipe, const fs::path& log, const std::string& mode,
                                const std::vector<std::string>& args, const std::optional<fs::path>& cwd = {}) {
  std::wstring line = L"\"" + exe.wstring() + L"\"";
  std::vector<std::wstring> words{pipe.wstring(), log.wstring(), wide(mode)};
  for (const auto& arg : args) words.push_back(wide(arg));
  for (const auto& word : words) line += L" \"" + word + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  auto process = std::make_unique<Process>();
  if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        cwd ? cwd->c_str() : nullptr, &startup, &process->info)) {
    ADD_FAILURE() << "CreateProcessW: error " << ::GetLastError();
    return nullptr;
  }
  return process;
}

// What the listener of this process received.
struct Received {
  std::mutex mutex;
  std::vector<std::pair<std::vector<std::string>, std::string>> launches;
  void listen(SingleInstance& instance) {
    instance.listen([this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mutex);
      launches.emplace_back(std::move(args), std::move(cwd));
    });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return launches.size();
  }
};

TEST(SingleInstanceWindows, SecondLaunchHandsItsArgumentsAndFolderToTheFirst) {
  test::TempDir dir;
  const auto pipe = private_pipe("handover");
  auto first = SingleInstance::acquire(pipe, {}, "C:\\");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->primary);
  Received received;
  received.listen(*first->primary);

  // A client that sends no hand-over worth the name (a length beyond any message) is let go,
  // and the listener still serves the next launch.
  HANDLE junk = ::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(junk, INVALID_HANDLE_VALUE) << ::GetLastError();
  const std::uint32_t huge = 0xFFFFFFFFu;
  DWORD written = 0;
  ::WriteFile(junk, &huge, sizeof huge, &written, nullptr);
  // Polled, so a listener that kept the connection open fails the case rather than hanging it.
  DWORD answered = 0;
  EXPECT_TRUE(test::eventually([&] { return !::PeekNamedPipe(junk, nullptr, 0, nullptr, &answered, nullptr) || answered > 0; }));
  EXPECT_EQ(answered, 0u) << "a malformed hand-over was answered";
  ::CloseHandle(junk);

  const fs::path folder = dir.path() / fs::path(u8"Дарья");
  fs::create_directories(folder);
  const std::vector<std::string> args{"zidodad-ozarozi://auth?code=1", "a file.txt", "заметки"};
  auto second = launch(fixture(), pipe, dir.path() / "log", "hand-over", args, folder);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(), 0u) << "the second launch did not hand over (3: it became the primary)";
  ASSERT_TRUE(test::eventually([&] { return received.count() == 1; }));
  std::lock_guard lock(received.mutex);
  EXPECT_EQ(received.launches[0].first, args);
  EXPECT_EQ(received.launches[0].second, utf8(folder.c_str()));
}

// The pipe's access list names this user alone, with full access, and inherits nothing.
TEST(SingleInstanceWindows, PipeOpensToItsUserAlone) {
  const auto pipe = private_pipe("access");
  auto first = SingleInstance::acquire(pipe, {}, "C:\\");
  ASSERT_TRUE(first && first->primary);
  HANDLE client = ::CreateFileW(pipe.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << ::GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::CloseHandle(client);
  std::unique_ptr<void, decltype(&::LocalFree)> owner(descriptor, &::LocalFree);
  ASSERT_NE(dacl, nullptr) << "no access list: everyone may open the pipe";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  ASSERT_EQ(dacl->AceCount, 1);
  void* raw = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &raw));
  auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
  ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  LPWSTR text = nullptr;
  ASSERT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<PSID>(&ace->SidStart), &text));
  const std::wstring sid(text);
  ::LocalFree(text);
  // The pipe's name ends in the user's SID, and its only entry is that user's.
  EXPECT_TRUE(pipe.wstring().ends_with(L"-" + sid)) << utf8(sid.c_str());
  // Full access: Windows stores it mapped to the pipe's own rights, Wine as GENERIC_ALL.
  EXPECT_TRUE(ace->Mask == GENERIC_ALL || (ace->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS) << std::hex << ace->Mask;
}

// Another process holds the pipe while it runs: a launch then hands over to it. Once that
// process is gone, whether it ended or was killed, the pipe goes with it and the next launch is
// the primary.
TEST(SingleInstanceWindows, AnotherProcessHoldsItUntilItEnds) {
  test::TempDir dir;
  const auto pipe = private_pipe("held");
  const auto log = dir.path() / "log";
  auto holder = launch(fixture(), pipe, log, "hold", {});
  ASSERT_TRUE(holder);
  ASSERT_TRUE(test::eventually([&] { return log_lines(log).size() == 1; }));
  ASSERT_EQ(log_lines(log)[0]["role"], "primary");

  auto second = SingleInstance::acquire(pipe, {"--from-test"}, "C:\\somewhere");
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->primary);
  ASSERT_TRUE(test::eventually([&] { return log_lines(log).size() == 2; }));
  EXPECT_EQ(log_lines(log)[1], (nlohmann::json{{"role", "got"}, {"cwd", "C:\\somewhere"}, {"args", {"--from-test"}}}));

  ::TerminateProcess(holder->info.hProcess, 9);
  ASSERT_TRUE(holder->wait());
  auto after = SingleInstance::acquire(pipe, {}, "C:\\");
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(after->primary);
}

// A holder that never answers (hung, or ending): the launch gives up with an error, in bounded
// time, and the caller runs alone rather than not at all.
TEST(SingleInstanceWindows, HolderThatNeverAnswersIsAnError) {
  const auto pipe = private_pipe("hung");
  HANDLE hung = ::CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                   nullptr);
  ASSERT_NE(hung, INVALID_HANDLE_VALUE);
  auto acquired = SingleInstance::acquire(pipe, {"x"}, "C:\\");
  ::CloseHandle(hung);
  ASSERT_FALSE(acquired);
  EXPECT_NE(acquired.error().find("Could not take over the instance pipe"), std::string::npos) << acquired.error();
}

// The program copied to a folder named outside the ANSI code page: the restart starts it from
// there with the same arguments, and the new process is the primary, since the old let go of
// the pipe before it.
TEST(RestartWindows, StartsTheSameProgramAgainWithItsArguments) {
  test::TempDir dir;
  const fs::path exe = installed_copy(dir.path() / fs::path(u8"Программы Дарьи"));
  const auto pipe = private_pipe("restart");
  const auto log = dir.path() / "log";
  const std::vector<std::string> args{"--minimized", "запись 1"};
  auto first = launch(exe, pipe, log, "restart", args);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->wait(), 0u) << "5: CreateProcessW failed";
  ASSERT_TRUE(test::eventually([&] { return log_lines(log).size() >= 2; }));
  const auto lines = log_lines(log);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line["role"], "primary") << line.dump();
    EXPECT_EQ(line["args"], nlohmann::json(args));
    EXPECT_EQ(line["exe"], utf8(exe.c_str()));
  }
  EXPECT_NE(lines[0]["pid"], lines[1]["pid"]);
}

// Windows refuses to replace a running executable but lets it be renamed: the update steps the
// running file aside, puts the new one in its place, and removes the old file at the next
// install once nothing runs it.
TEST(ExecutableReplacerWindows, InstallsOverTheRunningProgram) {
  test::TempDir dir;
  const fs::path folder = dir.path() / fs::path(u8"Дарья");
  const fs::path exe = installed_copy(folder);
  const auto log = dir.path() / "log";
  auto running = launch(exe, private_pipe("running"), log, "hold", {});
  ASSERT_TRUE(running);
  ASSERT_TRUE(test::eventually([&] { return log_lines(log).size() == 1; }));

  const fs::path probe = folder / "probe";
  std::ofstream(probe, std::ios::binary) << "probe";
  EXPECT_FALSE(::MoveFileExW(probe.c_str(), exe.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "the running file was replaceable";
  fs::remove(probe);

  platform::ExecutableReplacer replacer(exe);
  auto installed = replacer.install({.package = "new program 1", .version = "1.2.3", .file_name = {}});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_all(exe), "new program 1");
  EXPECT_FALSE(running->wait(0ms)) << "the running program ended";
  const fs::path aside = folder / ".Fenlo.exe.old";
  EXPECT_TRUE(fs::exists(aside)) << "the running file is gone while it runs";

  // A second update before the restart (the restart failed): the installed file no longer runs
  // and is replaced, while the running one stays aside.
  installed = replacer.install({.package = "new program 2", .version = "1.2.4", .file_name = {}});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_all(exe), "new program 2");
  EXPECT_TRUE(fs::exists(aside));

  ::TerminateProcess(running->info.hProcess, 9);
  ASSERT_TRUE(running->wait());
  installed = replacer.install({.package = "new program 3", .version = "1.2.5", .file_name = {}});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_all(exe), "new program 3");
  EXPECT_FALSE(fs::exists(aside));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(utf8(entry.path().filename().c_str()));
  EXPECT_EQ(left, (std::vector<std::string>{"Fenlo.exe"}));
}

// A file that cannot be moved (another handle holds it without delete sharing, as a scanner
// may): the install fails with the reason, and the old program and the folder stay as they were.
TEST(ExecutableReplacerWindows, FailureLeavesTheOldProgramInPlace) {
  test::TempDir dir;
  const fs::path exe = dir.path() / "Fenlo.exe";
  std::ofstream(exe, std::ios::binary) << "old program";
  HANDLE held = ::CreateFileW(exe.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  platform::ExecutableReplacer replacer(exe);
  auto installed = replacer.install({.package = "new program", .version = "1.2.3", .file_name = {}});
  ::CloseHandle(held);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("could not replace"), std::string::npos) << installed.error();
  EXPECT_EQ(read_all(exe), "old program");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(utf8(entry.path().filename().c_str()));
  EXPECT_EQ(left, (std::vector<std::string>{"Fenlo.exe"}));
}

}  // namespace
}  // namespace fenlo
