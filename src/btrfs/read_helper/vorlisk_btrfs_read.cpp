// vorlisk-btrfs-read MEMORY_BYTES TOP_INODE SECTOR_BYTES [EMPTY_FOLDER]...:
// parses the items of a subvolume's tree that its starter handed over as
// INPUT_FD (btrfs/btrfs_items.h) for the folder TOP_INODE, the folders
// EMPTY_FOLDER read without contents, and writes the answer
// (btrfs/btrfs_wire.h) on standard output. It limits its own address space,
// takes its input's size, and confines itself (platform/confinement.h) before
// it reads a byte of the items; the count of entries goes to the progress
// pipe at the end.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "btrfs/btrfs_items.h"
#include "btrfs/btrfs_wire.h"
#include "platform/confinement.h"
#include "platform/limited_process.h"

int main(int argc, char** argv) {
  using namespace vorlisk;
  report_progress(0);  // before anything is read
  if (argc < 4) return HELPER_NO_ANSWER;
  limit_own_address_space(std::strtoull(argv[1], nullptr, 10));
  const std::optional<uint64_t> input_bytes = input_size();
  if (!input_bytes) return HELPER_NO_ANSWER;
  try {
    BtrfsSource source;
    source.top_inode = std::strtoull(argv[2], nullptr, 10);
    source.sector_bytes = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    for (int i = 4; i < argc; ++i) source.empty_folders.emplace_back(argv[i]);
    if (Status confined = confine_this_process(); !confined) return HELPER_NOT_CONFINED;
    const std::optional<std::string> items = read_input(*input_bytes);
    if (!items) return HELPER_NO_ANSWER;
    const Result<BtrfsRead> read = parse_btrfs_items(*items, source);
    report_progress(read ? read->entries.size() : 0);
    const std::string answer = encode_btrfs_answer(read);
    if (std::fwrite(answer.data(), 1, answer.size(), stdout) != answer.size() || std::fflush(stdout) != 0) return 102;
    return 0;
  } catch (...) {
    return 102;
  }
}
