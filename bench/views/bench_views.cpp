// Disk-space view benchmark.
//
// Part 1, a generated index of 5,000,000 records (bench/support/generate_records):
// each view is timed cold (its caches empty, as right after a scan) and warm (the
// same request again): list_dir at the root and at a deep folder, dir_tree of
// depth 3 and 4 (24 children per folder, as the page asks), top_files 1,000,
// result_map over 1,000,000 matched files, and the listing under an age filter
// (the filtered size view), plus a second filter on the same location (the parent
// table reused). Targets: warm under 10 ms, cold under 300 ms.
//
// Part 2, a real tree of about 505,000 entries (bench/support/peer_tools): the
// time from nothing to the root listing (folder scan, then list_dir of its root)
// against du -s and gdu -n -p on the same tree, first on all processors, then
// pinned to two (sched_setaffinity here, taskset -c with the same two for the peers). The scan's
// workers run in background mode, so the peers run under nice 19 / idle I/O too.
// Best of several runs each; ratio above 1: the views are faster.
//
// Usage: bench_views [records] [tree folder] [runs]
//        (default 5000000, /tmp/vorlisk-walk-tree, 5)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "scan/drive_scan.h"
#include "support/generate_records.h"
#include "support/peer_tools.h"
#include "support/smoke.h"
#include "support/verdict.h"
#include "views/dir_listing.h"
#include "views/result_map.h"
#include "views/size_tree.h"
#include "views/top_files.h"

