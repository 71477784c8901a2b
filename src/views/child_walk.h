// The pass over folders' children that the folder listing and the size tree
// share, read under the volumes lock that the caller holds: the filtered size
// view (taken when filters or age colouring are asked for), the request's
// generation watch, the cached child table, and each child's size and time as
// both views show them. The walk holds the view slot while it lives: it must
// end (or release_view) before the volumes lock is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "views/view_context.h"

namespace vorlisk {

struct ChildSize {
  uint64_t size = 0;
  int64_t mtime_ms = 0;
  uint32_t record = 0;
};

class ChildWalk {
 public:
  ChildWalk(ViewContext& ctx, uint32_t vol, const VolumeIndex& index, const SpaceFilter& filter, bool by_age,
            std::optional<uint64_t> gen);

  bool filtered() const { return filtered_; }
  bool superseded_at(uint64_t i) const { return watch_.superseded_at(i); }
  // The records whose parent is `folder` (deleted ones included).
  std::span<const uint32_t> children_of(Frn folder) { return table_->children_of(index_, folder, scratch_); }
  // Record `i`'s size: under filters the bytes of the passing files below it
  // (a file's own when it passes), else a folder's total or a file's allocated
  // size. Its time: a folder's newest passing time where the view has one, else
  // its own.
  ChildSize measure(uint32_t i) const;
  // The size of folder `frn` itself, by the same rule (the root under filters:
  // every passing file of the location).
  uint64_t folder_size(Frn frn) const;
  // Lets go of the view slot; measure and folder_size are not to be used after.
  void release_view() { view_.reset(); }

 private:
  const VolumeIndex& index_;
  bool filtered_;
  std::optional<HeldView> view_;
  GenWatch watch_;
  std::shared_ptr<const ChildTable> table_;
  std::vector<uint32_t> scratch_;
};

}  // namespace vorlisk
