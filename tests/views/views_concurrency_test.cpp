// Several views at once over two locations, with alternating filters (so the
// shared caches are replaced all the time), while another thread appends
// records under the volumes lock and raises the generation: every request ends,
// and each filtered total matches the one computed alone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "views/dir_listing.h"
#include "views/size_tree.h"
#include "views/support/view_fixture.h"

namespace vorlisk {
namespace {

using namespace testing;

TEST(ViewsConcurrency, SharedCachesUnderLoad) {
  Harness h;
  for (uint32_t vol : {1u, 2u}) {
    std::vector<Entry> entries;
    for (Frn f = 0; f < 200; ++f) {
      entries.push_back(dir(100 + f, f < 10 ? ROOT_FRN : 100 + f / 10, "d" + std::to_string(f)));
      entries.push_back(file(1000 + f, 100 + f, "f" + std::to_string(f), (f + 1) * vol * 100, std::nullopt,
                             NOW_MS - static_cast<int64_t>(f) * 86'400'000));
    }
    h.add(vol, make_index(vol == 1 ? "C:" : "/data", entries));
  }
  ViewContext ctx = h.context();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 60; ++k) {
        const uint32_t vol = 1 + (k + t) % 2;
        ListDirRequest req{vol};
        if (k % 3 == 0) req.filter.older_days = 50;
        if (k % 3 == 1) req.filter.min_bytes = 5000;
        Result<DirListing> l = list_dir(ctx, req);
        if (!l.ok()) ++failures;
        Result<SizeTreeNode> tree = dir_tree(ctx, {vol, ROOT_FRN, 3, 8, req.filter, /*by_age=*/k % 2 == 0});
        if (!tree.ok() || (l.ok() && tree->size != l->total)) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int k = 0; k < 40; ++k) {
      {
        auto volumes = h.volumes.lock();
        VolumeIndex& index = volumes->at(1 + k % 2);
        const uint32_t i = index.push_record(IndexRecord{50'000u + k, ROOT_FRN, 0, 0, 1, 0, 0, 0, 0, 0}, "n");
        index.by_frn[50'000u + k] = i;
      }
      ListDirRequest stale{1};
      stale.gen = h.space_gen.load();
      raise_space_gen(h.space_gen, stale.gen.value() + 1);
      Result<DirListing> old = list_dir(ctx, stale);
      if (old.ok() || old.error() != "superseded") ++failures;
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vorlisk
