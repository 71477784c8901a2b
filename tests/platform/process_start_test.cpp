// What a started program inherits: only the standard handles and no blocked
// signal, whether it is left to run or waited for, even when the starting thread
// blocks signals and holds an inheritable descriptor. A started program leads
// its own session; a waited-for one reads an empty standard input.
#include "platform/process_start.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace vorlisk {
namespace {

// The shell's own descriptors (listed by ls from outside it), its blocked
// signals, whether it leads its session and what its standard input gives.
// ls writes to a file rather than into a pipe, from a subshell: while the
// shell sets up a pipeline it holds one end of the pipe itself, and it keeps
// a copy of the descriptor that a redirection replaces; a quick ls lists either.
std::string report(const std::string& scratch) {
  return "(ls /proc/$$/fd > '" + scratch + "'); tr '\\n' ' ' < '" + scratch +
         "'; grep SigBlk /proc/$$/status | tr -d '\\t\\n';"
         "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat; [ \"$sid\" = \"$$\" ] && echo ' leader' || echo ' member';"
         "read line && echo \"stdin:$line\" || echo 'stdin:empty'";
}

class BlockedAndHeld : public ::testing::Test {
 protected:
  void SetUp() override {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old_mask_);
    held_ = ::dup(1);  // no close-on-exec
  }
  void TearDown() override {
    ::close(held_);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  sigset_t old_mask_;
  int held_ = -1;
};

TEST_F(BlockedAndHeld, WaitedProgramGetsStandardHandlesOnly) {
  testing::TempDir dir;
  auto ran = run_program_captured("/bin/sh", {"-c", report(dir.file("fds"))});
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->exit_code, 0);
  EXPECT_EQ(ran->output, "0 1 2 SigBlk:0000000000000000 member\nstdin:empty\n");
}

TEST_F(BlockedAndHeld, StartedProgramGetsStandardHandlesOnlyAndItsOwnSession) {
  testing::TempDir dir;
  const std::string out = dir.file("report");
  ASSERT_TRUE(system_process_starter().start("sh", {"-c", std::string("exec > '") + out + ".part' < /dev/null; " +
                                                          report(dir.file("fds")) + "; mv '" + out + ".part' '" + out + "'"}));
  std::string text;
  for (int i = 0; i < 6000 && text.empty(); ++i) {  // up to a minute
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(text, "0 1 2 SigBlk:0000000000000000 leader\nstdin:empty\n");
}

TEST(ProcessStart, WaitedProgramsNeedAnAbsolutePathAndAnswerTheirExitCode) {
  EXPECT_FALSE(run_program_inherited("sh", {"-c", "exit 0"}).ok()) << "a bare name is never looked up";
  EXPECT_FALSE(run_program_inherited("bin/sh", {"-c", "exit 0"}).ok());
  auto ended = run_program_inherited("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->exit_code, 3);
  auto killed = run_program_captured("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->exit_code, 128 + 9);
  auto missing = system_process_starter().start("/nonexistent/vorlisk-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// A starter that execs the program it was asked for, as pkexec does once the
// prompt is answered: env stands in for it here.
TEST(ProcessStart, AwaitedExecSucceedsOnceTheProgramRunsAndFailsWhenTheStarterEnds) {
  const std::string sleep_path = find_program("sleep", {"/usr/bin", "/bin"});
  ASSERT_FALSE(sleep_path.empty());
  const auto minute = std::chrono::milliseconds(60000);
  // Runs the expected program after a pause of its own.
  Status ran = start_and_await_exec("/bin/sh", {"-c", "sleep 0.3; exec " + sleep_path + " 4 1"},
                                    {sleep_path, "4", "1"}, minute);
  EXPECT_TRUE(ran) << ran.error();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"refused", {"-c", "exit 126"}, "/bin/sh ended with exit code 126"},
      {"killed", {"-c", "kill -9 $$"}, "/bin/sh ended with exit code 137"},
      {"another program", {"-c", "exec " + sleep_path + " 0.2"}, "/bin/sh ended with exit code 0"},
  };
  for (const Case& c : cases) {
    Status s = start_and_await_exec("/bin/sh", c.args, {sleep_path, "4", "1"}, minute);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error(), c.error) << c.name;
  }
  Status slow = start_and_await_exec("/bin/sh", {"-c", "sleep 5"}, {sleep_path, "30"}, std::chrono::milliseconds(1000));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "/bin/sh did not start " + sleep_path + " within 1 s");
  EXPECT_FALSE(start_and_await_exec("sh", {}, {"x"}, minute)) << "a bare name is never looked up";
}

// A script removed the moment its start answers still runs whole: its
// interpreter reaches it through the inherited descriptor, not its name.
TEST(ProcessStart, AStartedFileMayBeRemovedAtOnce) {
  testing::TempDir dir;
  constexpr int ROUNDS = 20;
  for (int i = 0; i < ROUNDS; ++i) {
    const std::string script = dir.file("installer-" + std::to_string(i));
    const std::string out = dir.file("ran-" + std::to_string(i));
    {
      std::ofstream f(script);
      f << "#!/bin/sh\nprintf '<%s>' \"$@\" > '" << out << ".part'\nmv '" << out << ".part' '" << out << "'\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    Status started = system_process_starter().start_file(script, {"--target", "/opt/v w"});
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(unlink(script.c_str()), 0);
  }
  for (int i = 0; i < ROUNDS; ++i) {
    const std::string out = dir.file("ran-" + std::to_string(i));
    std::string text;
    for (int k = 0; k < 6000 && text.empty(); ++k) {
      std::ifstream in(out);
      std::stringstream ss;
      ss << in.rdbuf();
      text = ss.str();
      if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(text, "<--target></opt/v w>") << "round " << i;
  }
  auto missing = system_process_starter().start_file("/nonexistent/vorlisk-installer", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vorlisk
