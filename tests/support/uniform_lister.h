// A folder listing that answers every path alike: each one is a folder holding
// the same plain files, or each one is refused with the same code. It keeps the
// paths the walk asked about, in order, so a test sees which root a scan walked
// without a tree on disk. Hand it to a platform's folders() (TestPlatform::lister).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dir_listing.h"

namespace vorlisk::testing {

class UniformLister final : public DirLister {
 public:
  uint32_t refusal = 0;            // 0: every path is a folder; else the SYS_ERROR_* code of every query
  std::vector<std::string> files;  // the plain files of every folder (10 bytes each)
  std::function<void(const std::string& path)> on_query;  // runs as a path is asked about

  PathQuery query_path(const std::string& path) override {
    {
      std::lock_guard lock(mutex_);
      queried_.push_back(path);
    }
    if (on_query) on_query(path);
    return PathQuery{refusal, refusal == 0};
  }
  uint32_t list(const std::string&, bool, const DirEntrySink& sink) override {
    if (refusal != 0) return refusal;
    for (const std::string& name : files) {
      DirEntryView entry;
      entry.name = name;
      entry.size = 10;
      entry.alloc_size = 16;
      sink(entry);
    }
    return 0;
  }
  std::vector<std::string> queried() const {
    std::lock_guard lock(mutex_);
    return queried_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> queried_;
};

}  // namespace vorlisk::testing
