// The system and excluded marks of index records. The system mark flags the
// operating system's own areas and bulky tool folders (by name, see
// is_skipped_name) and everything below them; the excluded mark flags the
// folders of the user's exclude list and everything below them. Marks are
// computed for a whole index at a build and after an exclude-list change, and
// for one record when a live change appends it; they are not recomputed below a
// folder that a live change renames or moves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/path_style.h"
#include "index/volume_index.h"

namespace vorlisk {

inline constexpr uint8_t MARK_SYSTEM = 1;     // bit 0 of a mark byte
inline constexpr uint8_t MARK_EXCLUDED = 2;   // bit 1 of a mark byte

// The folder Frns of one index that the exclude list names.
using ExcludedDirs = std::unordered_set<Frn>;

// Whether a name is on the skip list: compared whole, folding only ASCII A-Z.
// `at_root` is true for an entry directly below the index root (parent 5), where
// the second tier (windows, program files, pagefile.sys, $mft, ...) applies too.
bool is_skipped_name(std::string_view name, bool at_root);

// What the system mark looks for in one index. Every root has the skip list of
// is_skipped_name; a POSIX root has this system's areas too: the folders at
// /usr, /var/lib, /var/cache, /boot, /etc, /opt and the like where the root lies
// above them (a root inside one marks nothing for it), and, anywhere, the
// folders .cache, .Trash, .Trash-{uid}, node_modules and a home's
// .local/share/Trash, names compared byte for byte.
class SystemAreas {
 public:
  // Finds the folders at those paths, one pass over the records per level.
  explicit SystemAreas(const VolumeIndex& index);
  // Without that pass, for new_entry only.
  struct ForOneEntry {};
  SystemAreas(const VolumeIndex& index, ForOneEntry) : posix_(PathStyle::of_root(index.root).is_posix()) {}

  // Whether record i is a system area by itself (its ancestors aside).
  bool own(const VolumeIndex& index, uint32_t i) const;
  // The same for an entry about to be added below `parent_frn`.
  bool new_entry(const VolumeIndex& index, Frn parent_frn, std::string_view name) const;

 private:
  static bool equals_any_exactly(std::string_view name);
  bool posix_ = false;
  std::unordered_set<Frn> dirs_;
};

// Whether a POSIX `path` lies below a trash folder: a home's .local/share/Trash
// (where $XDG_DATA_HOME is the default), a top folder's .Trash-{uid} or
// .Trash/{uid}. What lies there was deleted: it is never a copy of anything nor
// a file to keep. Names compare byte for byte; a Windows path is in none.
bool in_a_trash(std::string_view path);

// The live folders of `index` that the entries of `excludes` name, each entry
// resolved component by component from the root, split at the separators of
// the root's style. Under a POSIX root the root prefix and the names compare
// byte for byte; under a Windows root the entry and the root and names meet in
// their full Unicode lower case. Entries under another root, naming the root
// itself, a file or nothing are ignored.
ExcludedDirs resolve_excluded_dirs(const VolumeIndex& index,
                                   const std::vector<std::string>& excludes);

// Per record, the index of its parent's live record, or NO_RECORD for a record
// directly below the root or whose parent has no live record.
std::vector<uint32_t> parent_record_indexes(const VolumeIndex& index);

// Cuts every cycle of such parent links (a record that is its own parent, or a
// chain that comes back to itself) by making one link of the cycle NO_RECORD, so
// that every walk up the links ends. Chains without a cycle are left as they are.
// The cut link is that of the cycle's member met last on the first walk into it
// in record order. Linear in the number of records.
void break_parent_cycles(std::vector<uint32_t>& parents);

// One mark byte per record, in record order: a record's own tests combined with
// its parent's byte. A walk up reaches at most MAX_PATH_COMPONENTS ancestors, so
// cyclic or absurdly deep chains stay bounded; each byte is computed once.
std::vector<uint8_t> compute_record_flags(const VolumeIndex& index, const ExcludedDirs& excluded);
// The same with the parent links of parent_record_indexes(index) at hand.
std::vector<uint8_t> compute_record_flags(const VolumeIndex& index, const ExcludedDirs& excluded,
                                          const std::vector<uint32_t>& parents);
// Sets every record's system and excluded bits to those marks, and its
// record_flags entry (made at the records' count) in the same pass; stores into
// `depths` every record's count of ancestors (the records up its chain of
// `parents`) when the marks were computed on several threads, which a large
// index whose chains all reach a record without a live parent within
// MAX_PATH_COMPONENTS ancestors allows; `depths` is left empty otherwise (a
// smaller index, a deeper chain, a cycle). When it fills `depths`, it calls
// `after_marks(begin, end, chunk)` on the pass's threads for each short run of
// records whose marks and depths are stored (`chunk` the parallel chunk that
// holds them, one thread at a time), while their rows are still in the cache.
void mark_records(VolumeIndex& index, const ExcludedDirs& excluded, const std::vector<uint32_t>& parents,
                  std::vector<uint8_t>& depths,
                  const std::function<void(size_t begin, size_t end, size_t chunk)>& after_marks = {});

// Recomputes the marks of every record (tombstones included) from nothing.
void remark_index(VolumeIndex& index, const std::vector<std::string>& excludes);

struct RecordMarks {
  bool system = false;
  bool excluded = false;

  bool operator==(const RecordMarks&) const = default;
};

// The marks of a record about to be appended by a live change: inherited from
// the live parent record, else from its own name; a folder is also excluded when
// its full path (lower-cased under a Windows root) equals an exclude entry byte
// for byte.
RecordMarks insertion_marks(const VolumeIndex& index, Frn parent_frn, std::string_view name,
                            bool is_dir, const std::vector<std::string>& excludes);

}  // namespace vorlisk
