// The path terms and exclusions of a query decided per folder. A term found in a
// folder's lower-cased path is found in the path of everything below it, and a
// term without the separator byte cannot span a joint between two components,
// so a folder's verdict is its parent's verdict plus a look at its own name. The
// verdicts are computed once per folder and call, on demand, up the parent
// chain (parent_index spares the map lookups); a record then needs its parent's
// verdict and its own name only. What a record needs of its parent is a few
// bits (known, whether what lies below is too deep, the texts found), packed
// per record into a table of 4 to 16 bits a record: at ten million records a
// table of 16-bit states is several times the processor's cache, and each
// record's look at its parent went to memory. The depths, which only the walk
// up needs, lie apart. Terms
// that hold the separator, chains deeper than a path keeps, cycles and records
// that do not own their Frn fall back to the full path.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "index/volume_index.h"

namespace vorlisk {

class PathVerdicts {
 public:
  // For the first `count` records of `volume`, which must stay unchanged while
  // this object lives. With `states_zeroed` false the per-record states are
  // left to the caller, who clears them with clear_states over ranges that
  // cover [0, count) (from several threads at once) before any decide:
  // megabytes zeroed on one thread cost more than much of a path test.
  // With `names_noted` the flags of the records' own names come from a table
  // that note_names fills, over ranges that cover [0, count), before any
  // decide or name_flags: the folders above a query's candidates lie
  // anywhere in the name block, and a table read costs far less than their
  // scattered names, while a scan of the stretch that a needle scan has just
  // read costs little.
  PathVerdicts(const VolumeIndex& volume, uint32_t count, const std::vector<std::string>& path_terms,
               const std::vector<std::string>& excluded, bool states_zeroed = true, bool names_noted = false,
               bool folder_table = false);
  void clear_states(uint32_t first, uint32_t last) const;
  // With `folder_table` asked for, names noted, an index whose folder numbering is in step and few
  // enough tracked texts, the verdicts come from a table of one byte per
  // folder: settle_folders fills it, over folder ranges that cover
  // [0, folder_count()) with bounds that are multiples of 64 (from several
  // threads at once), once every name is noted and before any decide. A record's test is then its parent folder's
  // byte and its own name's flags, and no parent chain is walked per batch.
  bool uses_folder_table() const { return folder_count_ != NO_FOLDER_TABLE; }
  uint32_t folder_count() const { return uses_folder_table() ? folder_count_ : 0; }
  void settle_folders(uint32_t first, uint32_t last) const;
  // For the records first .. first + 63 (`first` a multiple of 64, those at
  // or past `count` never set) whose bits `candidates` sets: the bits of
  // those whose path passes. Needs the folder table settled. A record's test
  // is its parent folder's byte and its own name's noted bits, 64 records a
  // word, with no parent walked. Safe from several threads at once.
  uint64_t decide_word(uint32_t first, uint64_t candidates) const;
  // Notes which names of records [first, last) hold each text decided per
  // folder, with one scan of their stretch of the name block per text. Safe
  // from several threads at once.
  void note_names(uint32_t first, uint32_t last) const;
  bool names_noted() const { return noted_ != nullptr; }
  // The texts that note_names looks for, so that a scan of its own (for these
  // and more) can note them through note_found instead.
  const std::vector<std::string_view>& noted_texts() const { return noted_texts_; }
  // Notes that the name of record i (below `count`) holds the texts of
  // noted_texts() whose bits `found` sets. Safe from several threads at once.
  void note_found(uint32_t i, uint32_t found) const;

  // Sets keep[j] to whether the lower-cased full path of live record
  // candidates[j] (below `count`), j < n, holds every path term and no excluded
  // text. `known_flags`, when not null, holds name_flags(candidates[j]) for
  // every j (taken where the names were read anyway). Safe to call from several
  // threads at once.
  void decide(const uint32_t* candidates, size_t n, uint8_t* keep, const uint16_t* known_flags = nullptr) const;

  // What decide needs of record i's own lower-cased name (i below `count`).
  uint16_t name_flags(uint32_t i) const;

