// A ZIP package opened for reading entries: the central directory, entries
// opened by index or by exact name, and whole entries read against caps. Only
// stored and Deflate entries are read; the CRC-32 of every entry read to its end
// is checked; no password is ever given, so an encrypted entry cannot be opened.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_access.h"

struct zip;

namespace vorlisk {

// What reading entries of one package may cost. The sizes an archive declares
// are never trusted: every count is of bytes actually produced.
struct EntryReadBudget {
  uint64_t entry_bytes;  // uncompressed bytes of one entry; an entry past it is not read
  uint64_t total_bytes;  // uncompressed bytes read from the package, all entries together
};

class ZipPackage {
 public:
  // Opens the regular file at `path` through `files` (others may keep
  // reading, writing and deleting it). Nothing when it cannot be opened or is
  // not a readable archive.
  static std::optional<ZipPackage> open_file(const FileAccess& files, const std::string& path);
  // Opens an archive held in memory; `bytes` must outlive the package.
  static std::optional<ZipPackage> open_bytes(std::string_view bytes);

  ZipPackage(ZipPackage&& other) noexcept;
  ZipPackage& operator=(ZipPackage&& other) noexcept;
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;
  ~ZipPackage();

  // Entries in the central directory.
  uint64_t entry_count() const;

  // The raw name of entry `index` when the central directory says it can be
  // read (not encrypted, stored or Deflate); nothing otherwise. A damaged local
  // header shows only when the entry is read (read_entry then answers nothing).
  std::optional<std::string> openable_entry_name(uint64_t index) const;

  // The whole uncompressed content of the entry named exactly `name`, or nothing
  // when there is none, it cannot be opened, its data are damaged, its CRC-32
  // does not match, or it holds more than `budget.entry_bytes` bytes or more than
  // the budget's remaining total. The bytes produced are taken off the total.
  std::optional<std::string> read_entry(const std::string& name, EntryReadBudget& budget) const;

 private:
  explicit ZipPackage(zip* archive) : archive_(archive) {}
  zip* archive_ = nullptr;
};

}  // namespace vorlisk
