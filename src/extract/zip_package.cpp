// libzip behind a source of our own that reads the open file with positioned
// reads (small ones served from a window of 256 KiB), so the package is never
// read whole into memory and opening a FIFO or a device cannot block. An entry's first read asks for the size it declares plus
// one byte (the byte that shows the end), at most 256 KiB, so that a small entry
// costs one buffer of its own size; further reads go in 256 KiB steps into a
// buffer that grows with what was produced. The declared size only sizes that
// first buffer: the caps count the bytes actually produced.
#include "extract/zip_package.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "platform/file_access.h"
#include "platform/file_reader.h"
#include "platform/system_library.h"

namespace vorlisk {
namespace {

// The archive library is opened on the first package, not linked: with the
// libraries it needs (a cryptography library among them) it is most of what the
// loader would relocate at every start, and the console modes never read a
// package.
constexpr const char* ZIP_LIBRARY = "libzip.so.4";

struct ZipLibrary {
  decltype(&::zip_error_set) error_set = nullptr;
  decltype(&::zip_stat_init) stat_init = nullptr;
  decltype(&::zip_error_to_data) error_to_data = nullptr;
  decltype(&::zip_error_fini) error_fini = nullptr;
  decltype(&::zip_source_seek_compute_offset) source_seek_compute_offset = nullptr;
  decltype(&::zip_source_make_command_bitmap) source_make_command_bitmap = nullptr;
  decltype(&::zip_error_init) error_init = nullptr;
  decltype(&::zip_open_from_source) open_from_source = nullptr;
  decltype(&::zip_source_free) source_free = nullptr;
  decltype(&::zip_source_function_create) source_function_create = nullptr;
  decltype(&::zip_source_buffer_create) source_buffer_create = nullptr;
  decltype(&::zip_discard) discard = nullptr;
  decltype(&::zip_get_num_entries) get_num_entries = nullptr;
  decltype(&::zip_stat_index) stat_index = nullptr;
  decltype(&::zip_fopen) fopen = nullptr;
  decltype(&::zip_stat) stat = nullptr;
  decltype(&::zip_fread) fread = nullptr;
  decltype(&::zip_fclose) fclose = nullptr;
};

// The library's functions, or nothing when it cannot be opened.
const ZipLibrary* zip_library() {
  static const std::optional<ZipLibrary> loaded = []() -> std::optional<ZipLibrary> {
    ZipLibrary lib;
    bool complete = true;
    auto bind = [&complete]<class F>(F*& slot, const char* symbol) {
      auto function = system_library_function<F>(ZIP_LIBRARY, symbol);
      if (function) slot = *function;
      else complete = false;
    };
    bind(lib.error_set, "zip_error_set");
    bind(lib.stat_init, "zip_stat_init");
    bind(lib.error_to_data, "zip_error_to_data");
    bind(lib.error_fini, "zip_error_fini");
    bind(lib.source_seek_compute_offset, "zip_source_seek_compute_offset");
    bind(lib.source_make_command_bitmap, "zip_source_make_command_bitmap");
    bind(lib.error_init, "zip_error_init");
    bind(lib.open_from_source, "zip_open_from_source");
    bind(lib.source_free, "zip_source_free");
    bind(lib.source_function_create, "zip_source_function_create");
    bind(lib.source_buffer_create, "zip_source_buffer_create");
    bind(lib.discard, "zip_discard");
    bind(lib.get_num_entries, "zip_get_num_entries");
    bind(lib.stat_index, "zip_stat_index");
    bind(lib.fopen, "zip_fopen");
    bind(lib.stat, "zip_stat");
    bind(lib.fread, "zip_fread");
    bind(lib.fclose, "zip_fclose");
    if (!complete) return std::nullopt;
    return lib;
  }();
  return loaded ? &*loaded : nullptr;
}

// Only reached with a package open, so with the library loaded.
const ZipLibrary& libzip() { return *zip_library(); }

constexpr size_t READ_STEP = 256u << 10;
// The archive reader asks for a few dozen bytes at a time (each local header,
// each small entry's data): such reads are served from one window of the file.
constexpr size_t WINDOW_BYTES = 256u << 10;

struct FileSource {
  ReadOnlyFile file;
  uint64_t size = 0;
  uint64_t position = 0;
  zip_error_t error{};
  std::unique_ptr<char[]> window;  // bytes from window_start, window_length of them
  uint64_t window_start = 0;
  size_t window_length = 0;

