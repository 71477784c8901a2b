// A value behind its own mutual-exclusion lock: the one kind of lock of the
// application state's members. `lock()` answers a guard through which the value
// is reached; the lock is held for the guard's life.
#pragma once

#include <mutex>

namespace vorlisk {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    explicit Lock(Guarded& g) : lock_(g.mutex_), value_(&g.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    // Releases the lock early; the guard must not be used afterwards.
    void unlock() { lock_.unlock(); }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Lock lock() { return Lock(*this); }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace vorlisk
