// Fuzzes the ext2/3/4 reader with arbitrary volume bytes: it must refuse or
// read without crashing, hanging or allocating from the volume's counts, and
// what it reads must keep the list's rules (every entry numbered once, from
// 100 on, with a name; every parent the location or an entry of the read) and
// survive the helper answer's encoding unchanged.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "ext4/ext4_reader.h"
#include "ext4/ext4_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlisk;
  // The bytes go to a file in memory, handed to the reader as a descriptor.
  static const int fd = memfd_create("ext4-image", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (ftruncate(fd, 0) != 0) std::abort();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  Ext4Source source;
  source.device = "image";
  source.open_device = [] { return dup(fd); };
  source.device_bytes = size;
  source.empty_folders = {"lost+found"};
  // Mounted at the top, so that absolute link targets resolve in the volume too.
  source.mount_point = "/";
  std::atomic<uint64_t> counter{0};
  Result<Ext4Read> read = read_ext4(source, counter);
  if (!read) return 0;
  std::unordered_set<Frn> numbers;
  for (const ScanSegment& segment : read->entries.segments()) {
    for (const ScanListEntry& e : segment.entries) {
      if (e.frn < 100 || !numbers.insert(e.frn).second || segment.name(e).empty()) std::abort();
    }
  }
  for (const ScanSegment& segment : read->entries.segments()) {
    for (const ScanListEntry& e : segment.entries) {
      if (e.parent_frn != ROOT_FRN && !numbers.count(e.parent_frn)) std::abort();
    }
  }
  if (counter.load() != read->entries.size()) std::abort();
  const std::string encoded = encode_ext4_answer(read);
  Result<Ext4Read> decoded = decode_ext4_answer(encoded);
  if (!decoded || encode_ext4_answer(decoded) != encoded) std::abort();
  return 0;
}
