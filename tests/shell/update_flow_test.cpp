// check_update and install_update against a loopback HTTP server that serves
// feeds and packages signed by the minisign tool: every reply and log line, the
// download-finished step before the signature check, and every refusal, with
// the installer start recorded (a refused package never reaches it).
#include "shell/update_flow.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "codec/base64.h"
#include "platform/private_file.h"
#include "support/loopback_http.h"
#include "support/minisign_tool.h"
#include "support/recording_starter.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace vorlisk {
namespace {

using namespace vorlisk::testing;
namespace fs = std::filesystem;

// The address that the first endpoint of config() comes to once its target and arch placeholders
// are filled with linux and x86_64.
const std::string FEED_PATH = "/updates/latest-linux-x86_64.json";
const std::string FALLBACK_PATH = "/updates/latest.json";

// Records the start in the shared event list and what the file held then.
class InstallerStarter final : public ProcessStarter {
 public:
  // Keeps a reference, so the list must outlive the starter. Sharing it with the steps is what
  // lets one list show the order of saving, marking, starting and exiting.
  explicit InstallerStarter(std::vector<std::string>& events) : events_(events) {}
  Status start(const std::string& program, const std::vector<std::string>& args) override {
    events_.push_back("start");
    started.push_back({program, args});
    // Contents and modes are taken during the call, because the written program may be removed
    // once start returns.
    content_at_start = read_file(program);
    struct stat st{};
    // The mask keeps the permission bits and drops the file type, so the value can be compared
    // with 0700 directly.
    if (stat(program.c_str(), &st) == 0) file_mode = st.st_mode & 07777;
    if (stat(fs::path(program).parent_path().c_str(), &st) == 0) dir_mode = st.st_mode & 07777;
    // The failure comes after the recording, so a start that fails still shows up as an event.
    if (fail_with) return make_error(*fail_with);
    return {};
  }
  std::vector<StartedProcess> started;
  std::string content_at_start;
  unsigned file_mode = 0, dir_mode = 0;
  std::optional<std::string> fail_with;

