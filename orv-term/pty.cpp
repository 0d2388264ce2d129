#include "orv-term/pty.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "orv-term/winprog.hpp"

namespace orv::term {

namespace {

platform::WindowSize window_size(PtySize size) {
  return {size.rows, size.cols, size.pixel_width, size.pixel_height};
}

}  // namespace

PtySize pty_size(std::uint16_t rows, std::uint16_t cols) { return PtySize{rows, cols, 0, 0}; }

std::string PtyError::display() const {
  switch (kind) {
    case Open: return fmt::format("failed to open a pty: {}", detail);
    case Spawn: return fmt::format("failed to spawn a child under the pty: {}", detail);
    case Io: return fmt::format("surface i/o failed: {}", detail);
    case WriterTaken: return "the surface writer was already taken";
    case ReaderTaken: return "the surface reader was already taken";
  }
  return detail;
}

Pty::Pty(Token, std::optional<std::uint32_t> pid, std::unique_ptr<platform::ByteWriter> writer,
         platform::PtyMaster master, platform::Process child, platform::ProcessKiller killer,
         std::unique_ptr<platform::ByteReader> reader)
    : pid_(pid),
      writer_(std::make_shared<ConsoleWriter>("pty writer lock poisoned", std::move(writer))),
      master_("pty master lock poisoned", std::move(master)),
      child_("pty child lock poisoned", std::move(child)),
      killer_("pty killer lock poisoned", std::move(killer)),
      reader_("pty reader lock poisoned", std::move(reader)) {}

std::expected<std::shared_ptr<Pty>, PtyError> Pty::spawn(const platform::PtyCommand& command, PtySize size) {
  auto pair = platform::open_pty(window_size(size));
  if (!pair) return std::unexpected(PtyError::open(pair.error()));
  // Both ends of the master are taken before the program starts, so that no
  // failure after the start can leave it running with nobody to stop it.
  auto reader = pair->master.clone_reader();
  if (!reader) return std::unexpected(PtyError::io(reader.error()));
  auto writer = pair->master.take_writer();
  if (!writer) return std::unexpected(PtyError::io(writer.error()));

  auto child = platform::spawn_in_pty(command, pair->slave);
  if (!child) return std::unexpected(PtyError::spawn(child.error()));
  // Only the program holds the slave side from now on, so the output ends
  // when it and its descendants are gone.
  pair->slave.reset();

  platform::ProcessKiller killer = child->killer();
  std::optional<std::uint32_t> pid = child->pid();
  return std::make_shared<Pty>(Token{}, pid, std::move(*writer), std::move(pair->master), std::move(*child),
                               std::move(killer), std::move(*reader));
}

std::expected<void, PtyError> Pty::write_input(std::span<const std::byte> bytes, std::span<const InputPause> pauses,
                                              platform::WriteWatch* watch) {
  // One holder at a time, across the writes, the pauses and the flushes, so
  // nobody else's bytes land in between. The output reader's replies only
  // try the lock, so a pause holds up no output.
  auto writer = writer_->lock();
  platform::ByteWriter& out = *writer->out;
  auto put = [&](std::span<const std::byte> part) -> std::expected<void, PtyError> {
    auto r = watch != nullptr ? out.write_all_watched(part, *watch) : out.write_all(part);
    if (!r) return std::unexpected(PtyError::io(r.error()));
    if (auto f = out.flush(); !f) return std::unexpected(PtyError::io(f.error()));
    return {};
  };
  if (!writer->unfinished.empty()) {
    // The program is owed the rest of a reply: its bytes belong together,
    // so they go in before ours, waiting for room as ours would.
    const std::vector<std::byte> rest = std::exchange(writer->unfinished, {});
    if (auto ok = put(rest); !ok) return ok;
  }
  std::size_t done = 0;
  for (const InputPause& pause : pauses) {
    const std::size_t at = std::clamp(pause.at, done, bytes.size());
    if (auto ok = put(bytes.subspan(done, at - done)); !ok) return ok;
    done = at;
    std::this_thread::sleep_for(pause.length);
  }
  return put(bytes.subspan(done));
}

std::expected<void, PtyError> Pty::resize(PtySize size) {
  auto master = master_.lock();
  if (auto r = master->resize(window_size(size)); !r) return std::unexpected(PtyError::io(r.error()));
  return {};
}

bool Pty::line_mode() const {
  auto mode = master_.lock()->line_mode();
  return mode && *mode;
}

std::expected<ExitStatus, PtyError> Pty::wait() {
  auto child = child_.lock();
  auto status = child->wait();
  if (!status) return std::unexpected(PtyError::io(status.error()));
  return *status;
}

std::expected<ExitStatus, PtyError> Pty::wait_ended() {
  auto child = child_.lock();
  auto status = child->wait_ended();
  if (!status) return std::unexpected(PtyError::io(status.error()));
  return *status;
}

void Pty::end_session() {
  {
    auto killer = killer_.lock();
    (void)killer->kill_session();
  }
  auto child = child_.lock();
  (void)child->wait();
}

void Pty::kill() {
  {
    auto killer = killer_.lock();
    // Whatever the killer answers, the request has been made.
    (void)killer->kill_tree();
  }
  // Everything that wrote to the terminal has ended by now (or is past
  // waiting for): what it wrote is in the terminal, and nothing else of the
  // session's may hold the output open.
  hang_up();
}

void Pty::hang_up() { master_.lock()->hang_up(); }

std::expected<std::unique_ptr<platform::ByteReader>, PtyError> Pty::take_reader() {
  auto slot = reader_.lock();
  if (!*slot) return std::unexpected(PtyError{PtyError::ReaderTaken, {}});
  return std::move(*slot);
}

std::expected<std::shared_ptr<Pty>, PtyError> build_pty_command(std::string_view program,
                                                                std::span<const std::string> args, PtySize size,
                                                                const std::optional<std::string>& cwd,
                                                                const std::map<std::string, std::string>& env) {
  ResolvedProgram resolved = resolve_program(program);
  platform::PtyCommand command{std::move(resolved.program), std::move(resolved.prefix_args), cwd, {}};
  command.args.insert(command.args.end(), args.begin(), args.end());
  // The map is ordered by key already.
  for (const auto& [key, value] : env) command.env.emplace_back(key, value);
  return Pty::spawn(command, size);
}

}  // namespace orv::term
