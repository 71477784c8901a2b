// The portable lister: std::filesystem's directory iterator and its entries'
// cached status, read through error codes (never the throwing overloads), with
// the link's own size and time from lstat, which the library does not offer.
#include "platform/portable_listing.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/file_attributes.h"
#include "platform/os_error.h"
#include "platform/sys_error.h"
#include "text/text.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

// Milliseconds since 1970 UTC, truncated toward zero.
std::optional<int64_t> last_write_ms(const fs::directory_entry& entry) {
  std::error_code ec;
  fs::file_time_type t = entry.last_write_time(ec);
  if (ec) return std::nullopt;
  // The file clock may count from another epoch than 1970, so the time is converted to the system
  // clock before it is counted.
  auto since_epoch = std::chrono::file_clock::to_sys(t).time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

// The listing's view of one entry, or nothing when it cannot be read.
std::optional<DirEntryView> entry_view(const fs::directory_entry& entry) {
  std::error_code ec;
  // symlink_status describes the entry itself; status would describe the target and hide that the
  // entry is a link.
  fs::file_status own = entry.symlink_status(ec);
  if (ec) return std::nullopt;
  DirEntryView view;
  view.is_reparse = fs::is_symlink(own);
  if (view.is_reparse) {
    // The target has an error code of its own, so a dangling link is still listed, with is_dir
    // false.
    std::error_code target_ec;
    view.is_dir = fs::is_directory(entry.status(target_ec));
    // file_size and last_write_time follow links, so the link's own values have to come from
    // elsewhere.
    Result<OwnSizeAndTime> link = read_own_size_and_time(from_system_bytes(entry.path().native()));
    if (!link) return std::nullopt;
    view.size = link->size;
    view.mtime_ms = link->mtime_ms;
  } else {
    view.is_dir = fs::is_directory(own);
    // Only regular files are asked for a size, as file_size reports an error for a folder; other
    // kinds keep the view's initial size.
    if (fs::is_regular_file(own)) {
      uintmax_t size = entry.file_size(ec);
      if (ec) return std::nullopt;
      view.size = size;
    }
    std::optional<int64_t> mtime = last_write_ms(entry);
    if (!mtime) return std::nullopt;
    view.mtime_ms = *mtime;
  }
  // No allocated size is read here, so the length is given for both: a 10-byte file shows 10, not
  // the size of its disk block.
  view.alloc_size = view.size;
  return view;
}

class StdFilesystemLister final : public PortableLister {
 public:
  PathQuery query_path(const std::string& path) override {
    std::error_code ec;
    // Follows links, so a link to a folder answers as a folder, unlike in is_own_folder.
    fs::file_status status = fs::status(fs::path(to_system_bytes(path)), ec);
    if (ec) return PathQuery{sys_error_from_errno(ec.value()), false, ec.value()};
    return PathQuery{0, fs::is_directory(status)};
  }

  // Calls the sink once per readable entry, before moving on to the next. A non-zero return means
  // that the folder could not be opened and that the sink was not called.
  uint32_t list(const std::string& path, bool /*follow_link*/, const DirEntrySink& sink) override {
    std::error_code ec;
    fs::directory_iterator it(fs::path(to_system_bytes(path)), ec);
    if (ec) return sys_error_from_errno(ec.value());
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      std::optional<DirEntryView> view = entry_view(entry);
      // An entry can vanish between being listed and being examined; it is left out and the
      // listing goes on.
      if (!view) continue;
      const fs::path name = entry.path().filename();
      view->name = name.native();
      sink(*view);
    }
    return 0;
  }

  Result<bool> is_own_folder(const std::string& path) override {
    std::error_code ec;
    fs::file_status status = fs::symlink_status(fs::path(to_system_bytes(path)), ec);
    // A missing path can show as an error code or as the type not_found; both become an error, so
    // false means that something exists there but is no folder, for example a link to one.
    if (ec || status.type() == fs::file_type::not_found) {
      const int code = ec ? ec.value() : static_cast<int>(std::errc::no_such_file_or_directory);
      return make_error(os_error_text(code));
    }
    return status.type() == fs::file_type::directory;
  }
};

}  // namespace

PortableLister& std_filesystem_lister() {
  static StdFilesystemLister lister;
  return lister;
}

}  // namespace vorlisk
