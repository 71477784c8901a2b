// A budgeted read counts the entries of each listing as they come, a batch at
// a time, so that one folder of millions of names cannot run far past the
// bound; what comes after the bound is not handed on to the walk.
#include "service/server/request_budget.h"

#include "platform/file_access.h"

namespace vorlisk {

// The room check and the addition happen under one lock, so two requests of the same account
// cannot both be granted the last of its room.
bool AccountBudgets::take(uint32_t uid, uint64_t entries) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t& mine = held_[uid];
  // Compared by subtraction, since held plus entries could wrap for a huge count; what an account
  // holds never passes the bound, so the difference cannot go below zero. With a bound of
  // 1,000,000 and 999,900 held, the room is 100: a batch of 256 is refused whole and the account
  // still holds 999,900.
  if (entries > entries_per_account_ - mine) {
    // The lookup above made a zero entry for an account not yet in the map; it is taken out again
    // so that the map lists just the accounts that hold something.
    if (mine == 0) held_.erase(uid);
    return false;
  }
  mine += entries;
  // Reached with zero when an account that holds nothing takes nothing.
  if (mine == 0) held_.erase(uid);
  return true;
}

// Giving back for an account that holds nothing does nothing.
void AccountBudgets::give_back(uint32_t uid, uint64_t entries) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = held_.find(uid);
  if (it == held_.end()) return;
  // Capped at what is held: the count is unsigned, and a larger amount would wrap it to a huge
  // number that blocks the account.
  it->second -= std::min(entries, it->second);
  if (it->second == 0) held_.erase(it);
}

uint64_t AccountBudgets::held(uint32_t uid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Looked up with find, as the index operator would add an entry for an account that was merely
  // asked about.
  auto it = held_.find(uid);
  return it == held_.end() ? 0 : it->second;
}

// Charges the account first and this request second, so held_ counts granted entries alone and
// give_back_all returns no more than was taken. A refusal lasts: over_ is not cleared, even by
// give_back_all, and later calls end here without taking the lock that all accounts share.
bool RequestCharge::take(uint64_t entries) {
  if (over_.load()) return false;
  if (!budgets_->take(uid_, entries)) {
    over_.store(true);
    return false;
  }
  // fetch_add answers the value before the addition, so the sum is the total just after this
  // charge. Two threads that each add 256 to zero get 256 and 512, whichever comes first.
  const uint64_t now = held_.fetch_add(entries) + entries;
  uint64_t peak = peak_.load();
  // A failed exchange loads the newer peak into `peak`, so the loop ends once this total is stored
  // or another thread has recorded one at least as high.
  while (peak < now && !peak_.compare_exchange_weak(peak, now)) {
  }
  return true;
}

// The exchange empties held_ in one step, so an early call followed by the destructor's gives the
// entries back once; the second call finds zero.
void RequestCharge::give_back_all() {
  budgets_->give_back(uid_, held_.exchange(0));
}

namespace {

// Entries counted at once while a folder is listed.
constexpr uint64_t CHARGE_BATCH = 256;

// Asks must_stop before the calls that read many entries (list, list_at and stat_names) and passes
// the others straight on. Entries are charged for list and list_at alone. The inner lister, the
// charge and the clock are held by reference and must outlive this object.
class BudgetedLister final : public DirLister {
 public:
  BudgetedLister(DirLister& inner, RequestCharge& charge, const Clock& clock, Clock::SteadyTime deadline)
      : inner_(inner), charge_(charge), clock_(clock), deadline_(deadline) {}

  PathQuery query_path(const std::string& path) override { return inner_.query_path(path); }
  uint32_t list(const std::string& path, bool follow_link, const DirEntrySink& sink) override {
    // Asked just before a listing begins. The deadline is not looked at again while it runs, so a
    // listing under way may finish after it.
    if (must_stop()) return SYS_ERROR_NOT_READY;
    // Lives until the inner listing has returned; its destructor then charges what is left of the
    // last batch. The sink given to the inner lister points at this object and must not be used
    // after the call.
    Counter counter(charge_, sink);
    return inner_.list(path, follow_link, counter.sink());
  }
  uint32_t list_at(const FolderPlace& place, bool follow_link, const DirEntrySink& sink,
                   std::unique_ptr<OpenFolder>* keep) override {
    if (must_stop()) return SYS_ERROR_NOT_READY;
    Counter counter(charge_, sink);
    return inner_.list_at(place, follow_link, counter.sink(), keep);
  }
  std::optional<FolderTimes> folder_times(const std::string& path) override { return inner_.folder_times(path); }
  std::unique_ptr<OpenFolder> open_folder(const std::string& path, bool follow_link) override {
    return inner_.open_folder(path, follow_link);
  }
  std::optional<FolderTimes> folder_times_at(const FolderPlace& place) override {
    return inner_.folder_times_at(place);
  }
  std::optional<uint32_t> stat_names(const FolderPlace& place, std::span<const std::string_view> names,
                                     const std::function<void(size_t, const DirEntryView&)>& sink) override {
    // Refused like a listing once the read must stop, but the entries it hands on are not charged.
    if (must_stop()) return SYS_ERROR_NOT_READY;
    return inner_.stat_names(place, names, sink);
  }

