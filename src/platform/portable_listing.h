// The portable folder listing: the standard library's directory iterator on the
// system's paths, for the portable walk that the console benchmark compares with
// the tuned listing (dir_listing.h). It answers in the listing's terms, with the
// rules of a listing that only knows what the standard library tells:
//  - `path` is opened as the iterator opens it: a symbolic link at its end is
//    followed whatever `follow_link` says (the portable walk never queues one);
//  - an entry whose type, size or last write cannot be read is passed over and
//    the listing goes on; a failure to advance ends it with what was delivered;
//  - a regular file has its size, a symbolic link the size and last write of
//    the link itself, anything else size 0; `alloc_size` is the size (the
//    standard library does not tell the allocated bytes); a last write before
//    1970 is a negative number of milliseconds.
// Paths come in their text form (text/text.h); the names of a listing are the
// system's bytes.
#pragma once

#include <string>

#include "common/result.h"
#include "platform/dir_listing.h"

namespace vorlisk {

class PortableLister : public DirLister {
 public:
  // Whether `path` itself (a final symbolic link not followed) is a folder:
  // true for a folder, false for anything else, a link to a folder included;
  // the system's error text when it cannot be read
  // ("No such file or directory (os error 2)").
  virtual Result<bool> is_own_folder(const std::string& path) = 0;
};

// The portable lister of this machine's file system (a process-wide object
// without state).
PortableLister& std_filesystem_lister();

}  // namespace vorlisk