  // Up to `want` bytes at `position`; -1 with `io` on a failed read.
  long read(void* data, size_t want, IoError& io) {
    if (want >= WINDOW_BYTES) return file.read_at(position, data, want, io);
    if (position < window_start || position + want > window_start + window_length) {
      if (!window) window.reset(new char[WINDOW_BYTES]);
      long got = file.read_at(position, window.get(), WINDOW_BYTES, io);
      if (got < 0) return -1;
      window_start = position;
      window_length = static_cast<size_t>(got);
    }
    const size_t offset = static_cast<size_t>(position - window_start);
    const size_t take = std::min(want, window_length - offset);
    std::memcpy(data, window.get() + offset, take);
    return static_cast<long>(take);
  }
};

zip_int64_t file_source_callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* source = static_cast<FileSource*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      source->position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      if (source->position >= source->size) return 0;
      uint64_t want = std::min<uint64_t>(length, source->size - source->position);
      want = std::min<uint64_t>(want, 1u << 30);
      IoError io;
      long got = source->read(data, static_cast<size_t>(want), io);
      if (got < 0) {
        libzip().error_set(&source->error, ZIP_ER_READ, io.code);
        return -1;
      }
      source->position += static_cast<uint64_t>(got);
      return got;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      if (length < sizeof(zip_stat_t)) {
        libzip().error_set(&source->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      auto* st = static_cast<zip_stat_t*>(data);
      libzip().stat_init(st);
      st->size = source->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return libzip().error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
      libzip().error_fini(&source->error);
      delete source;
      return 0;
    case ZIP_SOURCE_SEEK: {
      zip_int64_t at = libzip().source_seek_compute_offset(source->position, source->size, data, length, &source->error);
      if (at < 0) return -1;
      source->position = static_cast<uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(source->position);
    case ZIP_SOURCE_SUPPORTS:
      return libzip().source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      libzip().error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Takes ownership of `source` in every case.
zip* open_source(zip_source_t* source) {
  zip_error_t error;
  libzip().error_init(&error);
  zip* archive = libzip().open_from_source(source, ZIP_RDONLY, &error);
  libzip().error_fini(&error);
  if (!archive) libzip().source_free(source);
  return archive;
}

}  // namespace

std::optional<ZipPackage> ZipPackage::open_file(const FileAccess& files, const std::string& path) {
  if (!zip_library()) return std::nullopt;
  IoError io;
  auto file = files.open_file(path, io);
  if (!file) return std::nullopt;
  auto size = file->size_bytes(io);
  if (!size) return std::nullopt;
  auto* state = new FileSource{std::move(*file), *size, 0, {}, nullptr, 0, 0};
  libzip().error_init(&state->error);
  zip_error_t error;
  libzip().error_init(&error);
  zip_source_t* source = libzip().source_function_create(file_source_callback, state, &error);
  libzip().error_fini(&error);
  if (!source) {
    libzip().error_fini(&state->error);
    delete state;
    return std::nullopt;
  }
  zip* archive = open_source(source);
  if (!archive) return std::nullopt;
  return ZipPackage(archive);
}

std::optional<ZipPackage> ZipPackage::open_bytes(std::string_view bytes) {
  if (!zip_library()) return std::nullopt;
  zip_error_t error;
  libzip().error_init(&error);
  zip_source_t* source = libzip().source_buffer_create(bytes.empty() ? "" : bytes.data(), bytes.size(), 0, &error);
  libzip().error_fini(&error);
  if (!source) return std::nullopt;
  zip* archive = open_source(source);
  if (!archive) return std::nullopt;
  return ZipPackage(archive);
}

ZipPackage::ZipPackage(ZipPackage&& other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}

ZipPackage& ZipPackage::operator=(ZipPackage&& other) noexcept {
  if (this != &other) {
    if (archive_) libzip().discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
  }
  return *this;
}

ZipPackage::~ZipPackage() {
  if (archive_) libzip().discard(archive_);
}

uint64_t ZipPackage::entry_count() const {
  zip_int64_t n = libzip().get_num_entries(archive_, 0);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

std::optional<std::string> ZipPackage::openable_entry_name(uint64_t index) const {
  // From the central directory alone: opening every entry of a package of many
  // small parts would cost a decompressor and a header read each.
  zip_stat_t st;
  libzip().stat_init(&st);
  if (libzip().stat_index(archive_, index, ZIP_FL_ENC_RAW, &st) != 0) return std::nullopt;
  const zip_uint64_t needed = ZIP_STAT_NAME | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  if ((st.valid & needed) != needed || st.name == nullptr) return std::nullopt;
  if (st.encryption_method != ZIP_EM_NONE) return std::nullopt;
  if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) return std::nullopt;
  return std::string(st.name);
}

std::optional<std::string> ZipPackage::read_entry(const std::string& name, EntryReadBudget& budget) const {
  zip_file_t* entry = libzip().fopen(archive_, name.c_str(), ZIP_FL_ENC_RAW);
  if (!entry) return std::nullopt;
  const uint64_t limit = std::min(budget.entry_bytes, budget.total_bytes);
  uint64_t first_step = READ_STEP;
  zip_stat_t st;
  libzip().stat_init(&st);
  if (libzip().stat(archive_, name.c_str(), ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0)
    first_step = std::min<uint64_t>(st.size, READ_STEP - 1) + 1;
  std::string content;
  bool ok = true;
  for (;;) {
    // One byte past the limit is enough to know the entry is over it.
    uint64_t room = limit + 1 - content.size();
    size_t step = static_cast<size_t>(std::min<uint64_t>(content.empty() ? first_step : READ_STEP, room));
    size_t before = content.size();
    content.resize(before + step);
    zip_int64_t got = libzip().fread(entry, content.data() + before, step);
    if (got < 0) {
      ok = false;
      break;
    }
    content.resize(before + static_cast<size_t>(got));
    budget.total_bytes -= std::min<uint64_t>(budget.total_bytes, static_cast<uint64_t>(got));
    if (got == 0) break;
    if (content.size() > limit) {
      ok = false;
      break;
    }
    if (static_cast<size_t>(got) < step) {
      // A short read is the end unless one more byte comes: asked for with a
      // byte of its own, not another step of buffer.
      char probe = 0;
      zip_int64_t more = libzip().fread(entry, &probe, 1);
      if (more < 0) {
        ok = false;
        break;
      }
      if (more == 0) break;
      content.push_back(probe);
      budget.total_bytes -= std::min<uint64_t>(budget.total_bytes, 1);
      if (content.size() > limit) {
        ok = false;
        break;
      }
    }
  }
  libzip().fclose(entry);
  if (!ok) return std::nullopt;
  return content;
}

}  // namespace vorlisk
