// A private PulseAudio server for one test process: a null sink "spk" as the default output and a
// virtual microphone "vmic" fed through the null sink "micfeed". Everything lives in a fresh
// temporary folder; the server and its helpers are stopped by pid at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fenlo::testing {

class PulseServer {
 public:
  PulseServer() {
    char tmpl[] = "/tmp/fenlo-pulse-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::create_directories(dir_ / "home");
    std::ofstream(dir_ / "test.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1\n"
           "load-module module-null-sink sink_name=spk rate=48000 channels=2 "
           "sink_properties=device.description=TestSpeakers\n"
           "load-module module-null-sink sink_name=micfeed rate=48000 channels=1\n"
           "load-module module-remap-source source_name=vmic master=micfeed.monitor channels=1 "
           "source_properties=device.description=TestMic\n"
           "set-default-sink spk\n"
           "set-default-source vmic\n";
    ready_ = start_server();
    if (!ready_) return;
    // An idle null sink renders in 2 s blocks; a steady stream of silence keeps both sinks
    // running so that reads start at once.
    for (const char* sink : {"spk", "micfeed"}) {
      helpers_.push_back(spawn({"pacat", "--server=" + server(), "--playback",
                                "--latency-msec=10", "-d", sink, "/dev/zero"}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  }

  ~PulseServer() {
    for (pid_t pid : helpers_) stop(pid);
    if (server_pid_ > 0) stop(server_pid_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool ready() const { return ready_; }

  // Stops the server alone (its clients see it hang up), and starts it again on the same socket.
  // The helpers playing silence end with it and are not restarted.
  void stop_server() {
    stop(server_pid_);
    server_pid_ = -1;
    std::error_code ec;
    std::filesystem::remove(socket(), ec);
  }
  bool start_server() {
    server_pid_ = spawn({"pulseaudio", "-n", "-F", (dir_ / "test.pa").string(), "--daemonize=no",
                         "--exit-idle-time=-1",
                         "--log-target=file:" + (dir_ / "pulse.log").string()});
    for (int i = 0; i < 500 && !std::filesystem::exists(socket()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::filesystem::exists(socket());
  }
  std::string server() const { return "unix:" + (dir_ / "run" / "pulse" / "native").string(); }
  const std::filesystem::path& dir() const { return dir_; }

  // Plays a file into a sink (the default one when empty) and waits for it to end.
  bool play(const std::filesystem::path& wav, const std::string& device = {}) {
    std::vector<std::string> args{"paplay", "--server=" + server()};
    if (!device.empty()) args.push_back("--device=" + device);
    args.push_back(wav.string());
    return wait_for(spawn(args), std::chrono::seconds(20));
  }

  // Speech made with espeak-ng (22,050 Hz mono 16-bit).
  std::filesystem::path speak(const std::string& text, const std::string& name) {
    auto wav = dir_ / name;
    wait_for(spawn({"espeak-ng", "-w", wav.string(), text}), std::chrono::seconds(20));
    return wav;
  }

 private:
  std::filesystem::path socket() const { return dir_ / "run" / "pulse" / "native"; }

  pid_t spawn(const std::vector<std::string>& args) {
    std::vector<std::string> env_strings{"XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                         "HOME=" + (dir_ / "home").string(),
                                         "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  static bool wait_for(pid_t pid, std::chrono::seconds limit) {
    if (pid <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop(pid);
    return false;
  }

  static void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }

  std::filesystem::path dir_;
  pid_t server_pid_ = -1;
  std::vector<pid_t> helpers_;
  bool ready_ = false;
};

}  // namespace fenlo::testing
