// Content-search throughput: the raw scan of content_search_pool (8-bit text and
// both UTF-16LE views of every window, ASCII letters folded) over 2 GiB of text,
// half plain and half UTF-16LE, from the page cache, beside ripgrep
// (rg -F -i -a -c) over the same files in the same run. Both run at the same
// background priority (the pool's workers lower their own; rg is started under
// nice 19), each with as many threads as it chooses. Best of several runs, GiB/s.
//
// The files are generated once (pseudo-random words, a rare needle in a few of
// them) and kept for later runs.
//
// Usage: bench_content_search [folder] [runs]   (default /tmp/vorlisk-content-2g, 3)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "content/content_scan.h"
#include "platform/platform_info.h"
#include "text/text.h"
#include "support/best_of.h"
#include "support/generated_folder.h"
#include "support/smoke.h"
#include "support/verdict.h"

using vorlisk::bench::best_seconds;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int FILES_PER_KIND = 256;
constexpr size_t FILE_BYTES = 4u << 20;  // 2 x 256 x 4 MiB = 2 GiB
constexpr const char* NEEDLE = "Quetzalcoatl";
constexpr const char* MARKER = ".complete-v1";

const char* const WORDS[] = {"the", "of", "and", "river", "Marsh", "heron", "season", "count", "report", "zephyr",
                             "Belvane", "quarter", "window", "index", "volume", "file", "folder", "search", "needle",
                             "haystack", "copy", "audit", "the", "a", "in", "to", "Query", "result", "size", "tree"};

struct Rng {
  uint64_t x = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
};

std::string text_block(Rng& rng, size_t bytes, bool with_needle) {
  std::string s;
  s.reserve(bytes + 64);
  size_t needle_at = with_needle ? rng.next() % (bytes - 64) : std::string::npos;
  size_t line = 0;
  while (s.size() < bytes) {
    if (s.size() >= needle_at) {
      s += rng.next() % 2 ? "QUETZALCOATL" : NEEDLE;
      needle_at = std::string::npos;
    } else {
      s += WORDS[rng.next() % (sizeof WORDS / sizeof *WORDS)];
    }
    if (s.size() - line > 78) {
      s += '\n';
      line = s.size();
    } else {
      s += ' ';
    }
  }
  s.resize(bytes);
  return s;
}

bool ensure_files(const fs::path& dir) {
  const vorlisk::bench::GeneratedFolder state = vorlisk::bench::prepare_generated_folder(dir.string(), MARKER);
  if (state != vorlisk::bench::GeneratedFolder::empty) return state == vorlisk::bench::GeneratedFolder::complete;
  Rng rng;
  const int files_per_kind = vorlisk::bench::full_or_smoke(FILES_PER_KIND, 8);
  const size_t file_bytes = vorlisk::bench::full_or_smoke<size_t>(FILE_BYTES, 64u << 10);
  for (int i = 0; i < files_per_kind; ++i) {
    bool needle = i % 37 == 5;
    std::string text = text_block(rng, file_bytes, needle);
    std::ofstream(dir / ("plain-" + std::to_string(i) + ".txt"), std::ios::binary) << text;
    std::string wide;
    wide.reserve(file_bytes);
    std::string half = text_block(rng, file_bytes / 2, i % 41 == 7);
    for (char c : half) {
      wide.push_back(c);
      wide.push_back('\0');
    }
    std::ofstream(dir / ("utf16-" + std::to_string(i) + ".txt"), std::ios::binary) << wide;
  }
  return vorlisk::bench::finish_generated_folder(dir.string(), MARKER);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? argv[1]
                          : vorlisk::bench::full_or_smoke<std::string>("/tmp/vorlisk-content-2g",
                                                                       "/tmp/vorlisk-content-smoke");
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : vorlisk::bench::full_or_smoke(3, 1);
  if (!ensure_files(dir)) return 1;

  std::vector<vorlisk::ContentCandidate> candidates;
  uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
    candidates.push_back({entry.path().string(), entry.file_size()});
    total += entry.file_size();
  }
  std::sort(candidates.begin(), candidates.end(), [](auto& a, auto& b) { return a.path < b.path; });
  const double gib = static_cast<double>(total) / (1u << 30);
  std::string rg = "nice -n 19 rg -F -i -a -c '" + std::string(NEEDLE) + "' '" + dir.string() + "' >/dev/null 2>&1";
  std::system(rg.c_str());  // warms the page cache

  std::printf("content search for \"%s\" over %zu files, %.2f GiB (half UTF-16LE), page cache, best of %d\n",
              NEEDLE, candidates.size(), gib, runs);
  size_t hits = 0;
  unsigned workers = vorlisk::content_worker_count(vorlisk::logical_processor_count());
  double ours = best_seconds(runs, [&] {
    std::atomic<bool> cancel{false};
    auto outcome = vorlisk::content_search_pool(candidates, NEEDLE, false, cancel, {}, *vorlisk::real_platform());
    if (outcome) hits = outcome->matches.size();
    return outcome.ok();
  });
  std::printf("  %-44s %6.2f GiB/s  (%.3f s, %zu files match)\n", "content_search_pool (8-bit + 2 UTF-16LE views)",
              gib / ours, ours, hits);
  std::printf("  %-44s %u workers, nice 19\n", "", workers);
  double peer = best_seconds(runs, [&] { return std::system(rg.c_str()) != -1; });
  std::printf("  %-44s %6.2f GiB/s  (%.3f s, 8-bit only)\n", "rg -F -i -a -c (nice 19)", gib / peer, peer);
  std::printf("  time ratio ours / ripgrep: %.2f (target <= 1.5: %s)\n", ours / peer,
              vorlisk::bench::verdict(ours / peer <= 1.5));
  return 0;
}