 private:
  std::vector<std::string>& events_;
};

// Gives each test its own loopback server, an empty temporary directory and fresh event and log
// lists, while the signing keys are shared by the suite. A test publishes a feed and a package,
// runs check_update or install_update with config() and steps(), and compares what was recorded.
class UpdateFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the tool the key pointers stay null, and SetUp takes that as the sign to skip.
    if (!minisign_available()) return;
    keys_dir_ = new TempDir;
    keys_ = new MinisignKeys(make_minisign_keys(keys_dir_->path(), "main"));
    other_keys_ = new MinisignKeys(make_minisign_keys(keys_dir_->path(), "other"));
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when no keys were made.
    delete keys_;
    delete other_keys_;
    delete keys_dir_;
  }
  void SetUp() override {
    if (!keys_) GTEST_SKIP() << "the minisign tool is not installed";
    const char* old = getenv("TMPDIR");
    // The value is copied before setenv runs, since that call may invalidate the pointer getenv
    // returned.
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    // The installer is written below the directory TMPDIR names. Pointing it at a directory of the
    // test's own lets tmp_is_empty() show whether anything was left behind.
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else unsetenv("TMPDIR");
  }

  UpdaterConfig config() const {
    UpdaterConfig c;
    // The order counts: the platform's own address is asked first and the general one after it.
    c.endpoints = {server_.base_url() + "/updates/latest-{{target}}-{{arch}}.json", server_.base_url() + FALLBACK_PATH};
    c.pubkey = keys_->setting();
    c.current_version = "0.9.31";
    c.arch = "x86_64";
    // The program's own bounds for connecting, a feed and the download rate: a
    // good answer must arrive however busy the machine is. A test of a bound
    // sets a short one against a peer that stalls.
    c.installer_args = {"--target", "/opt/vorlisk/vorlisk"};
    return c;
  }

  // Each step only records itself. The exit step therefore returns, which a real exit does not,
  // and the flow runs on to what follows it. The lambdas capture the fixture and must not outlive
  // it.
  InstallSteps steps() {
    InstallSteps s;
    s.log = [this](std::string_view line) { log_.emplace_back(line); };
    // Plays back the prepared failures through the callback, one call for each root; with none
    // prepared the save succeeds.
    s.save_caches = [this](const std::function<void(std::string_view, std::string_view)>& failed) {
      events_.push_back("save");
      for (const auto& [root, error] : cache_failures_) failed(root, error);
    };
    s.mark_shutdown = [this] { events_.push_back("mark"); };
    s.exit_process = [this] { events_.push_back("exit"); };
    s.restart_app = [this] { events_.push_back("restart"); };
    return s;
  }

  // `extra` is pasted between the version and the platform table, so it must bring its own
  // trailing comma. Nothing is escaped: the arguments must already be valid inside a JSON string.
  static std::string feed_json(const std::string& version, const std::string& url, const std::string& signature,
                               const std::string& extra = "") {
    return R"({"version":")" + version + R"(",)" + extra + R"("platforms":{"linux-x86_64":{"url":")" + url +
           R"(","signature":")" + signature + R"("}}})";
  }
  // A feed carries the whole signature text of the tool encoded as base64, and this returns that
  // form. Without `keys` the main pair signs, the one whose public half config() sets.
  std::string sign(std::string_view data, bool legacy = false, const MinisignKeys* keys = nullptr) {
    return base64_encode(minisign_sign(keys ? *keys : *keys_, keys_dir_->path(), data, legacy));
  }
  // Publishes `package` at /pkg, announced by the first feed address as v1.2.0.
  void publish(const std::string& package, const std::string& signature, const std::string& extra = "") {
    // Serving a path again replaces its answer, so a test can publish a good release and then
    // spoil one part of it.
    server_.serve("/pkg", {200, package, "application/octet-stream"});
    server_.serve(FEED_PATH, {200, feed_json("1.2.0", server_.base_url() + "/pkg", signature, extra)});
  }
  bool tmp_is_empty() const { return fs::is_empty(tmp_.path()); }

  // Static because the suite set-up runs without a fixture object. They are plain pointers so that
  // creation and deletion happen in the suite's own set-up and tear-down.
  static inline TempDir* keys_dir_ = nullptr;
  static inline MinisignKeys* keys_ = nullptr;
  static inline MinisignKeys* other_keys_ = nullptr;

  LoopbackHttpServer server_;
  TempDir tmp_;
  std::optional<std::string> old_tmpdir_;
  std::vector<std::string> log_;
  std::vector<std::string> events_;
  std::vector<std::pair<std::string, std::string>> cache_failures_;
  // Declared after the list it refers to, so the list is constructed first and destroyed last.
  InstallerStarter starter_{events_};
  // The real processes but for the installer start, which `starter_` records.
  struct InstallerStart final : LinuxProcessControl {
    explicit InstallerStart(ProcessStarter& s) : starter(s) {}
    ProcessStarter& process_starter() const override { return starter; }
    ProcessStarter& starter;
  };
  // Comes last, as it reaches the starter by reference. Apart from the process control given here,
  // the platform keeps its defaults.
  TestPlatform platform_{PlatformSeams{.processes = std::make_shared<InstallerStart>(starter_)}};
};

// A shell script by its first line, padded with comment characters to 300,017 bytes. The size
// leaves room to cut off 1000 bytes and makes a slow transfer last far beyond the bounds set for
// it.
const std::string PACKAGE = "#!/bin/sh\nexit 0\n" + std::string(300000, '#');

