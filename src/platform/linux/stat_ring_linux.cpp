// One ring per thread, made on first use and torn down when the thread ends.
// Each batch is submitted and reaped completely before the call returns (one
// system call submits it and waits for all of it where nothing fails), so the
// kernel never writes into a buffer after its owner has moved on. A ring that
// fails part-way is dropped for the rest of the thread's life (after every
// request in flight has completed), and the remaining entries are stat()ed
// plainly.
#include "platform/linux/stat_ring_linux.h"

#include <fcntl.h>
#include <sched.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vorlisk::linux_layer {
namespace {

constexpr unsigned RING_ENTRIES = 256;
constexpr unsigned MAX_KERNEL_WORKERS = 4;

class StatRing {
 public:
  ~StatRing() { teardown(); }

  bool usable() {
    if (state_ == State::untried) state_ = setup() ? State::ready : State::failed;
    return state_ == State::ready;
  }

  // Stats names[0..count) (count <= entries_). Answers how many requests were
  // submitted and completed; fewer than count only after the ring failed.
  size_t run(int dir_fd, const char* const* names, size_t count, int flags, unsigned mask, struct statx* out,
             int* res) {
    unsigned tail = *sq_tail_;
    for (size_t i = 0; i < count; ++i) {
      unsigned idx = (tail + static_cast<unsigned>(i)) & *sq_mask_;
      io_uring_sqe* sqe = &sqes_[idx];
      std::memset(sqe, 0, sizeof *sqe);
      sqe->opcode = IORING_OP_STATX;
      sqe->fd = dir_fd;
      sqe->addr = reinterpret_cast<uint64_t>(names[i]);
      sqe->len = mask;
      sqe->off = reinterpret_cast<uint64_t>(&out[i]);
      sqe->statx_flags = static_cast<uint32_t>(flags);
      sqe->user_data = i;
      sq_array_[idx] = idx;
    }
    __atomic_store_n(sq_tail_, tail + static_cast<unsigned>(count), __ATOMIC_RELEASE);

    size_t unsubmitted = count;
    size_t in_flight = 0;
    size_t done = 0;
    bool failed = false;
    while (done < count - (failed ? unsubmitted : 0)) {
      unsigned submit = failed ? 0 : static_cast<unsigned>(unsubmitted);
      // Waits for every request still out in one call (the kernel returns at
      // once instead when it took fewer than `submit`), rather than waking per
      // completion.
      unsigned wait = static_cast<unsigned>(failed ? in_flight : count - done);
      long rc = syscall(__NR_io_uring_enter, fd_, submit, wait, IORING_ENTER_GETEVENTS, nullptr, 0);
      if (rc < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EBUSY && !failed) failed = true;
      } else if (submit > 0) {
        unsubmitted -= static_cast<size_t>(rc);
        in_flight += static_cast<size_t>(rc);
      }
      unsigned head = *cq_head_;
      unsigned ready = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
      for (; head != ready; ++head) {
        const io_uring_cqe* cqe = &cqes_[head & *cq_mask_];
        res[cqe->user_data] = cqe->res;
        ++done;
        --in_flight;
      }
      __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
      if (failed && in_flight == 0) break;
    }
    if (failed) {
      // Entries the kernel never took stay in the submission ring; a fresh
      // ring is not worth it: this thread stats plainly from now on.
      teardown();
      state_ = State::failed;
      return done == count ? count : 0;
    }
    return count;
  }

 private:
  enum class State { untried, ready, failed };

  bool setup() {
    io_uring_params p{};
    int fd = static_cast<int>(syscall(__NR_io_uring_setup, RING_ENTRIES, &p));
    if (fd < 0) return false;
    fd_ = fd;
    sq_bytes_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    cq_bytes_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    sqe_bytes_ = p.sq_entries * sizeof(io_uring_sqe);
    sq_ = mmap(nullptr, sq_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQ_RING);
    cq_ = mmap(nullptr, cq_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_CQ_RING);
    void* sqes = mmap(nullptr, sqe_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQES);
    if (sq_ == MAP_FAILED || cq_ == MAP_FAILED || sqes == MAP_FAILED) {
      if (sqes != MAP_FAILED) munmap(sqes, sqe_bytes_);
      teardown();
      return false;
    }
    sqes_ = static_cast<io_uring_sqe*>(sqes);
    char* sq = static_cast<char*>(sq_);
    char* cq = static_cast<char*>(cq_);
    sq_tail_ = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
    sq_mask_ = reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
    sq_array_ = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
    cq_head_ = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
    cq_tail_ = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
    cq_mask_ = reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(cq + p.cq_off.cqes);
    entries_ = p.sq_entries;
    // The kernel's helper threads that run the statx requests keep to the
    // processors this thread may use, and their number stays small (they are
    // created on demand, up to the process limit otherwise). Refusals of
    // either are harmless.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
      (void)syscall(__NR_io_uring_register, fd_, IORING_REGISTER_IOWQ_AFF, &cpus, sizeof cpus);
    }
    unsigned max_workers[2] = {0, MAX_KERNEL_WORKERS};  // bounded unchanged, unbounded capped
    (void)syscall(__NR_io_uring_register, fd_, IORING_REGISTER_IOWQ_MAX_WORKERS, max_workers, 2);
    return entries_ >= RING_ENTRIES;
  }

  void teardown() {
    if (sqes_) munmap(sqes_, sqe_bytes_);
    if (sq_ && sq_ != MAP_FAILED) munmap(sq_, sq_bytes_);
    if (cq_ && cq_ != MAP_FAILED) munmap(cq_, cq_bytes_);
    if (fd_ >= 0) close(fd_);
    sqes_ = nullptr;
    sq_ = cq_ = nullptr;
    fd_ = -1;
  }

  State state_ = State::untried;
  int fd_ = -1;
  void* sq_ = nullptr;
  void* cq_ = nullptr;
  size_t sq_bytes_ = 0, cq_bytes_ = 0, sqe_bytes_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  io_uring_cqe* cqes_ = nullptr;
  unsigned *sq_tail_ = nullptr, *sq_mask_ = nullptr, *sq_array_ = nullptr;
  unsigned *cq_head_ = nullptr, *cq_tail_ = nullptr, *cq_mask_ = nullptr;
  unsigned entries_ = 0;
};

thread_local StatRing ring;

}  // namespace

bool ring_statx(int dir_fd, const char* const* names, size_t count, int flags, unsigned mask, struct statx* out,
                int* res) {
  for (size_t base = 0; base < count; base += RING_ENTRIES) {
    if (!ring.usable()) {
      if (base == 0) return false;
      for (size_t i = base; i < count; ++i) {
        res[i] = statx(dir_fd, names[i], flags, mask, &out[i]) == 0 ? 0 : -errno;
      }
      return true;
    }
    size_t n = count - base < RING_ENTRIES ? count - base : RING_ENTRIES;
    size_t ok = ring.run(dir_fd, names + base, n, flags, mask, out + base, res + base);
    for (size_t i = base + ok; i < base + n; ++i) {
      res[i] = statx(dir_fd, names[i], flags, mask, &out[i]) == 0 ? 0 : -errno;
    }
  }
  return true;
}

}  // namespace vorlisk::linux_layer
