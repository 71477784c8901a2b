// The settings file: its strict reading, its byte-exact written form, and the
// store's load-once / save-on-change behaviour against a temporary data folder.
#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

// Checks the settings code in two layers. The parse and render tests pass text straight to
// parse_settings and render_settings, while the fixture tests drive a SettingsStore whose folder
// lies inside a temporary directory. Those tests write the file by hand, let the store load it at
// its first read, change the value in memory and look at the bytes that save puts on disk. Because
// a store loads just once, a file must be in place before the first read for its content to count.
struct ParseCase {
  const char* name;
  std::string text;
  bool accepted;
};

// Known top-level keys are strict: excludes must be present, and a repeated or wrongly typed known
// key refuses the whole text. Unknown keys are skipped even when repeated, and an excludes nested
// inside one doesn't count as a repeat.
TEST(SettingsParse, AcceptsOnlyTheStrictForm) {
  // The rows with a NUL give their length, since a string built from a plain literal ends at the
  // first NUL. The object {"excludes":[]} has 15 characters, so 16 keeps the NUL after it; without
  // the length that row would equal the accepted minimal one.
  const ParseCase cases[] = {
      {"minimal", R"({"excludes":[]})", true},
      {"all three keys", R"({"excludes":["c:\\tmp"],"keeper_priority":["D:"],"keeper_tiebreak":"oldest"})", true},
      {"white space around", " \n\t{\"excludes\": []}\r\n ", true},
      {"extra keys skipped", R"({"excludes":[],"theme":{"a":[1,2]},"x":null})", true},
      {"repeated unknown key", R"({"excludes":[],"x":1,"x":2})", true},
      {"same key nested deeper", R"({"excludes":[],"x":{"excludes":1,"excludes":[{"excludes":0}]}})", true},
      {"no excludes", R"({"keeper_priority":["C:"],"keeper_tiebreak":"newest"})", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"excludes\":[]}", false},
      {"trailing text", R"({"excludes":[]} x)", false},
      {"second object", R"({"excludes":[]}{})", false},
      {"repeated excludes", R"({"excludes":[],"excludes":[]})", false},
      {"repeated tiebreak", R"({"excludes":[],"keeper_tiebreak":"a","keeper_tiebreak":"b"})", false},
      {"null excludes", R"({"excludes":null})", false},
      {"null tiebreak", R"({"excludes":[],"keeper_tiebreak":null})", false},
      {"number in list", R"({"excludes":["a",1]})", false},
      {"priority not a list", R"({"excludes":[],"keeper_priority":"C:"})", false},
      {"array document", R"([{"excludes":[]}])", false},
      {"invalid UTF-8", "{\"excludes\":[\"\xC3\x28\"]}", false},
      {"comment", "{\"excludes\":[] /* c */}", false},
      {"empty file", "", false},
      {"NUL after the object", std::string("{\"excludes\":[]}\0", 16), false},
      {"NUL, then anything", std::string("{\"excludes\":[]}\0{\"x\"", 21), false},
      {"NUL in a string", std::string("{\"excludes\":[\"a\0\"]}", 19), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_settings(c.text).has_value(), c.accepted) << c.name;
}

// The keys stand in another order than the written form uses, and an absent keeper_priority
// becomes an empty list. In the raw string the doubled backslash is a JSON escape, so the value
// read is c:\a with one backslash.
TEST(SettingsParse, ReadsValuesAndDefaultsAbsentOnes) {
  auto s = parse_settings(R"({"keeper_tiebreak":"shortest","excludes":["c:\\a","/srv/b"],"other":1})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->excludes, (std::vector<std::string>{"c:\\a", "/srv/b"}));
  EXPECT_TRUE(s->keeper_priority.empty());
  EXPECT_EQ(s->keeper_tiebreak, "shortest");
}

// The form is fixed to the byte: two spaces for each level, an empty list kept as [] on its key's
// line, and no line end after the closing brace.
TEST(SettingsRender, WritesThePrettyFormByteForByte) {
  Settings s;
  s.excludes = {"C:\\Temp", "D:\\Cache"};
  EXPECT_EQ(render_settings(s),
            "{\n  \"excludes\": [\n    \"C:\\\\Temp\",\n    \"D:\\\\Cache\"\n  ],\n"
            "  \"keeper_priority\": [],\n  \"keeper_tiebreak\": \"\"\n}");
  // A quote and a tab have to be escaped on writing, and reading the text back must give an equal
  // value.
  Settings quoted;
  quoted.keeper_priority = {"say \"hi\"\t"};
  quoted.keeper_tiebreak = "newest";
  std::string text = render_settings(quoted);
  EXPECT_NE(text.find("\"say \\\"hi\\\"\\t\""), std::string::npos) << text;
  EXPECT_EQ(parse_settings(text), quoted);
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  fs::path file() const { return root_ / "Belvane" / "Vorlisk" / "settings.json"; }
  // The stream is a temporary, so the text is flushed and the file closed before the next
  // statement reads it.
  void write_file(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  // A missing file gives an empty string here, not an error.
  std::string read_file() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  testing::TempDir temp_;
  // Members are built in the order of declaration: root_ needs temp_, and store_ needs root_.
  fs::path root_ = temp_.path();
  SettingsStore store_{[dir = (root_ / "Belvane" / "Vorlisk").string()]() -> std::optional<std::string> { return dir; }};
};

// Reading must not create the file; the first save creates both the folders and the file, and
// leaves no temporary file beside it.
TEST_F(SettingsStoreTest, NoFileGivesDefaultsAndTheFirstChangeCreatesIt) {
  EXPECT_EQ(store_.read(), Settings{});
  EXPECT_FALSE(fs::exists(file()));
  store_.replace_keeper_rules({}, "oldest");
  EXPECT_TRUE(store_.save().ok());
  EXPECT_EQ(read_file(), "{\n  \"excludes\": [],\n  \"keeper_priority\": [],\n  \"keeper_tiebreak\": \"oldest\"\n}");
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(SettingsStoreTest, ARefusedFileIsIgnoredAndLeftUntouchedByReading) {
  const std::string bad = R"({"keeper_priority":["D:"],"keeper_tiebreak":"newest"})";
  write_file(bad);
  EXPECT_EQ(store_.read(), Settings{});
  EXPECT_TRUE(store_.read_excludes().empty());
  EXPECT_EQ(read_file(), bad);
}

// The save writes the value in memory over the later file, and the unknown key junk goes because
// Settings has no place for it.
TEST_F(SettingsStoreTest, LoadsOnceAndKeepsTheInMemoryValue) {
  write_file(R"({"excludes":["/srv/cache"],"junk":true})");
  EXPECT_EQ(store_.read_excludes(), std::vector<std::string>{"/srv/cache"});
  // The file is not read again: the in-memory value is authoritative.
  write_file(R"({"excludes":[]})");
  EXPECT_EQ(store_.read_excludes(), std::vector<std::string>{"/srv/cache"});
  store_.replace_excludes({"/srv/cache", "/tmp/x"});
  EXPECT_TRUE(store_.save().ok());
  EXPECT_EQ(parse_settings(read_file())->excludes, (std::vector<std::string>{"/srv/cache", "/tmp/x"}));
  EXPECT_EQ(read_file().find("junk"), std::string::npos);
}

// A settings file that is no regular file, or one too large, counts as
// unreadable: the defaults, at once. Each read runs in a child process with a
// bound, since before this rule a FIFO blocked the reader for ever and
// /dev/zero grew it without end.
TEST_F(SettingsStoreTest, OnlyARegularFileOfBoundedSizeIsRead) {
  std::vector<testing::NotARegularFile> cases = testing::not_regular_files();
  cases.insert(cases.end(), {
      {"a folder", [](const std::string& p) { fs::create_directories(p); }},
      {"a file of 16 MiB and a byte",
       [](const std::string& p) {
         std::ofstream(p, std::ios::binary) << R"({"excludes":["/x"]})";
         fs::resize_file(p, MAX_SETTINGS_FILE_BYTES + 1);
       }},
  });
  for (const testing::NotARegularFile& c : cases) {
    // The cases share one path, so whatever the last one made there, a folder included, must go
    // first.
    fs::remove_all(file());
    fs::create_directories(file().parent_path());
    c.make(file().string());
    // The child reports through its exit code: 0 for defaults, 1 for other values. Its reads leave
    // store_ in this process unloaded, so the read at the end of the test is still its first.
    int outcome = testing::run_in_child([&] {
      SettingsStore store([dir = file().parent_path().string()]() -> std::optional<std::string> { return dir; });
      return store.read() == Settings{} ? 0 : 1;
    });
    EXPECT_EQ(outcome, 0) << c.name << (outcome == testing::CHILD_TIMED_OUT ? ": the read hung" : "");
  }
  // A file of exactly the largest size is read (its white space is allowed).
  fs::remove_all(file());
  std::string text = R"({"excludes":["/x"]})";
  // Spaces fill the text up to the limit and are valid after the object, so only the size is at
  // stake.
  text.resize(MAX_SETTINGS_FILE_BYTES, ' ');
  write_file(text);
  EXPECT_EQ(store_.read_excludes(), std::vector<std::string>{"/x"});
}

// The leftover is cut off in the middle of a list; the store must take its value from the real
// file and delete the other.
TEST_F(SettingsStoreTest, FirstReadRemovesATemporaryFileLeftByACrash) {
  write_file(R"({"excludes":["/kept"]})");
  std::ofstream(file().string() + ".tmp", std::ios::binary) << R"({"excludes":[)";
  EXPECT_EQ(store_.read_excludes(), std::vector<std::string>{"/kept"});
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(SettingsStoreTest, WithoutADataFolderSettingsLiveInMemory) {
  SettingsStore memory_only([]() -> std::optional<std::string> { return std::nullopt; });
  EXPECT_FALSE(memory_only.path().has_value());
  memory_only.replace_excludes({"/a"});
  EXPECT_TRUE(memory_only.save().ok()) << "nothing to write is no failure";
  EXPECT_EQ(memory_only.read_excludes(), std::vector<std::string>{"/a"});
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace vorlisk