TEST_F(UpdateFlow, CheckRepliesAndLogLines) {
  // Nothing is served at this address in this test: a check reads the feed and judges the package
  // address but doesn't download it.
  const std::string url = server_.base_url() + "/pkg";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, HttpAnswer>> answers;
    std::string reply;  // JSON, "null" or "error: {text}"
    std::vector<std::string> log;
  };
  // The check replaces the message about a missing platform entry with this one, ending in the
  // page address passed as its last argument.
  const std::string fixed = "error: automatic updates for this platform aren't switched on yet — the newest version "
                            "is always at https://vorlisk.example/";
  // A 204 ends the check even though the second address offers 9.0.0, whereas an address that
  // fails leads on to the next. The version is compared before the platform is looked up, so a
  // feed at 0.1.0 without an entry means up to date and not an error. 0.9.31-rc.1 ranks below the
  // running 0.9.31 and is not offered. The leading v of v1.0.0 is dropped from the reply, and the
  // log line adds one itself. Checks that end in an error log nothing.
  const Case cases[] = {
      {"no content", {{FEED_PATH, {204, ""}}, {FALLBACK_PATH, {200, feed_json("9.0.0", url, "s")}}}, "null",
       {"check: up to date"}},
      {"newer release",
       {{FEED_PATH, {200, feed_json("1.2.0", url, "s", R"("notes":"Faster \"scans\"","pub_date":"2024-05-01T09:30:00.5+02:00",)")}}},
       R"({"version":"1.2.0","current":"0.9.31","notes":"Faster \"scans\"","date":"2024-05-01 9:30:00.5 +02:00:00"})",
       {"check: v1.2.0 available (running v0.9.31)"}},
      {"no notes, no date", {{FEED_PATH, {200, feed_json("v1.0.0", url, "s")}}},
       R"({"version":"1.0.0","current":"0.9.31","notes":"","date":null})", {"check: v1.0.0 available (running v0.9.31)"}},
      {"same version", {{FEED_PATH, {200, feed_json("0.9.31", url, "s")}}}, "null", {"check: up to date"}},
      {"older version", {{FEED_PATH, {200, feed_json("0.9.30", url, "s")}}}, "null", {"check: up to date"}},
      {"pre-release of the running version", {{FEED_PATH, {200, feed_json("0.9.31-rc.1", url, "s")}}}, "null",
       {"check: up to date"}},
      {"second address", {{FALLBACK_PATH, {200, feed_json("1.0.0", url, "s")}}},
       R"({"version":"1.0.0","current":"0.9.31","notes":"","date":null})", {"check: v1.0.0 available (running v0.9.31)"}},
      {"server errors", {{FEED_PATH, {500, "oops"}}, {FALLBACK_PATH, {500, "oops"}}},
       "error: Could not fetch a valid release JSON from the remote", {}},
      {"no platform entry", {{FEED_PATH, {200, R"({"version":"1.0.0","platforms":{"windows-x86_64":{}}})"}}}, fixed, {}},
      {"no platform entry, older", {{FEED_PATH, {200, R"({"version":"0.1.0","platforms":{}})"}}}, "null",
       {"check: up to date"}},
      {"no version", {{FEED_PATH, {200, R"({"version":"soon","url":"u","signature":"s"})"}}},
       "error: invalid update feed: the version soon is no semantic version", {}},
      {"package address elsewhere", {{FEED_PATH, {200, feed_json("1.0.0", "http://cdn.example/pkg", "s")}}},
       "error: the update feed points to the download address http://cdn.example/pkg, which its feed address doesn't "
       "allow — a download must use https",
       {}},
  };
  for (const Case& c : cases) {
    // A new server for each case, so that no answer from the case before remains. The paths a case
    // leaves out are what send the check on to the second address.
    LoopbackHttpServer server;
    for (const auto& [path, answer] : c.answers) server.serve(path, answer);
    UpdaterConfig cfg = config();
    cfg.endpoints = {server.base_url() + "/updates/latest-{{target}}-{{arch}}.json", server.base_url() + FALLBACK_PATH};
    std::vector<std::string> log;
    auto reply = check_update(cfg, system_http_client(), [&](std::string_view l) { log.emplace_back(l); },
                              "https://vorlisk.example/");
    // Flattens the three outcomes into one string: an error, a success without an update, or the
    // JSON of the update.
    std::string got = reply ? (*reply ? update_info_json(**reply) : "null") : "error: " + reply.error();
    EXPECT_EQ(got, c.reply) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
  }
}