 private:
  // The entries of one listing, charged a batch at a time as they are handed
  // on, the rest at its end: a read goes past its bound by at most a batch
  // for each folder being listed, and none is refused before it is over.
  class Counter {
   public:
    Counter(RequestCharge& charge, const DirEntrySink& sink) : charge_(charge), sink_(sink) {}
    DirEntrySink sink() {
      return [this](const DirEntryView& e) {
        // Drops the entry without ending the inner listing, which runs on to its end. The flag
        // belongs to the whole request, so a refusal met by another thread's listing silences this
        // one too.
        if (charge_.over_budget()) return;
        sink_(e);
        // The entry is handed on before it is paid for. A folder of 600 entries pays 256 twice on
        // the way and the last 88 in the destructor.
        if (++unpaid_ == CHARGE_BATCH) pay();
      };
    }
    ~Counter() { pay(); }

   private:
    void pay() {
      // The result can be dropped because a refusal sets the charge's over-budget flag, which the
      // sink and must_stop read.
      if (unpaid_ != 0) (void)charge_.take(unpaid_);
      unpaid_ = 0;
    }
    RequestCharge& charge_;
    const DirEntrySink& sink_;
    uint64_t unpaid_ = 0;
  };

  bool must_stop() {
    // The clock is read while no reason to stop is known. Passing the deadline is recorded in the
    // charge, so the read's other threads stop as well and its owner can tell lateness from a
    // spent budget. A time equal to the deadline counts as passed.
    if (!charge_.must_stop() && clock_.steady_now() >= deadline_) charge_.out_of_time();
    return charge_.must_stop();
  }

  DirLister& inner_;
  RequestCharge& charge_;
  const Clock& clock_;
  const Clock::SteadyTime deadline_;
};

// `inner`'s files with the budgeted lister in place of its folder listing.
class BudgetedFiles final : public FileAccess {
 public:
  // The lister is built from the member inner_, as the parameter has been moved from by then.
  // Members are set up in the order of their declaration, so inner_ must stay declared before
  // lister_.
  BudgetedFiles(std::shared_ptr<const FileAccess> inner, RequestCharge& charge, const Clock& clock,
                Clock::SteadyTime deadline)
      : inner_(std::move(inner)), lister_(inner_->folders(), charge, clock, deadline) {}

  DirLister& folders() const override { return lister_; }
  // Listings made through the portable lister are neither charged nor stopped.
  PortableLister& portable_folders() const override { return inner_->portable_folders(); }
  Result<uint32_t> read_file_attributes(const std::string& path) const override {
    return inner_->read_file_attributes(path);
  }
  bool folder_listable(const std::string& path) const override { return inner_->folder_listable(path); }
  Result<OwnSizeAndTime> read_own_size_and_time(const std::string& path) const override {
    return inner_->read_own_size_and_time(path);
  }
  Result<FileIdentity> read_file_identity(const std::string& path) const override {
    return inner_->read_file_identity(path);
  }
  std::optional<ReadOnlyFile> open_file(const std::string& path, IoError& error) const override {
    return inner_->open_file(path, error);
  }
  Result<std::string> canonical_path(const std::string& path) const override { return inner_->canonical_path(path); }
  Result<std::string> working_folder() const override { return inner_->working_folder(); }
  bool system_reaches(const std::string& path) const override { return inner_->system_reaches(path); }
  PathKind path_kind(const std::string& path, bool follow_link) const override {
    return inner_->path_kind(path, follow_link);
  }
  Status check_replaceable(const std::string& path, ExpectedFile expected) const override {
    return inner_->check_replaceable(path, expected);
  }
  Result<std::string> read_whole_file(const std::string& path, uint64_t max_bytes) const override {
    return inner_->read_whole_file(path, max_bytes);
  }
  Result<AlignedBytes> read_whole_file_aligned(const std::string& path, uint64_t max_bytes) const override {
    return inner_->read_whole_file_aligned(path, max_bytes);
  }
  Status write_file_replacing(const std::string& temp_path, const std::string& final_path, std::string_view bytes,
                              std::optional<uint32_t> mode) const override {
    return inner_->write_file_replacing(temp_path, final_path, bytes, mode);
  }
  Status copy_file_replacing(const std::string& from, const std::string& temp_path, const std::string& final_path,
                             uint32_t mode) const override {
    return inner_->copy_file_replacing(from, temp_path, final_path, mode);
  }
  bool create_folders(const std::string& path, IoError& error) const override {
    return inner_->create_folders(path, error);
  }
  Status remove_path(const std::string& path) const override { return inner_->remove_path(path); }
  Status remove_tree(const std::string& path) const override { return inner_->remove_tree(path); }
  Result<int64_t> last_write_ms(const std::string& path) const override { return inner_->last_write_ms(path); }
  Status set_last_write_ms(const std::string& path, int64_t ms) const override {
    return inner_->set_last_write_ms(path, ms);
  }

 private:
  // Keeps alive the inner files, whose folder lister lister_ refers to.
  std::shared_ptr<const FileAccess> inner_;
  // Mutable because folders() is const yet hands out a lister that can be changed.
  mutable BudgetedLister lister_;
};

}  // namespace

// Works on its own copy of the seams and replaces the files alone, so `inner` keeps its uncounted
// listings. The result refers to `charge` and `clock` without owning them: both must outlive it
// and whatever still uses its files.
std::shared_ptr<const Platform> budgeted_platform(std::shared_ptr<const Platform> inner, RequestCharge& charge,
                                                  const Clock& clock, Clock::SteadyTime deadline) {
  PlatformSeams seams = inner->seams();
  seams.files = std::make_shared<BudgetedFiles>(seams.files, charge, clock, deadline);
  return std::make_shared<Platform>(std::move(seams));
}

}  // namespace vorlisk
