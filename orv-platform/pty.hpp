#pragma once
// POSIX pseudo-terminals: open a master/slave pair of a given size and start
// a program on the slave side.
//
// The program runs in a session of its own with the slave as its controlling
// terminal on descriptors 0, 1 and 2 and nothing else inherited; signals are
// back at their defaults and none is blocked. The terminal keeps the kernel's
// default modes (canonical input, echo on). Whatever the program or its
// descendants write comes out of the master side; once the last of them has
// let go of the slave, reading the master ends (the kernel's EIO is reported
// as the end of the stream).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orv-platform/fd.hpp"
#include "orv-platform/fd_stream.hpp"
#include "orv-platform/io.hpp"
#include "orv-platform/process.hpp"

namespace orv::platform {

struct WindowSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
};

// What to start on a terminal. The environment is ours with `env` set over it
// (a later pair for the same key wins); the folder is ours unless `cwd` is
// given. A program without "/" is looked up in the PATH of that environment.
struct PtyCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;
};

class PtyMaster {
 public:
  PtyMaster(UniqueFd fd, std::shared_ptr<HangUp> hang_up) : fd_(std::move(fd)), hang_up_(std::move(hang_up)) {}

  // A blocking reader of everything written to the terminal; reads 0 once
  // nobody holds the slave side any more, or once hung up.
  IoResult<std::unique_ptr<ByteReader>> clone_reader() const;
  // A writer into the terminal's input, in non-blocking mode. A watched
  // write keeps no more in the terminal than it keeps for the program, so
  // that its watch hears of every byte the program takes.
  IoResult<std::unique_ptr<ByteWriter>> take_writer() const;
  IoResult<void> resize(WindowSize size);
  // Whether the terminal is in canonical (line) mode, as the program last
  // set it.
  IoResult<bool> line_mode() const;
  // Ends the terminal for its readers and writers whoever still holds the
  // slave side: a reader hands on what the terminal holds and then reads 0,
  // a writer waiting for room fails. Any thread; once or more.
  void hang_up() const { hang_up_->raise(); }

 private:
  UniqueFd fd_;
  std::shared_ptr<HangUp> hang_up_;
};

struct PtyPair {
  PtyMaster master;
  UniqueFd slave;
};

// Failures of these two come back as the system's text, for instance
// "chdir /nowhere: No such file or directory (os error 2)"; a program that
// cannot be started gives the bare "No such file or directory".
std::expected<PtyPair, std::string> open_pty(WindowSize size);

// Starts `command` on `slave` and returns once it runs: a program that cannot
// be started, or a folder that cannot be entered, fails here. The caller
// should close its slave descriptor afterwards. Kill the program with
// killer().kill_tree(): it leads its own session.
std::expected<Process, std::string> spawn_in_pty(const PtyCommand& command, const UniqueFd& slave);

}  // namespace orv::platform
