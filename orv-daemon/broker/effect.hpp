#pragma once
// The at-most-once record of side effects.
//
// A request that carries an operation id runs its side effect through
// EffectJournal::run under the key (scope, operation id). Once an effect has
// completed, the key is done and the effect never runs again for it. Durable
// kinds write "PENDING" before and "DONE" after the effect into an
// append-only file, each line forced to the disk, so completed keys stay done
// across a restart while an effect that was cut off runs again. One
// journal object holds the file at a time, in this process or any other.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "orv-platform/io.hpp"

namespace orv::daemon {

using platform::IoError;
using platform::IoResult;

enum class EffectKind { Pty, Spool, Registry, NetDial, NetSend };

// The kind's name in the journal: "pty", "spool", "registry", "net-dial",
// "net-send".
std::string_view name(EffectKind kind);

// Every kind but Pty is written to the journal; Pty keys live in memory only.
bool is_durable(EffectKind kind);

enum class EffectOutcome { AppliedNow, AlreadyApplied };

using Effect = std::move_only_function<IoResult<void>()>;

class EffectJournal {
 public:
  // Creates the journal's folder when needed (each folder made 0700),
  // opens the file for appending (made 0600 when missing; anything but a
  // regular file is refused without waiting on it), takes its lock, replays
  // it and cuts away a last line without its line end, saying so on standard
  // error. A journal another open holds fails at once ("effect journal PATH
  // is held by another broker"), before anything is read or cut. A line that
  // is not UTF-8 fails the open ("read PATH line N: ..."); so does any read
  // or open error, naming the path.
  static IoResult<std::shared_ptr<EffectJournal>> open(const std::filesystem::path& path);

  ~EffectJournal();
  EffectJournal(const EffectJournal&) = delete;
  EffectJournal& operator=(const EffectJournal&) = delete;

  // Runs `effect` unless the key is done. A run that finds the same key under
  // way in another thread waits for it, then answers AlreadyApplied when that
  // run completed the effect, or runs the effect itself when it failed. An
  // effect that took place but whose DONE line could not be written fails
  // its run with the write error; its repeats do not run it again and are
  // answered AlreadyApplied only once the line is written. The error is the
  // journal's write error ("write PATH: ...") or the effect's own, unchanged.
  IoResult<EffectOutcome> run(std::uint64_t scope, std::uint64_t op_id, EffectKind kind, Effect effect);

 private:
  struct State;
  explicit EffectJournal(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orv::daemon
