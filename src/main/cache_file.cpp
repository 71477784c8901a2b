// Index cache files: naming, the version-4 format, the replacing save, the
// background save after a scan, deletion, loading every file back and has_caches.
#include "main/cache_file.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/path_style.h"
#include "main/runtime.h"
#include "platform/app_paths.h"
#include "platform/durable_file.h"
#include "platform/os_error.h"
#include "text/hash.h"
#include "text/text.h"

namespace vorlisk {
namespace fs = std::filesystem;

namespace {

template <class Sink>
void encode_record(Sink& sink, const VolumeIndex& index, uint32_t i) {
  encode_scan_entry(sink, index.records[i].frn, index.records[i], index.name(i));
}

// The order written here is the file format, and decode_index_cache reads in the same order; a
// change to either needs the other and a new CACHE_FORMAT_VERSION. live_records must equal the
// number of records not marked deleted, because the reader takes exactly that many.
template <class Sink>
void encode_cache(Sink& sink, const VolumeIndex& index, uint64_t live_records) {
  sink.u32(CACHE_FORMAT_VERSION);
  sink.text(index.root);
  sink.text(index.method);
  std::optional<JournalPosition> stored;
  // The position saved is usn_cursor, not the one held in index.journal; rebuild_cached_index puts
  // it back into usn_cursor.
  if (index.journal) stored = JournalPosition{index.journal->journal_id, index.usn_cursor};
  encode_journal_position(sink, stored);
  sink.count(live_records);
  for (uint32_t i = 0; i < index.record_count(); ++i) {
    if (!index.records[i].deleted) encode_record(sink, index, i);
  }
}

// The temporary file of a save: the cache file's name with "tmp" for "idx".
std::string temp_path_of(const std::string& cache_path) {
  // Cuts the last three characters, so the path must end in "idx" as index_cache_file_name makes
  // it. The result stays in the same folder, and has_cache_extension passes over a leftover "tmp"
  // file.
  return cache_path.substr(0, cache_path.size() - 3) + "tmp";
}

// Used for each file that load_index_caches cannot read, decode or rebuild. Removing it keeps the
// next load from meeting it again; a failed removal is ignored.
void refuse_file(const std::string& path) {
  fmt::print(stderr, "index cache from an older Vorlisk version — will rescan: {}\n", path);
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

std::optional<std::string> index_cache_dir() {
  std::optional<std::string> data = app_data_dir();
  if (!data) return std::nullopt;
  return PathStyle::of_root(*data).joined(*data, "indexes");
}

// Lower-casing gives "C:\" and "c:\" one file. The name must stay stable for a root: if the key or
// the hash changed, a save would write a second file beside the old one, and load_index_caches,
// which goes by extension, would load both.
std::string index_cache_file_name(std::string_view root) {
  std::string key = to_lower_full(root);
  key.push_back(static_cast<char>(0xFF));
  return fmt::format("{:016x}.idx", siphash13(key));
}

std::optional<std::string> index_cache_path(std::string_view root) {
  std::optional<std::string> dir = index_cache_dir();
  if (!dir) return std::nullopt;
  return PathStyle::of_root(*dir).joined(*dir, index_cache_file_name(root));
}

std::string encode_index_cache(const VolumeIndex& index) {
  // The count stands before the records in the file, so it has to be known before encoding starts.
  uint64_t live = 0;
  for (const IndexRecord& r : index.records) live += r.deleted ? 0 : 1;
  return encode_exact([&](auto& sink) { encode_cache(sink, index, live); });
}

Result<DecodedCache> decode_index_cache(std::string_view bytes) {
  Decoder d(bytes);
  uint32_t version = d.u32();
  // Tested before the version is compared, so a file too short to hold one reports the decoder's
  // error and not a version mismatch.
  if (!d.ok()) return make_error(d.error());
  // Nothing past the version is read when it differs, since the rest may be laid out differently.
  if (version != CACHE_FORMAT_VERSION) {
    return make_error(fmt::format("format version {}, expected {}", version, CACHE_FORMAT_VERSION));
  }
  DecodedCache cache;
  cache.root = d.text();
  cache.method = d.text();
  cache.journal = decode_journal_position(d);
  // count() refuses a count that the remaining bytes cannot hold, so the
  // reservation below is bounded by the file's own size.
  uint64_t n = d.count(SCAN_ENTRY_MIN_BYTES);
  if (!d.ok()) return make_error(d.error());
  // An index whose records are all deleted encodes to a count of 0, and such a file is refused on
  // loading.
  if (n == 0) return make_error("the file holds no records");
  cache.records.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    Frn frn = 0;
    ScanRecord record;
    if (!decode_scan_entry(d, frn, record)) return make_error(d.error());
    // A later record with the same Frn replaces the earlier one.
    cache.records.insert_or_assign(frn, std::move(record));
  }
  return cache;
}

// Maps the stored text onto the program's own constants, so the result does not point into the
// decoded cache. Any label other than the two named here comes back as METHOD_WALK.
std::string_view restored_method_label(std::string_view stored) {
  if (stored == METHOD_MFT) return METHOD_MFT;
  if (stored == METHOD_USN) return METHOD_USN;
  return METHOD_WALK;
}

Result<VolumeIndex> rebuild_cached_index(DecodedCache&& cache) {
  auto start = std::chrono::steady_clock::now();
  // Chosen before the root and records are moved out of the cache; the journal, which is not
  // moved, is still read afterwards.
  std::string_view label = restored_method_label(cache.method);
  Result<VolumeIndex> built =
      try_build_volume_index(std::move(cache.root), std::move(cache.records), start, label);
  if (!built.ok()) return built;
  VolumeIndex& index = built.value();
  index.journal = cache.journal;
  // Without a saved journal the cursor keeps the value the build gave it.
  if (cache.journal) index.usn_cursor = cache.journal->next_usn;
  index.restored = true;
  return built;
}

// Creates the folder first; one that already exists is no error. Each failure comes back as a
// status, which save_volume_cache prints.
Status save_index_cache(const VolumeIndex& index) {
  std::optional<std::string> dir = index_cache_dir();
  if (!dir) return make_error("no app-data directory");
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return make_error(os_error_text(ec.value()));
  std::optional<std::string> path = index_cache_path(index.root);
  if (!path) return make_error("no app-data directory");
  std::string bytes = encode_index_cache(index);
  return write_file_replacing(temp_path_of(*path), *path, bytes);
}

void delete_index_cache(std::string_view root) {
  std::optional<std::string> path = index_cache_path(root);
  if (!path) return;
  std::error_code ignored;
  // A file that does not exist is no error here, and other failures are dropped, so callers learn
  // nothing of the outcome.
  fs::remove(*path, ignored);
}

bool has_cache_extension(std::string_view name) {
  if (name == "..") return false;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // A name whose only dot leads it (".idx") has no extension.
  if (dot == 0) return false;
  // Only the text after the last dot counts, and case matters: "a.b.idx" matches, "a.idx.tmp" and
  // "a.IDX" do not.
  std::string_view ext = name.substr(dot + 1);
  return ext == "idx";
}

namespace {

// Calls fn(path) for every cache file of the folder, in listing order; entries
// that cannot be read are skipped.
template <class Fn>
void for_each_cache_file(const std::string& dir, Fn&& fn) {
  std::error_code ec;
  // With an error code the constructor does not throw for a missing folder, so before the first
  // save there are simply no files to visit.
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    if (!has_cache_extension(name)) continue;
    // fn returns true to go on and false to end the listing early.
    if (!fn(it->path().string())) return;
  }
}

}  // namespace

// The callback returns true even after refusing a file, so one bad cache does not keep the others
// from loading.
std::vector<VolumeIndex> load_index_caches() {
  std::vector<VolumeIndex> out;
  std::optional<std::string> dir = index_cache_dir();
  if (!dir) return out;
  for_each_cache_file(*dir, [&](const std::string& path) {
    Result<std::string> bytes = read_whole_file(path);
    if (!bytes.ok()) {
      refuse_file(path);
      return true;
    }
    Result<DecodedCache> decoded = decode_index_cache(bytes.value());
    std::string().swap(bytes.value());  // the file's bytes go before the rebuild
    if (!decoded.ok()) {
      refuse_file(path);
      return true;
    }
    Result<VolumeIndex> index = rebuild_cached_index(std::move(decoded).value());
    if (!index.ok()) {
      refuse_file(path);
      return true;
    }
    out.push_back(std::move(index).value());
    return true;
  });
  return out;
}

// Goes by file names alone and stops at the first match; since no file is opened, true does not
// mean that a cache will load.
bool has_caches() {
  std::optional<std::string> dir = index_cache_dir();
  if (!dir) return false;
  bool found = false;
  for_each_cache_file(*dir, [&](const std::string&) {
    found = true;
    return false;
  });
  return found;
}

std::string cmd_has_caches() { return has_caches() ? "true" : "false"; }

void save_volume_cache(const AppHandle& app, VolumeId vol) {
  // The lock is held through encoding and writing because it->second refers into the map; other
  // users of the volumes wait meanwhile.
  auto volumes = app.state().volumes.lock();
  auto it = volumes->find(vol);
  // The volume may have been removed between the request and this background run; then there is
  // nothing to save.
  if (it == volumes->end()) return;
  Status saved = save_index_cache(it->second);
  if (saved.ok()) {
    fmt::print(stderr, "[{}] index cached to disk\n", it->second.root);
  } else {
    fmt::print(stderr, "[{}] cache save failed: {}\n", it->second.root, saved.error());
  }
}

void spawn_cache_save(const AppHandle& app, VolumeId vol) {
  // Captures the id by value and uses the handle passed to the task, so nothing refers to the
  // caller's app. The volume is looked up when the task runs, and its state at that moment is what
  // gets saved.
  app.spawn_background([vol](AppHandle own) { save_volume_cache(own, vol); });
}

}  // namespace vorlisk