 private:
  struct Workspace;
  void decide_batch(const uint32_t* candidates, size_t n, uint8_t* keep, const uint16_t* known_flags,
                    Workspace& work) const;
  void decide_by_folders(const uint32_t* candidates, size_t n, uint8_t* keep, const uint16_t* known_flags) const;
  void resolve_folders(Workspace& work) const;
  // The flags of one component alone: which terms and whether an excluded
  // text it holds (`component_holds(term)` answers for one).
  template <class Holds>
  uint16_t flags_by(const Holds& component_holds) const;
  void prefetch_name(uint32_t i, bool bytes_too) const;
  uint16_t noted_flags(uint32_t i) const;  // name_flags from the noted table
  // The state of a component with flags `own` below a folder in state `parent`.
  uint16_t extend_by_flags(uint16_t parent, uint16_t own) const;
  uint16_t extend(uint16_t parent, std::string_view component) const;
  // For ascending candidates that are most of the records they span: sets
  // own[j] to the flags of candidate j's name alone and answers true.
  // Answers false, and leaves `own` to the caller, for any other list.
  bool scan_own_flags(const uint32_t* candidates, size_t n, std::vector<uint16_t>& own) const;
  uint16_t text_state(std::string_view text, uint8_t depth_code) const;
  bool passes_full(uint32_t i, bool plain_too) const;
  // The whole state of record i (depth included), 0 when not computed yet.
  uint16_t load(uint32_t i) const;
  // The packed field of record i (0 when not computed yet), and the one of a
  // state.
  uint16_t field(uint32_t i) const;
  uint16_t field_of(uint16_t state) const;
  // The state, deep or not and with its texts found, of a record with flags
  // `own` below a folder whose field is `parent_field`.
  uint16_t below_field(uint16_t parent_field, uint16_t own) const;
  uint64_t* field_word(uint32_t i) const { return fields_.get() + (i >> fields_per_word_log_); }
  // The record of i's parent below `count`, or one of the parent codes (the
  // root, a break).
  uint32_t parent_code(uint32_t i) const;
  void store(uint32_t i, uint16_t state) const;

  const VolumeIndex& volume_;
  uint32_t count_;
  char separator_;
  const std::vector<std::string>& path_terms_;
  const std::vector<std::string>& excluded_;
  std::vector<std::string_view> tracked_terms_;   // decided per folder, one bit each
  std::vector<std::string_view> plain_excluded_;  // decided per folder, one bit for all
  std::vector<std::string_view> full_terms_;      // need the full path
  std::vector<std::string_view> full_excluded_;   // need the full path
  bool linked_;  // parent_index is there (else parents are looked up by Frn)
  uint16_t all_terms_mask_ = 0;
  uint16_t root_state_ = 0;
  uint16_t orphan_state_ = 0;
  uint16_t root_field_ = 0;
  uint16_t orphan_field_ = 0;
  // Per record, a field of field_bits_ bits (see field_of), fields_per_word
  // to a word; and its depth code, valid once its field is set.
  unsigned field_bits_ = 4;
  unsigned fields_per_word_log_ = 4;
  size_t field_words_ = 0;
  std::unique_ptr<uint64_t[], decltype(&std::free)> fields_{nullptr, &std::free};
  std::unique_ptr<uint8_t[], decltype(&std::free)> depths_{nullptr, &std::free};
  // With names noted: per flag bit 8 + k in use, one bit per record from word
  // k * noted_words_.
  std::unique_ptr<uint64_t[], decltype(&std::free)> noted_{nullptr, &std::free};
  size_t noted_words_ = 0;
  std::vector<std::string_view> noted_texts_;  // those that can be in a name
  std::vector<unsigned> noted_slots_;          // the table of each
  // The folder table: per folder number below folder_count_, its field (as
  // field_of gives it; 0 until settled) and its depth code. Three more
  // fields follow the folders' for the codes of parent_folders (NONE, ORPHAN,
  // ROOT in that order), so that a record's parent field is one load.
  static constexpr uint32_t NO_FOLDER_TABLE = 0xFFFF'FFFF;
  static constexpr unsigned MAX_PACKED_TERMS = 8;
  uint32_t folder_count_ = NO_FOLDER_TABLE;
  std::unique_ptr<uint8_t[], decltype(&std::free)> folder_fields_{nullptr, &std::free};
  std::unique_ptr<uint8_t[], decltype(&std::free)> folder_depths_{nullptr, &std::free};
  // The bits of the fields that decide_word tests, packed once settled: per
  // word of 64 folders (the code fields included), one word for each bit,
  // side by side, so that a record's look at its folder stays within a few
  // hundred kilobytes and one cache line.
  unsigned packed_bits_ = 0;
  unsigned packed_shifts_[2 + MAX_PACKED_TERMS] = {};
  size_t packed_words_ = 0;  // words of 64 folders
  std::unique_ptr<uint64_t[], decltype(&std::free)> packed_{nullptr, &std::free};
  void pack_folders(size_t first_word, size_t last_word) const;
};

}  // namespace vorlisk
