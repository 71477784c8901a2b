// The installed exclude-list reader, shared by every thread behind a small lock;
// the reader is copied out of the lock before it runs so that a slow settings
// read never blocks a concurrent install.
#include "index/excludes.h"

#include <memory>
#include <mutex>

namespace vorlisk {
namespace {

std::mutex& reader_lock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<const ExcludeReader>& installed_reader() {
  static std::shared_ptr<const ExcludeReader> reader;
  return reader;
}

}  // namespace

void set_exclude_reader(ExcludeReader reader) {
  std::shared_ptr<const ExcludeReader> next;
  if (reader) next = std::make_shared<const ExcludeReader>(std::move(reader));
  std::lock_guard guard(reader_lock());
  installed_reader().swap(next);
}

std::vector<std::string> read_excludes() {
  std::shared_ptr<const ExcludeReader> reader;
  {
    std::lock_guard guard(reader_lock());
    reader = installed_reader();
  }
  if (!reader) return {};
  return (*reader)();
}

}  // namespace vorlisk
