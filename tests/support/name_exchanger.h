// An attacker of the tests: a thread that exchanges two names of one folder
// (renameat2 RENAME_EXCHANGE) in a tight loop, as a writer of a scanned folder
// can swap a folder with a symbolic link to a folder outside.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace vorlisk::testing {

class NameExchanger {
 public:
  // Starts exchanging `a` and `b` and returns once two exchanges were tried.
  NameExchanger(std::string a, std::string b);
  ~NameExchanger() { stop(); }
  NameExchanger(const NameExchanger&) = delete;
  NameExchanger& operator=(const NameExchanger&) = delete;
  // Ends the loop and waits for the thread; the names stay as the last exchange left them.
  void stop();

 private:
  std::string a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> tries_{0};
  std::thread thread_;
};

}  // namespace vorlisk::testing
