#pragma once
// Helpers for the spool's tests that run real processes: what a forked
// writer reports over a pipe, a second program (testing/spool_client.cpp)
// driven over its standard input and output, and the file locks a process
// holds.

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "orv-platform/process.hpp"

namespace orv::store::testing {

// What a writer reports once an operation has returned success.
struct Ack {
  std::int64_t value;  // a row number queued, a row id marked delivered, ...
  std::int32_t kind;
  std::int32_t pad = 0;
};

inline bool write_ack(int fd, const Ack& ack) {
  return ::write(fd, &ack, sizeof ack) == static_cast<ssize_t>(sizeof ack);
}

// False at the end of the pipe: every writer has closed it (or died).
inline bool read_ack(int fd, Ack& ack) {
  auto* p = reinterpret_cast<char*>(&ack);
  std::size_t got = 0;
  while (got < sizeof ack) {
    ssize_t n = ::read(fd, p + got, sizeof ack - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The spool_client program in one of its roles. Closing its input ends it.
class SpoolClient {
 public:
  SpoolClient(std::vector<std::string> args)
      : child_(platform::spawn_piped(ORV_SPOOL_CLIENT, args).value()) {}

  // The next line it printed, without its end; nothing once it has closed
  // its output.
  std::optional<std::string> line() {
    for (;;) {
      if (auto end = buffered_.find('\n'); end != std::string::npos) {
        std::string out = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return out;
      }
      std::byte buf[4096];
      auto n = child_.output->read(buf);
      if (!n || *n == 0) return std::nullopt;
      buffered_.append(reinterpret_cast<const char*>(buf), *n);
    }
  }

  // Ends its input and returns every line it printed after that, then its
  // exit code.
  std::uint32_t finish(std::vector<std::string>* rest = nullptr) {
    child_.input.reset();
    while (auto l = line())
      if (rest != nullptr) rest->push_back(*l);
    auto status = child_.process.wait();
    return status ? status->code : 255;
  }

  std::uint32_t pid() const { return child_.process.pid(); }

 private:
  platform::PipedChild child_;
  std::string buffered_;
};

// The inodes on which `pid` holds a file lock of any kind, from /proc/locks.
inline std::set<ino_t> locked_inodes(long pid) {
  std::set<ino_t> out;
  std::ifstream locks("/proc/locks");
  for (std::string entry; std::getline(locks, entry);) {
    std::istringstream fields(entry);
    std::string number, kind, mode, access, owner, file;
    fields >> number >> kind;
    if (kind == "->") continue;  // a waiter, not a holder
    fields >> mode >> access >> owner >> file;
    const auto inode_at = file.rfind(':');
    if (owner != std::to_string(pid) || inode_at == std::string::npos) continue;
    out.insert(static_cast<ino_t>(std::stoull(file.substr(inode_at + 1))));
  }
  return out;
}

inline ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace orv::store::testing
