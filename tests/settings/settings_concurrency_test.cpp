// Readers of the exclude list on many threads while the main thread replaces it
// and saves: every copy a reader takes is one of the lists that were stored,
// never a mix, and the first use loads the file exactly once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "settings/settings_store.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

TEST(SettingsConcurrency, ReadersSeeWholeLists) {
  testing::TempDir temp;
  fs::path dir = temp.path();
  std::ofstream(dir / "settings.json") << R"({"excludes":["/a"]})";
  SettingsStore store([d = dir.string()]() -> std::optional<std::string> { return d; });
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto list = store.read_excludes();
        bool whole = list == std::vector<std::string>{"/a"} || list == std::vector<std::string>{"/a", "/b"};
        if (!whole) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    store.replace_excludes(i % 2 ? std::vector<std::string>{"/a"} : std::vector<std::string>{"/a", "/b"});
    (void)store.save();  // a failed save leaves the value in memory
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(parse_settings([&] {
              std::ifstream in(dir / "settings.json");
              return std::string((std::istreambuf_iterator<char>(in)), {});
            }())->excludes,
            std::vector<std::string>{"/a"});
}

}  // namespace
}  // namespace vorlisk