TEST_F(UpdateFlow, CheckAsksTheAddressesInOrderAndStopsAtNoContent) {
  // No content is a full answer, so the second address must not be asked.
  server_.serve(FEED_PATH, {204, ""});
  auto reply = check_update(config(), system_http_client(), [](std::string_view) {}, "w");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(server_.requested_paths(), std::vector<std::string>{FEED_PATH});

  LoopbackHttpServer other;
  // The first address has nothing to serve, so the check moves on to this one. The parse error of
  // the last address asked is what the caller gets, not the general text used when the servers
  // answer with an error status.
  other.serve(FALLBACK_PATH, {200, "{\"version\":"});  // cut short: a document that fails to decode
  UpdaterConfig cfg = config();
  cfg.endpoints = {other.base_url() + "/updates/latest-{{target}}-{{arch}}.json", other.base_url() + FALLBACK_PATH};
  auto broken = check_update(cfg, system_http_client(), [](std::string_view) {}, "w");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("[json.exception.parse_error", 0), 0u) << broken.error();
  EXPECT_EQ(other.requested_paths(), (std::vector<std::string>{FEED_PATH, FALLBACK_PATH}));
}

// A feed address that stalls is cut off at the feed bound and the next one is
// asked. The first step keeps the program's bound, so the good answer has all
// of it; the second sets a short bound, which two stalled addresses both meet.
TEST_F(UpdateFlow, StalledFeedAddressTimesOutAndTheNextAnswers) {
  // This address uses up the program's whole feed bound before the second is asked, so the step
  // takes at least that long.
  server_.serve(FEED_PATH, stalled({200, feed_json("1.0.0", server_.base_url() + "/pkg", "s")}));
  server_.serve(FALLBACK_PATH, {200, feed_json("1.1.0", server_.base_url() + "/pkg", "s")});
  auto reply = check_update(config(), system_http_client(), [](std::string_view) {}, "w");
  ASSERT_TRUE(reply) << reply.error();
  // The Result tells whether the check worked, and the optional inside it whether there is
  // something newer. Both must hold before the version is read.
  ASSERT_TRUE(*reply);
  EXPECT_EQ((*reply)->version, "1.1.0");
  EXPECT_EQ(server_.requested_paths(), (std::vector<std::string>{FEED_PATH, FALLBACK_PATH}));

  LoopbackHttpServer silent;
  silent.serve(FEED_PATH, stalled({200, feed_json("1.0.0", silent.base_url() + "/pkg", "s")}));
  silent.serve(FALLBACK_PATH, stalled({200, feed_json("1.1.0", silent.base_url() + "/pkg", "s")}));
  UpdaterConfig cfg = config();
  cfg.endpoints = {silent.base_url() + "/updates/latest-{{target}}-{{arch}}.json", silent.base_url() + FALLBACK_PATH};
  // The bound applies to each address separately, so two stalled ones take about 0.8 s together.
  // The message gives the bound in seconds, 0.4.
  cfg.feed_timeout = std::chrono::milliseconds(400);
  const auto start = std::chrono::steady_clock::now();
  auto slow = check_update(cfg, system_http_client(), [](std::string_view) {}, "w");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "the transfer timed out: it took longer than 0.4 s");
  EXPECT_EQ(silent.requested_paths(), (std::vector<std::string>{FEED_PATH, FALLBACK_PATH}));
  // Compared with the default bound of a fresh config: had even one request waited that long, the
  // elapsed time would reach it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, UpdaterConfig{}.feed_timeout)
      << "both requests ended at the short bound, not at the program's own";
}

