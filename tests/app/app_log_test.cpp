// The application log: line form, timestamps, the debug list of arguments and
// the rotation past 1 MiB.
#include "app/app_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/app_fixture.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AppLog, TimestampsAndLineForm) {
  // The cases sit on edges: 2000 is a leap year although it ends a century, and 253402300799 is
  // the last second whose year has four digits.
  const std::pair<int64_t, const char*> cases[] = {
      {1709251199, "2024-02-29 23:59:59Z"},  // leap day
      {0, "1970-01-01 00:00:00Z"},
      {-5, "1970-01-01 00:00:00Z"},          // before 1970: written as 1970
      {951782400, "2000-02-29 00:00:00Z"},
      {253402300799, "9999-12-31 23:59:59Z"},
      {4102444800, "2100-01-01 00:00:00Z"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_log_timestamp(seconds), text) << seconds;
  EXPECT_EQ(format_log_line(1709251199, 4242, "exit: saving index caches"),
            "2024-02-29 23:59:59Z [4242] exit: saving index caches\n");
  // A line break inside the message is kept, so the second line carries no timestamp.
  EXPECT_EQ(format_log_line(0, 1, "two\nlines"), "1970-01-01 00:00:00Z [1] two\nlines\n");
}

TEST(AppLog, DebugListOfArguments) {
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"--hidden", "C:\\temp"}), R"(["--hidden", "C:\\temp"])");
  EXPECT_EQ(debug_list({"say \"x\"", "a\tb\r\n", std::string("\x01\x1b\x7f", 3), "ü \xc2\x85"}),
            R"(["say \"x\"", "a\tb\r\n", "\u{1}\u{1b}\u{7f}", "ü \u{85}"])");
}

TEST(AppLog, RotatesOnlyPastOneMebibyte) {
  testing::TempDataDir data;
  std::string log = data.data_dir() + "/updater.log";
  append_app_log_in(data.data_dir(), 0, 7, "first");
  EXPECT_EQ(slurp(log), "1970-01-01 00:00:00Z [7] first\n");
  // Grows the log to exactly the limit. The next append finds it not yet past the limit and writes
  // to it, which pushes it over, so the append after that rotates.
  fs::resize_file(log, APP_LOG_ROTATE_BYTES);
  append_app_log_in(data.data_dir(), 0, 7, "at the limit");
  EXPECT_FALSE(fs::exists(log + ".1")) << "exactly 1 MiB stays";
  EXPECT_GT(fs::file_size(log), APP_LOG_ROTATE_BYTES);
  // A short older generation, so that the size check below can tell whether the rotated log took
  // its place.
  std::ofstream(log + ".1") << "older generation";
  append_app_log_in(data.data_dir(), 0, 7, "moved aside");
  EXPECT_EQ(slurp(log), "1970-01-01 00:00:00Z [7] moved aside\n");
  EXPECT_GT(fs::file_size(log + ".1"), APP_LOG_ROTATE_BYTES) << "the previous generation is replaced";

  append_app_log(data.data_dir(), "from the data folder");
  // This call is given no time or number, so just the end of the line is predictable.
  EXPECT_NE(slurp(log).find("] from the data folder\n"), std::string::npos);
}

TEST(AppLog, NoDataFolderWritesNothing) {
  testing::TempDataDir data;
  append_app_log(std::nullopt, "lost");
  EXPECT_TRUE(fs::is_empty(data.path()));
}

}  // namespace
}  // namespace vorlisk
