// Fuzzes the parser of one $MFT FILE record: fix-ups, the attribute walk,
// file names, data sizes, and (as for record 0) the search for $MFT's own data
// runs. The first input byte picks the fix-up stride (512 to 4096 bytes); the
// rest is the record, as long as the input (up to the largest record size).
// With the top bit of the first byte set, the rest is a whole volume image
// instead, read by the $MFT reader from memory, and its free space counted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mft/mft_reader.h"
#include "mft/ntfs_record.h"
#include "mft/ntfs_space.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 0x80) {
    vorlisk::VolumeHandle volume{
        vorlisk::make_memory_volume(std::string(reinterpret_cast<const char*>(data + 1), size - 1)), nullptr};
    vorlisk::ScanProgress progress;
    (void)vorlisk::read_mft(volume, progress);
    (void)vorlisk::ntfs_space(*volume.reader);
    return 0;
  }
  const uint16_t stride = static_cast<uint16_t>(512u << (data[0] & 3));
  const size_t length = std::min<size_t>(size - 1, 65536);
  std::vector<uint8_t> record(data + 1, data + 1 + length);
  std::vector<uint8_t> copy = record;

  vorlisk::MftWorkMap entries;
  vorlisk::process_mft_record(record, stride, 7, entries);
  // The same bytes as record 0 of a volume.
  if (vorlisk::apply_fixups(copy.data(), copy.size(), stride)) {
    vorlisk::MftLayout layout = vorlisk::find_mft_layout(copy);
    (void)layout;
  }
  // The run decoder over raw bytes, from every start in the first bytes.
  for (size_t start = 0; start < std::min<size_t>(length, 64); ++start) {
    (void)vorlisk::decode_data_runs(std::span<const uint8_t>(data + 1, length), start);
  }
  return 0;
}