TEST_F(UpdateFlow, InstallSavesMarksThenVerifiesAndStartsTheInstaller) {
  // Both signature forms the tool can write must be accepted.
  for (bool legacy : {false, true}) {
    log_.clear();
    events_.clear();
    starter_.started.clear();
    publish(PACKAGE, sign(PACKAGE, legacy));
    Status s = install_update(config(), platform_, steps());
    ASSERT_TRUE(s) << s.error();
    // Caches are saved and shutdown is marked before the signature is verified and the installer
    // started. The second mark and the restart appear because the recorded exit returns; they are
    // the path taken when the process lives on.
    EXPECT_EQ(events_, (std::vector<std::string>{"save", "mark", "start", "exit", "mark", "restart"}));
    ASSERT_EQ(log_.size(), 5u);
    EXPECT_EQ(log_[0], "install: re-checking feed");
    EXPECT_EQ(log_[1], "install: downloading v1.2.0 (current v0.9.31)");
    EXPECT_EQ(log_[2], "install: download complete - saving caches before installer runs");
    // The time taken to save varies, so this line alone is matched by pattern. The plus sign is
    // escaped to stand for itself.
    EXPECT_TRUE(std::regex_match(
        log_[3], std::regex(R"(install: caches saved in \d+ ms \+ shutdown marked - handing over to installer)")))
        << log_[3];
    EXPECT_EQ(log_[4], "install: download_and_install returned - restarting ourselves");

    ASSERT_EQ(starter_.started.size(), 1u);
    const StartedProcess& p = starter_.started[0];
    EXPECT_EQ(p.args, (std::vector<std::string>{"--target", "/opt/vorlisk/vorlisk"}));
    // The program sits in a directory of its own below the temporary one, hence two steps up. File
    // and directory are both closed to other users, as the modes below show.
    EXPECT_EQ(fs::path(p.program).parent_path().parent_path(), fs::path(tmp_.path()));
    EXPECT_EQ(starter_.content_at_start, PACKAGE);
    EXPECT_EQ(starter_.file_mode, 0700u);
    EXPECT_EQ(starter_.dir_mode, 0700u);
    // The recorder runs nothing, so the test clears away the program it was handed before the next
    // round.
    remove_private_program(p.program);
  }
}

TEST_F(UpdateFlow, FailedCacheSaveIsLoggedAndTheInstallGoesOn) {
  publish(PACKAGE, sign(PACKAGE));
  // Losing a cache must not block an update. Each failure gets a line of its own between the two
  // fixed ones, in the order reported, and the flow goes on to the installer.
  cache_failures_ = {{"/data", "No space left on device (os error 28)"}, {"C:", "Access is denied. (os error 5)"}};
  ASSERT_TRUE(install_update(config(), platform_, steps()));
  // Guards the indexing below, which would read past the end if a line were missing.
  ASSERT_GE(log_.size(), 6u);
  EXPECT_EQ(log_[2], "install: download complete - saving caches before installer runs");
  EXPECT_EQ(log_[3], "install: [/data] cache save FAILED: No space left on device (os error 28)");
  EXPECT_EQ(log_[4], "install: [C:] cache save FAILED: Access is denied. (os error 5)");
  EXPECT_EQ(log_[5].rfind("install: caches saved in ", 0), 0u);
  ASSERT_EQ(starter_.started.size(), 1u);
  remove_private_program(starter_.started[0].program);
}

