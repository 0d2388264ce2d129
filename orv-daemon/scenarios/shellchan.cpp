// The scenario program. Each scenario runs on a thread of its own and passes
// when its function returns; one that stops with a message fails with it.
// Run alone, the program runs each scenario by itself and then both at once,
// and ends with one line per scenario run saying whether it passed.

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "orv-daemon/scenarios/scenarios.hpp"
#include "orv-platform/local_socket.hpp"
#include "orv-platform/process.hpp"
#include "orv-platform/thread.hpp"

namespace orv::scenarios {
namespace {

struct Scenario {
  std::string_view name;
  void (*body)();
};

constexpr Scenario HUNG_SHELL{"hung_shell_stalls_no_other_owner", &hung_shell_stalls_no_other_owner};
constexpr Scenario STDIN_RECEIPT{"stdin_receipt_delivers_spooled_frames_exactly_once",
                                 &stdin_receipt_delivers_spooled_frames_exactly_once};

struct Outcome {
  std::string scenario;
  std::string run;
  std::string failure;  // empty when it passed
};

std::mutex outcomes_mu;  // guards outcomes
std::vector<Outcome> outcomes;

// Starts the scenario on its own thread; join() gives the message it stopped
// with, empty when it passed.
class ScenarioThread {
 public:
  explicit ScenarioThread(const Scenario& s)
      : scenario_(s), thread_(platform::spawn_thread(std::string(s.name), [this] {
          failure_ = platform::run_guarded(std::string(scenario_.name), scenario_.body);
        })) {}

  std::string join(std::string_view run) {
    thread_.join();
    std::lock_guard lock(outcomes_mu);
    outcomes.push_back({std::string(scenario_.name), std::string(run), failure_});
    return failure_;
  }

 private:
  const Scenario& scenario_;
  std::string failure_;
  std::thread thread_;
};

void expect_passes(std::string_view name, const std::string& failure) {
  EXPECT_TRUE(failure.empty()) << name << " failed: " << failure;
}

// Scenarios that have ended, passed or not, leave no control socket of their
// brokers behind.
void expect_no_socket_left() {
  const std::string ours = fmt::format("orv-daemon-d3c-{}-", ::getpid());
  auto dir = platform::private_runtime_dir();
  ASSERT_TRUE(dir) << dir.error().message;
  for (const auto& entry : std::filesystem::directory_iterator(*dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(ours)) << "left behind: " << entry.path();
  }
}

TEST(Scenarios, hung_shell_stalls_no_other_owner) {
  ScenarioThread t(HUNG_SHELL);
  expect_passes(HUNG_SHELL.name, t.join("alone"));
  expect_no_socket_left();
}

TEST(Scenarios, stdin_receipt_delivers_spooled_frames_exactly_once) {
  ScenarioThread t(STDIN_RECEIPT);
  expect_passes(STDIN_RECEIPT.name, t.join("alone"));
  expect_no_socket_left();
}

TEST(Scenarios, both_at_once) {
  ScenarioThread hung(HUNG_SHELL);
  ScenarioThread receipt(STDIN_RECEIPT);
  expect_passes(HUNG_SHELL.name, hung.join("both at once"));
  expect_passes(STDIN_RECEIPT.name, receipt.join("both at once"));
  expect_no_socket_left();
}

TEST(ScenarioHelpers, EndpointNamesCountUpUnderOurPid) {
  std::string a = make_endpoint_name();
  std::string b = make_endpoint_name();
  std::string prefix = fmt::format("orv-daemon-d3c-{}-", ::getpid());
  ASSERT_TRUE(a.starts_with(prefix) && a.ends_with(".sock")) << a;
  auto number = [&](const std::string& s) {
    return std::stoul(s.substr(prefix.size(), s.size() - prefix.size() - 5));
  };
  EXPECT_EQ(number(b), number(a) + 1);
}

TEST(ScenarioHelpers, ManifestCarriesTheCommandUnescapedAndReads) {
  std::string text = mock_shell_manifest_text("findstr .");
  EXPECT_NE(text.find("\n\n[shell]\nspawn = 'findstr .'\ncommand_receipt = \"stdin\"\n\n"), std::string::npos);
  EXPECT_TRUE(text.starts_with("[adapter]\nname = \"mock-shell\"\n"));
  EXPECT_TRUE(text.ends_with("args = [\"text\"]\n"));
  for (std::string_view command : {HUNG_SHELL_COMMAND, ECHO_SHELL_COMMAND}) {
    runtime::Shell shell;
    std::string stopped = platform::run_guarded("manifest", [&] { shell = mock_shell_manifest(command); });
    EXPECT_EQ(stopped, "");
    EXPECT_EQ(shell.spawn, command);
  }
}

TEST(ScenarioHelpers, OnlyWhatFollowsTheEchoBannerCountsAsRead) {
  std::string banner(READ_PROOF_BANNER);
  EXPECT_EQ(read_by_shell("ALPHA_END\r\n"), "");
  EXPECT_EQ(read_by_shell("ALPHA_END\r\n" + banner + "\r\nALPHA_END\r\n"), "\r\nALPHA_END\r\n");
}

TEST(ScenarioHelpers, LossyTextReplacesBrokenSequences) {
  EXPECT_EQ(utf8_lossy("plain ALPHA_END"), "plain ALPHA_END");
  EXPECT_EQ(utf8_lossy("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_lossy("a\xFFz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");              // cut short: one replacement
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");      // overlong lead
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8_lossy("end\xF0\x9F"), "end\xEF\xBF\xBD");
}

// Prints, after GoogleTest's own report, one plain line per scenario run.
class ScenarioSummary : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    std::lock_guard lock(outcomes_mu);
    if (outcomes.empty()) return;
    std::size_t passed = 0;
    fmt::print("\nscenario summary\n");
    for (const auto& o : outcomes) {
      bool ok = o.failure.empty();
      passed += ok ? 1 : 0;
      fmt::print("  {}  {} ({}){}\n", ok ? "PASSED" : "FAILED", o.scenario, o.run,
                 ok ? "" : fmt::format(": {}", o.failure));
    }
    fmt::print("{} scenario runs passed, {} failed\n", passed, outcomes.size() - passed);
    std::fflush(stdout);
  }
};

}  // namespace
}  // namespace orv::scenarios

int main(int argc, char** argv) {
  orv::platform::ignore_sigpipe();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new orv::scenarios::ScenarioSummary);
  return RUN_ALL_TESTS();
}
