// The answer of the btrfs reader's own process on its standard output: a tag
// byte, then either an error text (tag 0) or the read (tag 1): the entries
// (count, then frn, parent, name, folder, size, on-disk size, last write
// each), the entries left to the caller (count, then frn, path and kind
// each), the shared inodes (count, then frn and inode number each), the
// location's own folder's on-disk size.
#pragma once

#include <string>
#include <string_view>

#include "btrfs/btrfs_items.h"
#include "common/result.h"

namespace vorlisk {

std::string encode_btrfs_answer(const Result<BtrfsRead>& answer);

// The answer as it was encoded; an error text of the reader stays one. Bytes
// that do not decode, or entries that break the list's rules (a number below
// 100, a name longer than a file system allows, an unknown kind), are refused
// with "the reader's answer is damaged ({why})".
Result<BtrfsRead> decode_btrfs_answer(std::string_view bytes);

}  // namespace vorlisk