TEST_F(UpdateFlow, RefusedDownloadsNeverReachTheInstaller) {
  const std::string signature = sign(PACKAGE);
  std::string other_comment = base64_decode(signature).value();
  // The search text is 18 characters long, so the replacement starts at the comment's first
  // letter. Its leading line break matters: the first line, "untrusted comment: ", contains the
  // same words and would be found instead. The signature over the package is left as it was, so
  // only the check of the comment itself can refuse this one.
  other_comment.replace(other_comment.find("\ntrusted comment: ") + 18, 7, "VORLISK");
  // Signed correctly in its case below, so what refuses it is the look at the file's form, after
  // the signature has passed.
  const std::string zip = "PK\x03\x04" + std::string(100, 'z');

  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;  // a prefix of the reply
    std::vector<std::string> events;
    bool downloaded;  // the log reaches the download lines
  };
  // The events of a download that arrived whole: the caches are saved as soon as it is complete,
  // and only then is the signature checked. Refusals before that point have no events.
  const std::vector<std::string> SAVED = {"save", "mark"};
  // In the first six cases the package arrives whole and is refused afterwards. The next two fail
  // during the transfer, and the last three before it begins, on the feed alone. The percent sign
  // is character 37, which is the number in the base64 message.
  const Case cases[] = {
      {"tampered package", [&] { publish(PACKAGE + "x", signature); }, "The signature verification failed", SAVED, true},
      {"another key", [&] { publish(PACKAGE, sign(PACKAGE, false, other_keys_)); },
       "The signature was created with a different key than the one provided", SAVED, true},
      {"changed trusted comment", [&] { publish(PACKAGE, base64_encode(other_comment)); },
       "The signature verification failed", SAVED, true},
      {"unsigned", [&] { publish(PACKAGE, ""); }, "Invalid encoding in minisign data", SAVED, true},
      {"signature no base64", [&] { publish(PACKAGE, "%%%%"); }, "Invalid symbol 37, offset 0.", SAVED, true},
      {"signed, but no program", [&] { publish(zip, sign(zip)); }, "invalid updater binary format", SAVED, true},
      {"truncated download",
       [&] {
         publish(PACKAGE, signature);
         // The full length is announced but 1000 bytes fewer are sent, so the transfer ends early
         // and cannot pass for a complete package.
         server_.serve("/pkg", {200, PACKAGE, "application/octet-stream", {}, PACKAGE.size() - 1000});
       },
       "transfer closed with 1000 bytes remaining to read", {}, true},
      {"download status",
       [&] {
         publish(PACKAGE, signature);
         server_.serve("/pkg", {500, "no"});
       },
       "Download request failed with status: `500 Internal Server Error`", {}, true},
      {"package elsewhere",
       [&] { server_.serve(FEED_PATH, {200, feed_json("1.2.0", "http://cdn.example/pkg", signature)}); },
       "the update feed points to the download address http://cdn.example/pkg", {}, false},
      {"no signature field",
       [&] {
         // Without a platform table the document itself is the entry. Its url is one this feed may
         // use, which leaves the missing signature as the reason for the refusal.
         server_.serve(FEED_PATH, {200, R"({"version":"1.2.0","url":")" + server_.base_url() + R"(/pkg"})"});
       },
       "the `signature` field was not set on the updater response", {}, false},
      {"no platform entry",
       [&] { server_.serve(FEED_PATH, {200, R"({"version":"1.2.0","platforms":{}})"}); },
       "the platform `linux-x86_64` was not found in the response `platforms` object", {}, false},
  };
  for (const Case& c : cases) {
    log_.clear();
    events_.clear();
    starter_.started.clear();
    // Runs here and not when the table is built, because each case overwrites what the one before
    // it served.
    c.setup();
    Status s = install_update(config(), platform_, steps());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().rfind(c.error, 0), 0u) << c.name << ": " << s.error();
    EXPECT_EQ(events_, c.events) << c.name;
    EXPECT_TRUE(starter_.started.empty()) << c.name;
    EXPECT_TRUE(tmp_is_empty()) << c.name << ": nothing was written";
    ASSERT_FALSE(log_.empty()) << c.name;
    EXPECT_EQ(log_.front(), "install: re-checking feed") << c.name;
    if (c.downloaded) {
      EXPECT_EQ(log_[1], "install: downloading v1.2.0 (current v0.9.31)") << c.name;
      EXPECT_EQ(log_.back(), "install: download/install failed: " + s.error()) << c.name;
      // Three lines when the transfer fails: re-checking, downloading, failed. A package refused
      // after its arrival adds the line for the finished download and the one for the saved
      // caches.
      EXPECT_EQ(log_.size(), c.events.empty() ? 3u : 5u) << c.name;
    } else {
      // A refusal at the feed stage has its own wording and never reaches the downloading line.
      EXPECT_EQ(log_, (std::vector<std::string>{"install: re-checking feed", "install: feed check failed: " + s.error()}))
          << c.name;
    }
  }
}

