#pragma once
// Runs the orv-brokerd program (or another) as a child of the test, with its
// standard output and error in files, so a test can drive a broker from
// outside, kill it and bind another one on the same journal.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orv::daemon::testing {

// A program run as a child with its standard output and error in files.
class ChildProcess {
 public:
  // The environment is this process's with `extra_env` over it. With
  // `stderr_fd` (>= 0) the child's standard error is that descriptor instead
  // of a file.
  ChildProcess(std::vector<std::string> args, const std::filesystem::path& out, const std::filesystem::path& err,
               const std::vector<std::string>& extra_env = {}, int stderr_fd = -1)
      : out_(out), err_(err) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    // Nothing a test starts reaches outside this machine; the first of two
    // equal names wins.
    env_store.emplace_back("ORV_NTP_SERVER=off");
    // An extra "NAME=VALUE" replaces NAME; a bare "NAME" removes it.
    auto named = [](std::string_view entry, std::string_view name) {
      return entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=';
    };
    for (char** e = environ; *e != nullptr; ++e) {
      bool replaced = false;
      for (const auto& x : extra_env) replaced = replaced || named(*e, x.substr(0, x.find('=')));
      if (!replaced) env_store.emplace_back(*e);
    }
    for (const auto& e : extra_env) {
      if (e.find('=') != std::string::npos) env_store.push_back(e);
    }
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (stderr_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() { kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until standard output holds `text`, or the program has ended.
  bool wait_stdout(std::string_view text) {
    for (int i = 0; i < 2000; ++i) {
      if (stdout_text().find(text) != std::string::npos) return true;
      if (exited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The exit status once it has ended by itself (waits up to 20 s).
  std::optional<int> wait_exit() {
    for (int i = 0; i < 2000; ++i) {
      if (exited()) return status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  void kill() {
    if (pid_ <= 0 || exited()) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  // Whether it still runs (an ended child is collected).
  bool running() { return !exited(); }

  std::string stdout_text() const { return read(out_); }
  std::string stderr_text() const { return read(err_); }

 private:
  bool exited() {
    if (pid_ <= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
      return true;
    }
    return false;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The orv-brokerd program on PIPE and JOURNAL, its output in LOGS.
class BrokerProcess : public ChildProcess {
 public:
  BrokerProcess(const std::string& pipe, const std::filesystem::path& journal, const std::filesystem::path& logs,
                std::vector<std::string> extra_env = {}, std::vector<std::string> extra_args = {},
                int stderr_fd = -1)
      : ChildProcess(args(pipe, journal, std::move(extra_args)), logs / (pipe + ".out"), logs / (pipe + ".err"),
                     extra_env, stderr_fd) {}

  // Waits until the broker says it listens, or it has ended.
  bool wait_listening() { return wait_stdout("listening on"); }

 private:
  static std::vector<std::string> args(const std::string& pipe, const std::filesystem::path& journal,
                                       std::vector<std::string> extra) {
    std::vector<std::string> all{ORV_BROKERD_PATH, pipe, journal.string()};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
};

// The environment of an orv-brokerd with a network host: the data home
// HOME, peers found in the discovery folder DISCOVERY, no time server.
inline std::vector<std::string> net_daemon_env(const std::filesystem::path& home,
                                               const std::filesystem::path& discovery) {
  return {"ORV_HOME=" + home.string(), "ORV_DISCOVERY_DIR=" + discovery.string(), "ORV_NTP_SERVER=off"};
}

// Its arguments after PIPE and JOURNAL: the network host on loopback.
inline std::vector<std::string> net_on_loopback_args() { return {"--net", "--bind", "127.0.0.1:0"}; }

// The resident memory of a process, in MiB ("VmRSS:" of /proc/PID/status);
// 0 when it cannot be read.
// A line "NAME: N kB" of the process's status, in MiB.
inline double status_mib(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stod(line.substr(name.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

inline double resident_mib(pid_t pid) { return status_mib(pid, "VmRSS"); }
// The most the process ever had resident.
inline double peak_resident_mib(pid_t pid) { return status_mib(pid, "VmHWM"); }

}  // namespace orv::daemon::testing
