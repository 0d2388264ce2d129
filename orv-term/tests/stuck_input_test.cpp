// A program whose input is stuck full still has its output read, and its
// cursor-position queries answered once its input has room.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "orv-term/pty.hpp"
#include "orv-term/reader.hpp"

namespace orv::term {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::string text;

  bool wait_for(std::string_view needle, std::chrono::seconds patience) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, patience, [&] { return text.find(needle) != std::string::npos; });
  }
};

TEST(StuckInput, OutputWithCursorQueriesFlowsWhileAnInputWriteIsStuck) {
  const auto go = std::filesystem::temp_directory_path() / ("orv-stuck-input-go-" + std::to_string(::getpid()));
  std::filesystem::remove(go);
  std::filesystem::remove(go.string() + ".drain");
  // Raw mode, reads no input until the end; once told, asks for the cursor
  // position with every line.
  auto wait_file = [](const std::string& path) { return "while [ ! -e '" + path + "' ]; do sleep 0.05; done; "; };
  const std::string script = "stty raw -echo; echo ready; " + wait_file(go.string()) +
                             "i=0; while [ $i -lt 10 ]; do printf '\\033[6nline%d\\n' $i; i=$((i+1)); sleep 0.05; "
                             "done; echo finished; " +
                             wait_file(go.string() + ".drain") + "exec cat >/dev/null";
  const std::string args[] = {"-c", script};
  auto started = build_pty_command("sh", args, pty_size(24, 80), std::nullopt, {});
  ASSERT_TRUE(started) << started.error().display();
  std::shared_ptr<Pty> pty = *started;
  auto seen = std::make_shared<Seen>();
  auto reader = start_pty_reader(*pty, [seen](std::span<const std::byte> chunk) {
    std::lock_guard lock(seen->mutex);
    seen->text.append(platform::as_chars(chunk));
    seen->changed.notify_all();
  });
  ASSERT_TRUE(reader);
  ASSERT_TRUE(seen->wait_for("ready", 30s)) << seen->text;

  // More input than the terminal holds: this write never ends while the
  // program runs, and holds the terminal's input meanwhile.
  std::thread writer([pty] { (void)pty->write_input(std::vector<std::byte>(320 * 1024, std::byte{'i'})); });
  auto input_held = [&] { return !pty->writer_handle()->try_with([](auto&) {}); };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!input_held() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(input_held());

  std::ofstream(go).put('\n');
  EXPECT_TRUE(seen->wait_for("finished", 30s)) << seen->text;
  EXPECT_NE(seen->text.find("line9"), std::string::npos);

  // The program reads its input at last, so the stuck write ends.
  std::ofstream(go.string() + ".drain").put('\n');
  writer.join();
  pty->kill();
  (void)pty->wait();
  std::filesystem::remove(go);
  std::filesystem::remove(go.string() + ".drain");
}

}  // namespace
}  // namespace orv::term