// A package that drips in: the least rate and the whole bound end the
// download, each with its own text, and nothing is saved, marked or started.
TEST_F(UpdateFlow, DripFedDownloadsEnd) {
  // The server sends one byte for each `drip`. One byte in a window of 1 s is below the 1024
  // required. One every 5 ms is 200 a second, well above the least rate of 10, but 300,017 bytes
  // would take about 25 minutes, so the whole bound of 1.5 s ends it.
  struct Case {
    const char* name;
    std::chrono::milliseconds drip;
    uint64_t min_rate;
    std::chrono::milliseconds window, total;
    std::string error;
  };
  const Case cases[] = {
      {"one byte a second", std::chrono::milliseconds(1000), 1024, std::chrono::milliseconds(1000),
       std::chrono::milliseconds(60000), "the transfer was too slow: fewer than 1024 bytes arrived in 1 s"},
      // Its rate window is longer than its whole bound, so a loaded machine that
      // stalls the drip for a moment cannot end it as too slow first.
      {"fast enough, but never done", std::chrono::milliseconds(5), 10, std::chrono::milliseconds(10000),
       std::chrono::milliseconds(1500), "the transfer timed out: it took longer than 1.5 s"},
  };
  for (const Case& c : cases) {
    log_.clear();
    events_.clear();
    starter_.started.clear();
    publish(PACKAGE, sign(PACKAGE));
    HttpAnswer drip{200, PACKAGE, "application/octet-stream"};
    drip.drip_every = c.drip;
    // Replaces the answer publish() set; the feed still announces the same address and a valid
    // signature.
    server_.serve("/pkg", drip);
    UpdaterConfig cfg = config();
    cfg.download_min_rate = c.min_rate;
    cfg.download_rate_window = c.window;
    cfg.download_timeout = c.total;
    const auto start = std::chrono::steady_clock::now();
    Status s = install_update(cfg, platform_, steps());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error(), c.error) << c.name;
    // Half of the first case's whole bound, so passing shows that the rate limit ended it and not
    // the bound. The margin over the expected second or two allows for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.name;
    EXPECT_TRUE(events_.empty()) << c.name;
    EXPECT_EQ(log_.back(), "install: download/install failed: " + c.error) << c.name;
    EXPECT_TRUE(tmp_is_empty()) << c.name;
  }
}

TEST_F(UpdateFlow, InstallerThatCannotStartIsAnErrorNotAnExit) {
  publish(PACKAGE, sign(PACKAGE));
  // The package is genuine and passes each check, so the flow gets as far as the start and fails
  // there. Exiting at this point would close the program with no installer running.
  starter_.fail_with = "Permission denied (os error 13)";
  Status s = install_update(config(), platform_, steps());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "could not start the installer: Permission denied (os error 13)");
  EXPECT_EQ(events_, (std::vector<std::string>{"save", "mark", "start"})) << "no exit, no restart";
  EXPECT_EQ(log_.back(), "install: download/install failed: could not start the installer: Permission denied (os error 13)");
  EXPECT_TRUE(tmp_is_empty()) << "the written installer is removed again";
}

TEST_F(UpdateFlow, NoUpdateToInstall) {
  // For a check this answer is a plain "nothing new"; for an install it is an error, as there is
  // nothing to do. It is logged neither as a failed feed check nor as a failed download.
  server_.serve(FEED_PATH, {204, ""});
  Status s = install_update(config(), platform_, steps());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "no update available");
  EXPECT_EQ(log_, std::vector<std::string>{"install: re-checking feed"});
  EXPECT_TRUE(events_.empty());
}

