// What the helper's requests may cost it. Every entry that a request reads
// for a member is counted against the member's account, and all the requests
// of one account together hold at most a bound of entries, so no account (not
// even with every connection it may hold) can take the helper's memory; one
// read of a followed location may also take only so long. A request that
// goes beyond either bound is told so and ends, and whatever it held is given
// back; so is everything of a request whose client has gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/dir_listing.h"
#include "platform/platform.h"

namespace vorlisk {

// Entries that the requests of one account may hold at once (a few hundred
// bytes each while a location is followed).
inline constexpr uint64_t HELPER_ENTRIES_PER_ACCOUNT = 1'000'000;
// How long one read of a followed location may take.
inline constexpr std::chrono::milliseconds HELPER_READ_TIME{120'000};

// The entries held by the requests of each account. Shared by every connection.
class AccountBudgets {
 public:
  explicit AccountBudgets(uint64_t entries_per_account = HELPER_ENTRIES_PER_ACCOUNT)
      : entries_per_account_(entries_per_account) {}

  // Takes `entries` more for `uid`: false, and nothing taken, when the
  // account would then hold more than its bound.
  bool take(uint32_t uid, uint64_t entries);
  void give_back(uint32_t uid, uint64_t entries);
  // Entries held now by the account's requests (tests watch it fall).
  uint64_t held(uint32_t uid) const;
  uint64_t entries_per_account() const { return entries_per_account_; }
  // Requests whose read was told that their client has gone (tests wait for it).
  void note_client_gone() { clients_gone_.fetch_add(1); }
  uint64_t clients_gone() const { return clients_gone_.load(); }

 private:
  const uint64_t entries_per_account_;
  std::atomic<uint64_t> clients_gone_{0};
  mutable std::mutex mutex_;
  std::map<uint32_t, uint64_t> held_;
};

// What one request holds of its account's budget, given back when it ends;
// and why its read must stop. The read's threads charge it and ask it at once.
class RequestCharge {
 public:
  RequestCharge(std::shared_ptr<AccountBudgets> budgets, uint32_t uid) : budgets_(std::move(budgets)), uid_(uid) {}
  ~RequestCharge() { give_back_all(); }
  RequestCharge(const RequestCharge&) = delete;
  RequestCharge& operator=(const RequestCharge&) = delete;

  // Counts `entries` more; false (and the read told to stop) beyond the bound.
  bool take(uint64_t entries);
  void give_back_all();
  uint64_t held() const { return held_.load(); }
  // The most it held at once.
  uint64_t peak() const { return peak_.load(); }

  // The client has gone (its connection failed a write or was cut).
  void client_gone() {
    if (!gone_.exchange(true)) budgets_->note_client_gone();
  }
  bool gone() const { return gone_.load(); }
  bool over_budget() const { return over_.load(); }
  // The read passed its time.
  void out_of_time() { late_.store(true); }
  bool late() const { return late_.load(); }
  bool must_stop() const { return gone() || over_budget() || late(); }
  uint64_t entries_per_account() const { return budgets_->entries_per_account(); }

 private:
  std::shared_ptr<AccountBudgets> budgets_;
  const uint32_t uid_;
  std::atomic<uint64_t> held_{0}, peak_{0};
  std::atomic<bool> gone_{false}, over_{false}, late_{false};
};

// The platform of one budgeted read: `inner`'s, but its folder listings are
// counted against `charge` and, once the read must stop (its client gone, its
// budget spent, `deadline` passed on `clock`), refused without a word, so
// that a walk through it ends after the folders being listed then.
std::shared_ptr<const Platform> budgeted_platform(std::shared_ptr<const Platform> inner, RequestCharge& charge,
                                                  const Clock& clock, Clock::SteadyTime deadline);

}  // namespace vorlisk
