/*
 * Runs short /bin/sh scripts through RunProcess and checks how the limits it is given shape the
 * result: a timeout, a cap on standard output and a callback for lines of standard error. A child
 * stopped by a limit still yields a value and not an error, so the tests assert the result first
 * and then read its flags. Whether a grandchild died cannot be seen in that result, so the timeout
 * scripts write its pid to a file that PidIn reads back.
 */
#include "util/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "server_process.h"

namespace quirevo {
namespace {

using namespace std::chrono_literals;

// Polls for about two seconds (100 tries, 20 ms apart). The trailing newline shows that echo wrote
// the whole number, so a half-written pid is not taken; -1 means none arrived.
pid_t PidIn(const std::string& file) {
  for (int i = 0; i < 100; ++i) {
    std::string text = testing::ReadFileText(file);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

TEST(RunProcess, TimeLimitEndsTheChildAndEverythingItStarted) {
  struct Case {
    std::string name;
    std::string script;  // $1: where the grandchild writes its pid
  };
  const Case cases[] = {
      {"leaves on SIGTERM", "sleep 60 & echo $! > \"$1\"\necho partial\nwait\n"},
      // Ignoring SIGTERM only earns the grace period, then SIGKILL.
      {"ignores SIGTERM",
       "trap '' TERM\nsh -c 'trap \"\" TERM; sleep 60' & echo $! > \"$1\"\nwait\n"},
      // Closing its pipes does not let a child run past its time either.
      {"closes its pipes", "exec >/dev/null 2>&1\nsleep 60 & echo $! > \"$1\"\nwait\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string pid_file = dir.path() + "/grandchild.pid";
    ProcessLimits limits;
    limits.timeout = 300ms;
    auto started = std::chrono::steady_clock::now();
    // With sh -c, the word after the script becomes $0, so "sh" fills that place and pid_file
    // arrives as $1.
    auto run = RunProcess({"/bin/sh", "-c", c.script, "sh", pid_file}, {}, limits);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_TRUE(run->timed_out);
    EXPECT_FALSE(run->output_exceeded);
    EXPECT_NE(run->exit_status, 0);
    // Far above the 300 ms limit yet far below the 60 s sleep, so waiting for the grandchild to
    // finish by itself would fail here.
    EXPECT_LT(took, 10s);
    pid_t grandchild = PidIn(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(testing::GoneSoon(grandchild)) << "a process the child started outlived the limit";
  }
}

TEST(RunProcess, WithinItsLimitsAChildRunsAsBefore) {
  ProcessLimits limits;
  limits.timeout = 20s;
  limits.max_stdout = 1000;
  auto run = RunProcess({"/bin/sh", "-c", "printf 'out'; echo err >&2; exit 4"}, {}, limits);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_status, 4);
  EXPECT_EQ(run->stdout_text, "out");
  EXPECT_EQ(run->stderr_text, "err\n");
  EXPECT_FALSE(run->timed_out);
  EXPECT_FALSE(run->output_exceeded);
}

TEST(RunProcess, OutputPastItsLimitStopsTheChildWithoutHoldingIt) {
  ProcessLimits limits;
  limits.max_stdout = 1 << 20;
  // Without the limit this would write for ever.
  auto run = RunProcess({"/bin/sh", "-c", "yes 0123456789"}, {}, limits);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->output_exceeded);
  EXPECT_FALSE(run->timed_out);
  EXPECT_LE(run->stdout_text.size(), size_t{1} << 20);
}

TEST(RunProcess, StandardErrorLinesArriveWhileTheChildRuns) {
  std::vector<std::string> lines;
  ProcessLimits limits;
  limits.on_stderr_line = [&](std::string_view line) { lines.emplace_back(line); };
  std::string long_line(10000, 'x');
  auto run = RunProcess({"/bin/sh", "-c",
                         "printf 'one\\ntw' >&2; sleep 0.1; printf 'o\\n\\n' >&2; printf '" +
                             long_line + "\\nlast' >&2"},
                        {}, limits);
  ASSERT_TRUE(run) << run.error().message;
  // "tw" and "o" came in separate writes and are joined, an empty line is still delivered, the
  // 10000-character line is cut to 4096 with its rest dropped, and "last" arrives without a
  // newline.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", std::string(4096, 'x'), "last"}));
}

}  // namespace
}  // namespace quirevo
