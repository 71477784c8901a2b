// The Collector's set judged as one, just before it goes to the Trash. An item
// that a verdict of this program put there (a folder or file the audit found
// safe, a duplicate ticked beside its kept copy, an empty folder) is checked
// again: each of its files must still have a verified copy that lies outside
// every item of the set and outside every Trash, and what it held at the scan
// must be all it holds now (the folder audit's checks: a file or folder made,
// grown or rewritten since is unsafe). Every file and copy is hashed again, so a
// keeper rewritten at the same size or a copy replaced since is caught. Items
// the user added by hand carry no verdict; they are part of the set all the
// same, so nothing inside them vouches for another item.
#pragma once

#include <atomic>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "content/audit.h"
#include "platform/platform.h"

namespace vorlisk {

struct CollectedItem {
  std::string path;
  bool vouched = false;             // a verdict of this program put it there
  std::vector<std::string> copies;  // the kept copies a duplicate relies on (looked for by name and size besides)
};

// An item that stays where it is, and why.
struct LeftItem {
  std::string path;
  std::string why;
};

// The index phase for every vouched item (under the volumes lock).
struct CollectionPlan {
  std::vector<size_t> item_of;   // per plan: its item's place in the request
  std::vector<AuditPlan> plans;
  std::vector<LeftItem> left;    // items that cannot be planned (no longer indexed, too big)
  std::vector<std::string> set_files;  // every indexed file of every item, vouched or not
};
CollectionPlan plan_collection_check(std::span<const AuditSource> sources, std::span<const CollectedItem> items);

// The job: the items whose verdict no longer holds, in request order, plus
// those of the plan's `left`. Fails only when a worker cannot be started or fails.
// The identities of `plan.set_files` are read first and join every plan's
// set_identities.
Result<std::vector<LeftItem>> check_collection(CollectionPlan& plan, std::span<const CollectedItem> items,
                                               const std::atomic<bool>& cancel, const Platform& platform,
                                               const AuditOptions& options = {});

}  // namespace vorlisk
