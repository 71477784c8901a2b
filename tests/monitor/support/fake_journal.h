// A change journal that serves exact FSCTL_READ_USN_JOURNAL output bytes, and the
// USN_RECORD_V2 bytes to put in them. Replies are queued by the test (also while
// a reader thread waits) and may carry a delay, so a monitor gets its batches on
// a timer. With the queue empty a read waits up to `idle_wait` for a reply, then
// answers the 8-byte empty batch at the last next USN, as an idle journal whose
// read timed out does. Header-only: the monitor, service and benchmark code
// share it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_id.h"
#include "platform/journal.h"
#include "platform/volume.h"

namespace vorlisk::testing {

inline void put_le(std::string& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

struct UsnRecordSpec {
  uint64_t frn_ref = 0;     // FileReferenceNumber (sequence in the top 16 bits)
  uint64_t parent_ref = 5;  // ParentFileReferenceNumber
  uint32_t reason = 0;
  uint32_t attributes = 0;
  std::u16string name;
  uint16_t major = 2;
  std::optional<uint32_t> record_length = std::nullopt;  // default: header + name, rounded to 8
  std::optional<uint16_t> name_offset = std::nullopt;    // default 60
  std::optional<uint16_t> name_length = std::nullopt;    // default: the name's bytes
};

// One USN_RECORD_V2 as the file system lays it out.
inline std::string usn_record(const UsnRecordSpec& s) {
  size_t natural = (60 + 2 * s.name.size() + 7) & ~size_t{7};
  std::string r(natural, '\0');
  put_le(r, 0, s.record_length.value_or(static_cast<uint32_t>(natural)), 4);
  put_le(r, 4, s.major, 2);
  put_le(r, 8, s.frn_ref, 8);
  put_le(r, 16, s.parent_ref, 8);
  put_le(r, 24, 0x1234, 8);  // Usn
  put_le(r, 40, s.reason, 4);
  put_le(r, 52, s.attributes, 4);
  put_le(r, 56, s.name_length.value_or(static_cast<uint16_t>(2 * s.name.size())), 2);
  put_le(r, 58, s.name_offset.value_or(60), 2);
  for (size_t i = 0; i < s.name.size(); ++i) put_le(r, 60 + 2 * i, s.name[i], 2);
  return r;
}

// A read's output: the next USN, then the records.
inline std::string journal_output(uint64_t next_usn, const std::vector<std::string>& records = {}) {
  std::string b(8, '\0');
  put_le(b, 0, next_usn, 8);
  for (const std::string& r : records) b += r;
  return b;
}

struct JournalReply {
  std::string bytes;
  uint32_t error = 0;
  std::chrono::milliseconds delay{0};          // waited before answering
  std::optional<size_t> claimed = std::nullopt;  // bytes the source says it returned
};

class ScriptedJournal final : public JournalSource {
 public:
  explicit ScriptedJournal(uint64_t idle_usn = 0, std::chrono::milliseconds idle_wait = std::chrono::milliseconds(20))
      : idle_usn_(idle_usn), idle_wait_(idle_wait) {}

  void push(JournalReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(std::move(reply));
    cv_.notify_all();
  }
  // The query's answer: journal id at 0, next USN at 16 (none: not active).
  void set_position(std::optional<std::pair<uint64_t, uint64_t>> position) {
    std::lock_guard<std::mutex> lock(mutex_);
    position_ = position;
  }
  std::vector<std::vector<uint8_t>> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  size_t pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_.size();
  }

  ControlOutcome query(std::span<uint8_t> out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!position_ || out.size() < 24) return {0, SYS_ERROR_JOURNAL_NOT_ACTIVE};
    std::memset(out.data(), 0, 24);
    for (int i = 0; i < 8; ++i) {
      out[i] = static_cast<uint8_t>(position_->first >> (8 * i));
      out[16 + i] = static_cast<uint8_t>(position_->second >> (8 * i));
    }
    return {24, 0};
  }
  ControlOutcome enum_data(std::span<const uint8_t>, std::span<uint8_t>) override {
    return {0, SYS_ERROR_JOURNAL_NOT_ACTIVE};
  }
  ControlOutcome read_journal(std::span<const uint8_t> input, std::span<uint8_t> out) override {
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.emplace_back(input.begin(), input.end());
    if (!cv_.wait_for(lock, idle_wait_, [&] { return !replies_.empty(); })) {
      std::string idle = journal_output(idle_usn_);
      std::memcpy(out.data(), idle.data(), std::min(idle.size(), out.size()));
      return {std::min(idle.size(), out.size()), 0};
    }
    JournalReply r = std::move(replies_.front());
    replies_.pop_front();
    if (r.delay.count() > 0) {
      lock.unlock();
      std::this_thread::sleep_for(r.delay);
      lock.lock();
    }
    if (r.error != 0) return {0, r.error};
    size_t n = std::min(r.bytes.size(), out.size());
    std::memcpy(out.data(), r.bytes.data(), n);
    if (r.bytes.size() >= 8) idle_usn_ = load_u64(r.bytes.data());
    return {r.claimed.value_or(n), 0};
  }

 private:
  static uint64_t load_u64(const char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(static_cast<uint8_t>(p[i])) << (8 * i);
    return v;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<JournalReply> replies_;
  std::vector<std::vector<uint8_t>> requests_;
  std::optional<std::pair<uint64_t, uint64_t>> position_;
  uint64_t idle_usn_;
  std::chrono::milliseconds idle_wait_;
};

// Files by record number; every open is counted.
class FakeFiles final : public FileIdSource {
 public:
  std::optional<FileIdAttributes> read_by_id(uint64_t frn) override {
    std::lock_guard<std::mutex> lock(mutex_);
    opened.push_back(frn);
    auto it = files.find(frn);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  void set(uint64_t frn, FileIdAttributes attributes) {
    std::lock_guard<std::mutex> lock(mutex_);
    files[frn] = attributes;
  }
  std::map<uint64_t, FileIdAttributes> files;
  std::vector<uint64_t> opened;

 private:
  std::mutex mutex_;
};

// Forwarders, so that several volume handles can share one fake.
class SharedJournal final : public JournalSource {
 public:
  explicit SharedJournal(std::shared_ptr<JournalSource> j) : j_(std::move(j)) {}
  ControlOutcome query(std::span<uint8_t> out) override { return j_->query(out); }
  ControlOutcome enum_data(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    return j_->enum_data(in, out);
  }
  ControlOutcome read_journal(std::span<const uint8_t> in, std::span<uint8_t> out) override {
    return j_->read_journal(in, out);
  }

 private:
  std::shared_ptr<JournalSource> j_;
};
class SharedFiles final : public FileIdSource {
 public:
  explicit SharedFiles(std::shared_ptr<FileIdSource> f) : f_(std::move(f)) {}
  std::optional<FileIdAttributes> read_by_id(uint64_t frn) override { return f_->read_by_id(frn); }

 private:
  std::shared_ptr<FileIdSource> f_;
};

// A volume handle over shared fakes (the reader, when given, serves the bytes).
inline VolumeHandle fake_volume(std::shared_ptr<JournalSource> journal, std::shared_ptr<FileIdSource> files = nullptr,
                                std::unique_ptr<VolumeReader> reader = nullptr) {
  VolumeHandle v;
  v.reader = std::move(reader);
  if (journal) v.journal = std::make_unique<SharedJournal>(std::move(journal));
  if (files) v.files = std::make_unique<SharedFiles>(std::move(files));
  return v;
}

}  // namespace vorlisk::testing
