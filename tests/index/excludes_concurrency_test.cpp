#include "index/excludes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vorlisk {
namespace {

// The settings store may install its reader while a monitor thread already
// appends records and reads the list: every read sees one whole list.
TEST(ExcludeReaderTest, InstallingWhileReadingIsSafe) {
  set_exclude_reader({});
  EXPECT_TRUE(read_excludes().empty());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::vector<std::string> list = read_excludes();
        if (!list.empty() && !(list.size() == 2 && list[0] == "c:\\a" && list[1] == "c:\\b")) ++bad;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    if (i % 2) {
      set_exclude_reader([] { return std::vector<std::string>{"c:\\a", "c:\\b"}; });
    } else {
      set_exclude_reader({});
    }
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  set_exclude_reader([] { return std::vector<std::string>{"x"}; });
  EXPECT_EQ(read_excludes(), std::vector<std::string>{"x"});
  set_exclude_reader({});
}

}  // namespace
}  // namespace vorlisk