TEST_F(UpdateFlow, RealInstallerStartsWithItsArguments) {
  const std::string out = tmp_.path() + "/installer-ran";
  // printf repeats its format for each argument, so the brackets show where one ends and the next
  // begins. The script writes to a second name and renames it, so once the awaited file exists its
  // text is complete.
  const std::string package = "#!/bin/sh\nprintf '<%s>' \"$@\" > '" + out + ".tmp'\nmv '" + out + ".tmp' '" + out + "'\n";
  publish(package, sign(package));
  // The real platform starts the script itself and `starter_` is bypassed, which is why the events
  // below have no "start".
  ASSERT_TRUE(install_update(config(), *real_platform(), steps()));
  // The package is gone once the installer has started; the installer runs on.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp_.path()))
    if (entry.path().filename().string().rfind("vorlisk-update-", 0) == 0) left.push_back(entry.path());
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(left.empty()) << left.front();
  // The install does not wait for the installer to finish, so the result has to be polled for.
  for (int i = 0; i < 6000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // up to a minute
  EXPECT_EQ(read_file(out), "<--target></opt/vorlisk/vorlisk>");
  EXPECT_EQ(events_, (std::vector<std::string>{"save", "mark", "exit", "mark", "restart"}));
  fs::remove(out);
  for (const auto& entry : fs::directory_iterator(tmp_.path())) fs::remove_all(entry.path());
}

// Drives the Updater directly, without the steps and log lines that install_update adds.
TEST_F(UpdateFlow, DownloadReportsEveryBlock) {
  publish(PACKAGE, sign(PACKAGE));
  auto updater = Updater::build(config(), system_http_client());
  ASSERT_TRUE(updater) << updater.error();
  auto release = updater->check();
  ASSERT_TRUE(release && *release);
  uint64_t received = 0;
  std::optional<uint64_t> announced;
  // The callback gets the size of each block, not a running sum, so the test adds them up. The
  // total is optional, as a server need not announce a length; here it does, and both figures must
  // equal the package size.
  Status s = updater->download_and_install(
      **release, [&](uint64_t n, std::optional<uint64_t> total) { received += n, announced = total; }, {}, starter_, {});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(received, PACKAGE.size());
  EXPECT_EQ(announced, PACKAGE.size());
  remove_private_program(starter_.started.at(0).program);
}

// Needs no signing tool, since the key is only read and nothing is verified. The base settings are
// shown to build first, so each refusal below comes from the one field its case changes.
TEST(UpdaterBuild, RefusesUnsafeOrBrokenSettings) {
  UpdaterConfig c;
  // The setting is the whole public key file, comment line included, encoded as base64 once more.
  c.pubkey = base64_encode("untrusted comment: k\nRWTfXQ4TSP0iMgcs43m4C5G/dhO91nAdYleB1P10W5QFpQBCQfAQcnSo\n");
  c.current_version = "0.9.31";
  c.endpoints = {"https://updates.example/latest.json"};
  EXPECT_TRUE(Updater::build(c, system_http_client()));
  struct Case {
    const char* name;
    std::function<void(UpdaterConfig&)> change;
    const char* error;
  };
  // The plain http address is added beside a good one, so a single bad address is enough to refuse
  // the settings. Three characters are no full base64 group, hence the message about padding.
  const Case cases[] = {
      {"plain http", [](UpdaterConfig& u) { u.endpoints.push_back("http://updates.example/latest.json"); },
       "the update feed address http://updates.example/latest.json is not allowed"},
      {"no address", [](UpdaterConfig& u) { u.endpoints.clear(); }, "no update feed address is configured"},
      {"key", [](UpdaterConfig& u) { u.pubkey = "abc"; }, "the configured update key can't be read: Invalid padding"},
      {"version", [](UpdaterConfig& u) { u.current_version = "0.9"; }, "the running version 0.9 is no semantic version"},
  };
  for (const Case& k : cases) {
    UpdaterConfig changed = c;
    k.change(changed);
    auto u = Updater::build(changed, system_http_client());
    ASSERT_FALSE(u) << k.name;
    // Compared as a prefix, since the reply may go on with details.
    EXPECT_EQ(u.error().rfind(k.error, 0), 0u) << k.name << ": " << u.error();
  }
  // Catches a broken key, version or address in the build's own settings here, before a running
  // program meets it.
  UpdaterConfig builtin = builtin_updater_config();
  EXPECT_TRUE(Updater::build(builtin, system_http_client())) << "the build settings make a working updater";
  EXPECT_EQ(builtin.endpoints.size(), 2u);
}

}  // namespace
}  // namespace vorlisk
