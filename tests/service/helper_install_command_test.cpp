// The helper_install command: the elevated install's outcome as the reply, and
// the command in the program's table.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/helper_connection.h"
#include "platform/process_control.h"
#include "service/commands/service_commands.h"
#include "support/app_fixture.h"
#include "support/fake_clock.h"
#include "support/memory_stream.h"

namespace vorlisk {
namespace {

// The test platform whose elevated install asks nothing of the system: the
// prompt ends with `exit_code`, the helper's socket answers or not (or the
// probe throws), and no pause sleeps.
struct PromptScript {
  int exit_code = 0;
  bool answers = true;
  bool probe_throws = false;
};
struct PromptedProcesses final : LinuxProcessControl {
  explicit PromptedProcesses(const PromptScript& s) : script(s) {}
  Result<std::string> executable_path() const override { return std::string("/opt/vorlisk"); }
  Result<ProgramOutcome> run_program_inherited(const std::string&, const std::vector<std::string>&) const override {
    return ProgramOutcome{script.exit_code, ""};
  }
  const PromptScript& script;
};
struct ProbedHelper final : LinuxHelperConnection {
  explicit ProbedHelper(const PromptScript& s) : script(s) {}
  Result<std::unique_ptr<ByteStream>> connect_helper_socket(const HelperEndpoint&) const override {
    if (script.probe_throws) throw std::runtime_error("probe crashed");
    if (!script.answers) return make_error("Connection refused (os error 111)");
    return std::unique_ptr<ByteStream>(std::make_unique<testing::MemoryStream>());
  }
  const PromptScript& script;
};
// The script is the first base, made before the seams that read it.
struct Prompting final : PromptScript, testing::TestPlatform {
  Prompting()
      : TestPlatform(PlatformSeams{
            .processes = std::make_shared<PromptedProcesses>(static_cast<const PromptScript&>(*this)),
            .helper = std::make_shared<ProbedHelper>(static_cast<const PromptScript&>(*this))}) {}
};

TEST(HelperInstallCommand, RepliesNullOrTheErrorText) {
  struct Case {
    int exit_code;
    bool answers;
    bool probe_throws;
    CommandReply reply;
  };
  const std::vector<Case> cases = {
      {0, true, false, std::string("null")},
      {126, true, false, make_error("administrator approval was declined")},
      {0, false, false, make_error("the helper installed but didn't start — check \"systemctl status vorlisk-helper.service\"")},
      {0, true, true, make_error("probe crashed")},
  };
  ElevatedInstallEnvironment env;
  env.pkexec = "/usr/bin/pkexec";
  for (const Case& c : cases) {
    auto platform = std::make_shared<Prompting>();
    platform->exit_code = c.exit_code;
    platform->answers = c.answers;
    platform->probe_throws = c.probe_throws;
    AppOptions options;
    options.platform = platform;
    options.clock = std::make_shared<testing::FakeClock>();  // the probes' pauses pass at once
    AppHandle app = AppHandle::create(std::move(options));
    CommandReply reply = run_helper_install(app, env);
    ASSERT_EQ(reply.ok(), c.reply.ok()) << c.exit_code << " " << c.answers << " " << c.probe_throws;
    if (reply.ok()) {
      EXPECT_EQ(*reply, *c.reply);
    } else {
      EXPECT_EQ(reply.error(), c.reply.error());
    }
  }
}

}  // namespace
}  // namespace vorlisk
