// The answer of the reader's own process (ext4/ext4_process.h) on its standard
// output: a tag byte, then either an error text (tag 0) or the read (tag 1):
// the entries (count, then frn, parent, name, folder, size, on-disk size, last
// write each), the folders left to the caller (count, then frn and path each),
// the shared inodes (count, then frn and inode number each), then the allocated
// bytes of the location's own folder (an answer that ends before them counts
// none).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "ext4/ext4_reader.h"

namespace vorlisk {

std::string encode_ext4_answer(const Result<Ext4Read>& answer);
// The same bytes in pieces of about a MiB to `put` (false: stop), so that no
// buffer of the whole answer's size is needed; false when a piece was not put.
bool put_ext4_answer(const Result<Ext4Read>& answer, const std::function<bool(std::string_view)>& put);

// The answer as it was encoded; an error text of the reader stays one. Bytes
// that do not decode, or entries that break the list's rules (a number below
// 100, a name longer than a file system allows), are refused with "the reader's
// answer is damaged ({why})".
Result<Ext4Read> decode_ext4_answer(std::string_view bytes);

}  // namespace vorlisk
