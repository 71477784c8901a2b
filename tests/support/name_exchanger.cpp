/*
 * Runs the exchange on its own thread until an atomic flag ends it, counting attempts for the
 * waiting constructor.
 */
#include "support/name_exchanger.h"

#include <fcntl.h>
#include <stdio.h>

namespace vorlisk::testing {

NameExchanger::NameExchanger(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
  thread_ = std::thread([this] {
    while (!stop_.load(std::memory_order_relaxed)) {
      ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
      // Failed exchanges count too, since the call's result is not read.
      tries_.fetch_add(1, std::memory_order_relaxed);
    }
  });
  while (tries_.load() < 2) std::this_thread::yield();
}

void NameExchanger::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace vorlisk::testing
