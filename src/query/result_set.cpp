// The volume order shared by the search and the quick search.
#include "query/result_set.h"

#include <algorithm>

namespace vorlisk {

void sort_volume_order(std::vector<VolumeRef>& refs) {
  std::sort(refs.begin(), refs.end(),
            [](const VolumeRef& a, const VolumeRef& b) { return bytes_less(a.index->root, b.index->root); });
}

}  // namespace vorlisk
