// Helper processes under limits, driven with the shell as the helper: the answer
// comes back; a crash, a processor-time limit, a hang and an over-long answer
// each end in their own status; the helper inherits no descriptor but its three
// standard ones and writes nothing to our standard error.
#include "platform/limited_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

using namespace std::chrono_literals;

ProcessResult shell(const std::string& script, ProcessLimits limits = {}) {
  return run_limited_process("/bin/sh", {"-c", script}, limits);
}

TEST(LimitedProcess, AnswersAndEndings) {
  auto big = shell("head -c 3000000 /dev/zero | tr '\\0' z");  // more than a pipe holds at once
  EXPECT_EQ(big.status, ProcessStatus::Done);
  EXPECT_EQ(big.output, std::string(3000000, 'z'));
  EXPECT_EQ(shell("exit 101").status, ProcessStatus::NoAnswer);
  EXPECT_EQ(shell("printf partial; exit 3").status, ProcessStatus::Crashed);
  EXPECT_EQ(shell("kill -SEGV $$").status, ProcessStatus::Crashed);
  EXPECT_EQ(run_limited_process("/nonexistent/helper", {}, {}).status, ProcessStatus::NotStarted);

  ProcessLimits small;
  small.max_output_bytes = 10;
  EXPECT_EQ(shell("printf 'eleven byte'", small).status, ProcessStatus::TooLarge);
  EXPECT_EQ(shell("printf 'ten bytes!'", small).output, "ten bytes!");
}

TEST(LimitedProcess, ProcessorAndWallClockLimits) {
  ProcessLimits cpu;
  cpu.cpu_seconds = 1;
  EXPECT_EQ(shell("while :; do :; done", cpu).status, ProcessStatus::Crashed);

  ProcessLimits wall;
  wall.wall_time = 200ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shell("sleep 300", wall).status, ProcessStatus::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "ended at the bound, not by itself";
}

TEST(LimitedProcess, CleanStartQuietAndManyAtOnce) {
  // The helper's own descriptors: 0, 1 and 2 only (the listing's own one aside).
  auto fds = shell("cd /proc/self/fd && echo *");
  ASSERT_EQ(fds.status, ProcessStatus::Done);
  EXPECT_EQ(fds.output.substr(0, 6), "0 1 2 ") << fds.output;
  EXPECT_LE(fds.output.size(), 8u) << fds.output;

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(shell("echo noise >&2; printf ok").output, "ok");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  std::vector<std::thread> threads;
  std::vector<ProcessResult> results(6);
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = shell("printf " + std::to_string(i)); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].output, std::to_string(i));
}

// A helper that reports two counts (the second written in two pieces) and then
// waits for the test to have seen them before it answers: the counts arrive
// while it runs, not with its answer.
TEST(LimitedProcess, ProgressArrivesWhileTheHelperRuns) {
  testing::TempDir dir;
  const std::string go = dir.file("go");
  std::mutex mutex;
  std::vector<uint64_t> seen;
  ProcessLimits limits;
  limits.on_progress = [&](uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(count);
  };
  ProcessResult result;
  std::thread runner([&] {
    result = shell("printf '\\005\\000\\000\\000\\000\\000\\000\\000\\054\\001\\000' >&3; "
                   "printf '\\000\\000\\000\\000\\000' >&3; "
                   "while [ ! -e '" + go + "' ]; do sleep 0.05; done; printf done",
                   limits);
  });
  const bool both = testing::wait_until([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size() == 2;
  });
  std::ofstream(go) << "";
  runner.join();
  ASSERT_TRUE(both) << "the counts did not come while the helper ran";
  EXPECT_EQ(seen, (std::vector<uint64_t>{5, 300}));
  EXPECT_EQ(result.status, ProcessStatus::Done);
  EXPECT_EQ(result.output, "done");

  // Without a progress receiver the helper has no such descriptor.
  auto fds = shell("cd /proc/self/fd && echo *");
  EXPECT_EQ(fds.output.substr(0, 6), "0 1 2 ") << fds.output;
  EXPECT_LE(fds.output.size(), 8u) << fds.output;
}

// The input file is opened by the starter and handed over as INPUT_FD (with
// /dev/null where the progress pipe would be); a link, a folder or a missing
// file is not opened and the helper not started.
TEST(LimitedProcess, TheInputFileIsHandedOverOpen) {
  testing::TempDir dir;
  const std::string input = dir.file("input");
  std::ofstream(input) << "the volume";
  ProcessLimits limits;
  limits.input_file = input;
  auto read = shell("cat <&4", limits);
  ASSERT_EQ(read.status, ProcessStatus::Done);
  EXPECT_EQ(read.output, "the volume");
  auto fds = shell("cd /proc/self/fd && echo * && readlink 3", limits);
  EXPECT_EQ(fds.output.substr(0, 10), "0 1 2 3 4 ") << fds.output;
  EXPECT_NE(fds.output.find("/dev/null"), std::string::npos) << fds.output;
  // Read-only.
  EXPECT_EQ(shell("printf x >&4", limits).status, ProcessStatus::Crashed);

  ASSERT_EQ(::symlink(input.c_str(), dir.file("link").c_str()), 0);
  for (const std::string& refused : {dir.file("link"), dir.path(), dir.file("missing")}) {
    ProcessLimits other;
    other.input_file = refused;
    EXPECT_EQ(shell("exit 0", other).status, ProcessStatus::NotStarted) << refused;
  }
}

}  // namespace
}  // namespace vorlisk
