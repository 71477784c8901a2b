// open/write/fsync/close/rename for the replacing write; open/fstat/read/pread
// for the whole-file read. Every call is checked, interrupted calls are retried and short
// writes continue where they stopped.
#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file_reader.h"
#include "platform/memory_hint.h"
#include "platform/os_error.h"
#include "platform/platform_info.h"
#include "platform/replace_guard.h"

namespace vorlisk {
namespace {

Error errno_error() { return make_error(os_error_text(errno)); }

// Closes a descriptor on every path that does not close it explicitly.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (a failed close can mean lost data).
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string parent_folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status write_replacing(const std::string& temp_path, const std::string& final_path, std::string_view bytes,
                       std::optional<uint32_t> mode) {
  for (const std::string* path : {&temp_path, &final_path}) {
    if (Status fits = check_replaceable(*path); !fits) return fits;
  }
  int raw;
  do {
    raw = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return errno_error();
  Fd fd(raw);
  // What was opened is what gets renamed: it must be a regular file even if the
  // path changed since the check.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return errno_error();
  if (!S_ISREG(opened.st_mode)) return make_error("refusing to replace " + temp_path + ": it is not a regular file");
  // From here on the temporary file is this write's: a failure removes it, since
  // what it holds is of no use and, on a full disk, it keeps the disk full.
  const auto failed = [&temp_path](int err) {
    ::unlink(temp_path.c_str());
    return make_error(os_error_text(err));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (mode && ::fchmod(fd.get(), static_cast<mode_t>(*mode)) != 0) return failed(errno);
  if (::fsync(fd.get()) != 0) return failed(errno);
  if (!fd.close()) return failed(errno);
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) return failed(errno);
  // The rename itself reaches the disk with the folder; a failure here leaves a
  // complete file in place, so it is not reported.
  int dir = ::open(parent_folder(final_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

Status write_file_replacing(const std::string& temp_path, const std::string& final_path,
                            std::string_view bytes) {
  return write_replacing(temp_path, final_path, bytes, std::nullopt);
}

Status write_file_replacing(const std::string& temp_path, const std::string& final_path,
                            std::string_view bytes, uint32_t mode) {
  return write_replacing(temp_path, final_path, bytes, mode);
}

namespace {

// A file from this size up is read in pieces on several threads: copying tens
// of MiB out of the page cache (and faulting the buffer in) on one thread is a
// large part of a start-up restore.
constexpr size_t PARALLEL_READ_BYTES = size_t{16} << 20;
constexpr size_t READ_PIECE = size_t{4} << 20;
constexpr unsigned MAX_READ_THREADS = 4;

// Reads [0, size) of `fd` into `dest` with pread, in pieces that this thread
// and a few helpers claim one at a time, so that a helper the system starts
// late finds nothing left rather than delaying the read. Answers how many
// bytes from the start are read whole (less than `size` when the file became
// shorter meanwhile), or false with errno set when a read failed.
bool read_in_pieces(int fd, char* dest, size_t size, size_t& whole) {
  const size_t pieces = (size + READ_PIECE - 1) / READ_PIECE;
  std::vector<size_t> got(pieces, 0);
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  auto work = [&] {
    for (size_t p; (p = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
      const size_t begin = p * READ_PIECE, length = std::min(READ_PIECE, size - begin);
      size_t at = 0;
      while (at < length) {
        const ssize_t n = ::pread(fd, dest + begin + at, length - at, static_cast<off_t>(begin + at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed.store(errno, std::memory_order_relaxed);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      got[p] = at;
    }
  };
  std::vector<std::thread> helpers;
  const unsigned threads = std::min<unsigned>({MAX_READ_THREADS, std::max(1u, logical_processor_count()),
                                               static_cast<unsigned>(pieces)});
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // this thread reads the rest
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  if (const int error = failed.load(); error != 0) {
    errno = error;
    return false;
  }
  whole = 0;
  for (size_t p = 0; p < pieces; ++p) {
    whole += got[p];
    if (got[p] < std::min(READ_PIECE, size - p * READ_PIECE)) break;
  }
  return true;
}

// The whole-file read into `Bytes` (std::string or AlignedBytes: data, size,
// capacity, reserve, resize that keeps what it holds).
template <class Bytes>
Result<Bytes> read_whole_into(const std::string& path, uint64_t max_bytes) {
  int raw;
  // Non-blocking, so that opening a FIFO never waits for a writer.
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return errno_error();
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_error();
  if (!S_ISREG(st.st_mode)) return make_error(NOT_A_REGULAR_FILE);
  const auto too_large = [max_bytes] { return make_error("file larger than " + std::to_string(max_bytes) + " bytes"); };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  Bytes out;
  // The size is a hint: the file may change while it is read. A large file's
  // buffer (an index cache of tens of MiB) gets the huge-page hint before its
  // first write, which would otherwise stop at thousands of fresh pages.
  if (st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
    advise_huge_pages(out.data(), out.capacity());
    out.resize(static_cast<size_t>(st.st_size));
  }
  size_t done = 0;
  if (out.size() >= PARALLEL_READ_BYTES) {
    if (!read_in_pieces(fd.get(), out.data(), out.size(), done)) return errno_error();
    // The rest as the file now stands: from where the pieces stopped reading whole.
    if (::lseek(fd.get(), static_cast<off_t>(done), SEEK_SET) < 0) return errno_error();
  }
  for (;;) {
    char probe[4096];
    // While the expected size is not reached, read into the buffer; then probe for
    // bytes beyond it, so a file of the size fstat told is read without growing.
    bool into_buffer = done < out.size();
    char* dest = into_buffer ? out.data() + done : probe;
    size_t room = into_buffer ? out.size() - done : sizeof probe;
    ssize_t n = ::read(fd.get(), dest, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) break;
    if (!into_buffer) {
      if (done + static_cast<size_t>(n) > max_bytes) return too_large();
      out.resize(done + static_cast<size_t>(n));
      std::memcpy(out.data() + done, probe, static_cast<size_t>(n));
      out.resize(out.size() + std::min<uint64_t>(out.size() / 2, max_bytes + 1 - out.size()));  // room to read on
      done += static_cast<size_t>(n);
      continue;
    }
    done += static_cast<size_t>(n);
  }
  if (done > max_bytes) return too_large();
  out.resize(done);
  return out;
}

}  // namespace

Result<std::string> read_whole_file(const std::string& path, uint64_t max_bytes) {
  return read_whole_into<std::string>(path, max_bytes);
}

Result<AlignedBytes> read_whole_file_aligned(const std::string& path, uint64_t max_bytes) {
  return read_whole_into<AlignedBytes>(path, max_bytes);
}

}  // namespace vorlisk