namespace {

using namespace vorlisk;
using SteadyClock = std::chrono::steady_clock;

// A search hit as the result set holds it.
struct BenchHit {
  uint32_t volume;
  uint32_t record;
};

struct State {
  Guarded<VolumeMap> volumes;
  Guarded<std::optional<FilteredSpaceView>> view;
  Guarded<std::optional<ParentIndex>> parents;
  std::atomic<uint64_t> space_gen{0};
  ViewContext context() {
    return ViewContext{volumes, SpaceViewSlots{view, parents}, space_gen, *real_clock(), {}};
  }
  void drop_caches() {
    view.lock()->reset();
    parents.lock()->reset();
  }
};

ListDirRequest listing_of(uint32_t vol, Frn frn = ROOT_FRN) {
  ListDirRequest request;
  request.vol = vol;
  request.frn = frn;
  return request;
}

SizeTreeRequest tree_of(uint32_t vol, uint64_t depth, uint64_t per_node) {
  SizeTreeRequest request;
  request.vol = vol;
  request.depth = depth;
  request.per_node = per_node;
  return request;
}

double ms_of(const std::function<bool()>& run) {
  const auto t0 = SteadyClock::now();
  if (!run()) return -1;
  return bench::seconds_since(t0) * 1000;
}

void report(const char* what, double cold, double warm) {
  std::printf("%-44s cold %8.2f ms   warm %8.2f ms   targets %s\n", what, cold, warm,
              bench::verdict(cold < 300 && warm < 10));
}

// Times `run` with empty caches, then again (best of three warm runs).
void cold_warm(State& s, const char* what, const std::function<bool()>& run) {
  s.drop_caches();
  const double cold = ms_of(run);
  double warm = 1e9;
  for (int i = 0; i < 3; ++i) warm = std::min(warm, ms_of(run));
  report(what, cold, warm);
}

// The folder with the longest chain of ancestors that still has children.
Frn deep_folder(const VolumeIndex& index) {
  Frn best = ROOT_FRN;
  size_t best_depth = 0;
  const ChildTable table = ChildTable::build(index);
  std::vector<uint32_t> scratch;
  for (uint32_t i = 0; i < index.records.size(); i += 97) {
    const IndexRecord& r = index.records[i];
    if (!r.is_dir || table.children_of(index, r.frn, scratch).size() < 3) continue;
    size_t depth = 0;
    for (const IndexRecord* up = &r; up && depth < 200; up = index.find(up->parent_frn)) ++depth;
    if (depth > best_depth) {
      best_depth = depth;
      best = r.frn;
    }
  }
  return best;
}

void generated_index(size_t count) {
  std::printf("== generated index of %zu records\n", count);
  State s;
  auto t0 = SteadyClock::now();
  ScanMap scan = bench::generate_scan_records(count);
  VolumeIndex index = build_volume_index("C:", std::move(scan), Stopwatch(*real_clock()), METHOD_MFT);
  std::printf("built in %.2f s (%u records)\n", bench::seconds_since(t0), index.record_count());
  const Frn deep = deep_folder(index);
  std::vector<BenchHit> hits;
  for (uint32_t i = 0; i < index.records.size() && hits.size() < 1'000'000; ++i) {
    if (!index.records[i].is_dir) hits.push_back(BenchHit{1, i});
  }
  s.volumes.lock()->emplace(1, std::move(index));
  ViewContext ctx = s.context();

  cold_warm(s, "list_dir root", [&] { return list_dir(ctx, listing_of(1)).ok(); });
  {
    Result<DirListing> l = list_dir(ctx, listing_of(1, deep));
    std::printf("  (deep folder: %s, %zu items)\n", l.ok() ? l->path.c_str() : "?", l.ok() ? l->items.size() : 0);
  }
  cold_warm(s, "list_dir deep folder", [&] { return list_dir(ctx, listing_of(1, deep)).ok(); });
  cold_warm(s, "dir_tree depth 3, 24 per folder", [&] { return dir_tree(ctx, tree_of(1, 3, 24)).ok(); });
  cold_warm(s, "dir_tree depth 4, 24 per folder", [&] { return dir_tree(ctx, tree_of(1, 4, 24)).ok(); });
  cold_warm(s, "top_files 1000", [&] { return top_files(s.volumes, 1, 1000).ok(); });
  cold_warm(s, "result_map over 1,000,000 results", [&] {
    auto volumes = s.volumes.lock();
    Result<ResultMap> map = result_map(*volumes, hits);
    volumes.unlock();
    return map.ok() && !write_result_map_json(*map).empty();
  });
  {
    auto volumes = s.volumes.lock();
    auto t1 = SteadyClock::now();
    Result<ResultMap> map = result_map(*volumes, hits);
    const double build = bench::seconds_since(t1) * 1000;
    t1 = SteadyClock::now();
    const std::string json = write_result_map_json(*map);
    std::printf("  (result map: tree %.1f ms, JSON %.1f ms, %zu bytes of JSON)\n", build,
                bench::seconds_since(t1) * 1000, json.size());
  }
  {
    auto volumes = s.volumes.lock();
    const VolumeIndex& index = volumes->at(1);
    auto t1 = SteadyClock::now();
    const std::vector<uint32_t> parent_of = build_parent_of(index);
    const double parents_ms = bench::seconds_since(t1) * 1000;
    t1 = SteadyClock::now();
    const ChildTable children = ChildTable::build(index);
    const double children_ms = bench::seconds_since(t1) * 1000;
    t1 = SteadyClock::now();
    const FilteredSpaceView v =
        build_filtered_view(1, index, parent_of, SpaceFilter{365, std::nullopt, std::nullopt},
                            real_clock()->wall_now_ms());
    std::printf("  (parent table %.1f ms, child table %.1f ms, age view %.1f ms)\n", parents_ms, children_ms,
                bench::seconds_since(t1) * 1000);
  }
  ListDirRequest aged = listing_of(1);
  aged.filter.older_days = 365;
  cold_warm(s, "list_dir root, olderDays 365 (filtered view)", [&] { return list_dir(ctx, aged).ok(); });
  ListDirRequest other = aged;
  other.filter.min_bytes = 1'048'576;
  {
    (void)list_dir(ctx, aged);  // parent table and child table in place
    const double t = ms_of([&] { return list_dir(ctx, other).ok(); });
    std::printf("%-44s new view %5.2f ms (parent table reused)\n", "list_dir root, another filter", t);
  }
  SizeTreeRequest tree_aged = tree_of(1, 3, 24);
  tree_aged.filter.older_days = 365;
  cold_warm(s, "dir_tree depth 3, olderDays 365", [&] { return dir_tree(ctx, tree_aged).ok(); });
}

void real_tree(const std::string& root, int runs, bool pinned) {
  std::printf("\n== real tree %s, %s\n", root.c_str(), pinned ? ("pinned to processors " + vorlisk::bench::first_processors(2)).c_str() : "all processors");
  double ours = 1e9;
  size_t entries = 0;
  for (int i = 0; i < runs; ++i) {
    State s;
    ViewContext ctx = s.context();
    const auto t0 = SteadyClock::now();
    ScanProgress progress;
    Result<VolumeIndex> index = scan_folder_index(root, progress);
    if (!index) {
      std::printf("scan failed: %s\n", index.error().c_str());
      return;
    }
    entries = index->record_count();
    s.volumes.lock()->emplace(1, std::move(index).value());
    Result<DirListing> listing = list_dir(ctx, listing_of(1));
    if (!listing) return;
    ours = std::min(ours, bench::seconds_since(t0));
  }
  std::printf("%-30s: %8.3f s  (%zu entries)\n", "scan_path + list_dir root", ours, entries);
  const std::vector<bench::Peer> peers = {{"du", {"du", "-s", root}}, {"gdu", {"gdu", "-n", "-p", root}}};
  for (const bench::Peer& p : peers) {
    const bench::PeerTime t = bench::time_peer(p, runs, pinned);
    if (t.missing) {
      std::printf("%-30s: missing, skipped\n", p.tool.c_str());
    } else if (t.seconds < 0) {
      std::printf("%-30s: failed\n", t.line.c_str());
    } else {
      std::printf("%-30s: %8.3f s  ratio peer/views %.2f\n", t.line.c_str(), t.seconds, t.seconds / ours);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : bench::full_or_smoke<size_t>(5'000'000, 20'000);
  const std::string tree = argc > 2 ? argv[2] : bench::default_folder_tree();
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : bench::full_or_smoke(5, 1);
  if (records > 0) generated_index(records);
  if (tree.empty() || tree == "-") return 0;
  if (!bench::generate_folder_tree(tree)) {
    std::fprintf(stderr, "cannot generate %s\n", tree.c_str());
    return 1;
  }
  {
    ScanProgress warmup;
    (void)scan_folder_index(tree, warmup);  // the tree's metadata in the page cache
  }
  real_tree(tree, runs, /*pinned=*/false);
  if (!bench::pin_to_two_processors()) return 1;
  real_tree(tree, runs, /*pinned=*/true);
  return 0;
}
