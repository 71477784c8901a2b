// Folder audit over a tree of real copies, beside jdupes -r and rmlint over the
// same tree in the same run. The tree (generated once under /tmp): a folder
// "audit" of files of mixed sizes and a folder "backup" holding cp-style copies
// of most of them, some changed, plus files of its own. Vorlisk walks both
// folders into indexes, plans the audit of "audit" and runs its job (hashing
// every file and its copies); the peers find every duplicate set of the whole
// tree. Caches are warm for all (one reading pass first). Best of several runs.
//
// Usage: bench_audit [folder] [runs]   (default /tmp/vorlisk-audit-tree, 3)
#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "content/audit.h"
#include "walk/folder_walk.h"
#include "support/best_of.h"
#include "support/generated_folder.h"
#include "support/smoke.h"

using vorlisk::bench::best_seconds;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int file_count() { return vorlisk::bench::full_or_smoke(3000, 40); }
constexpr const char* MARKER = ".complete-v1";

uint64_t next_random(uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

bool ensure_tree(const fs::path& base) {
  const vorlisk::bench::GeneratedFolder state = vorlisk::bench::prepare_generated_folder(base.string(), MARKER);
  if (state != vorlisk::bench::GeneratedFolder::empty) return state == vorlisk::bench::GeneratedFolder::complete;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < file_count(); ++i) {
    const fs::path sub = fs::path("d") += std::to_string(i % 50);
    fs::create_directories(base / "audit" / sub);
    fs::create_directories(base / "backup" / sub);
    // 1 KiB to 1 MiB, a few of 8 MiB.
    size_t size = (i % 100 == 0) ? vorlisk::bench::full_or_smoke<size_t>(8u << 20, 64u << 10) : (1024u << (next_random(x) % 11));
    std::string bytes(size, '\0');
    for (size_t k = 0; k < size; k += 8) {
      uint64_t v = next_random(x);
      std::memcpy(bytes.data() + k, &v, std::min<size_t>(8, size - k));
    }
    std::string name = "file" + std::to_string(i) + ".bin";
    std::ofstream(base / "audit" / sub / name, std::ios::binary) << bytes;
    if (i % 10 == 9) continue;  // unique
    if (i % 10 == 8) bytes[size / 2] ^= 1;  // a changed copy
    std::ofstream(base / "backup" / sub / name, std::ios::binary) << bytes;
  }
  return vorlisk::bench::finish_generated_folder(base.string(), MARKER);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? argv[1]
                           : vorlisk::bench::full_or_smoke<std::string>("/tmp/vorlisk-audit-tree",
                                                                        "/tmp/vorlisk-audit-tree-smoke");
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : vorlisk::bench::full_or_smoke(3, 1);
  if (!ensure_tree(base)) return 1;
  std::system(("cat $(find '" + base.string() + "' -type f) > /dev/null").c_str());  // warm the page cache

  vorlisk::AuditReport report;
  double ours = best_seconds(runs, [&] {
    std::vector<vorlisk::VolumeIndex> indexes;
    for (const char* name : {"audit", "backup"}) {
      vorlisk::ScanProgress progress;
      std::string root = (base / name).string();
      auto scan = vorlisk::walk_tree(root, progress, *vorlisk::real_platform());
      if (!scan) return false;
      indexes.push_back(
          vorlisk::build_volume_index(root, std::move(*scan), vorlisk::Stopwatch(*vorlisk::real_clock()),
                                      vorlisk::METHOD_WALK));
    }
    std::vector<vorlisk::AuditSource> sources{{1, &indexes[0]}, {2, &indexes[1]}};
    auto plan = vorlisk::plan_folder_audit(sources, (base / "audit").string(), false);
    if (!plan) return false;
    std::atomic<bool> cancel{false};
    auto job = vorlisk::audit_worker_pool(*plan, cancel, {}, *vorlisk::real_platform());
    if (!job) return false;
    report = std::move(*job);
    return true;
  });
  std::printf("audit of %s (%d files and their copies), warm cache, best of %d\n", (base / "audit").c_str(), file_count(),
              runs);
  std::printf("  %-30s %.3f s  (covered %llu, mismatched %zu, unique %zu; walks included)\n", "audit_folder",
              ours, static_cast<unsigned long long>(report.covered), report.mismatched.size(), report.unique.size());
  for (auto [name, command] : {std::pair<const char*, std::string>{"jdupes -r", "jdupes -r -q '" + base.string() + "'"},
                               // rmlint replaces an existing output file (as root, /dev/null itself):
                               // its outputs go to files of the bench's own, beside the tree.
                               {"rmlint", "cd /tmp && rmlint -o summary:'" + base.string() + "-rmlint.txt' -o json:'" +
                                              base.string() + "-rmlint.json' '" +
                                              base.string() + "'"}}) {
    double s = best_seconds(runs, [&] { return std::system((command + " >/dev/null 2>&1").c_str()) != -1; });
    std::printf("  %-30s %.3f s\n", name, s);
  }
  return 0;
}
