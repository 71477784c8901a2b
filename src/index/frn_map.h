// A compact open-addressing hash map from a 64-bit key (an Frn) to a small value,
// for the per-index maps that hold one entry per record (`by_frn`) or per folder
// (`dir_bytes`). Keys and values sit in two flat arrays (12 bytes a slot for a u32
// value) at a load of at most 0.7, with linear probing and backward-shift
// deletion, so an index of millions of records pays no per-node allocation.
// Capacity is not a power of two: the slot is a multiply-shift of the mixed key,
// which keeps the load close to the target for any size.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "platform/memory_hint.h"

namespace vorlisk {

template <class V>
class FrnMap {
 public:
  FrnMap() = default;
  FrnMap(const FrnMap& other) { *this = other; }
  FrnMap& operator=(const FrnMap& other) {
    if (this == &other) return *this;
    capacity_ = other.capacity_;
    size_ = other.size_;
    keys_.reset(capacity_ ? new uint64_t[capacity_] : nullptr);
    values_.reset(capacity_ ? new V[capacity_] : nullptr);
    for (size_t i = 0; i < capacity_; ++i) {
      keys_[i] = other.keys_[i];
      values_[i] = other.values_[i];
    }
    sentinel_value_ = other.sentinel_value_;
    return *this;
  }
  FrnMap(FrnMap&& other) noexcept { *this = std::move(other); }
  FrnMap& operator=(FrnMap&& other) noexcept {
    keys_ = std::move(other.keys_);
    values_ = std::move(other.values_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    sentinel_value_ = std::move(other.sentinel_value_);
    other.sentinel_value_.reset();
    return *this;
  }

  size_t size() const { return size_ + (sentinel_value_ ? 1 : 0); }
  bool empty() const { return size() == 0; }
  size_t capacity() const { return capacity_; }
  size_t memory_bytes() const { return capacity_ * (sizeof(uint64_t) + sizeof(V)); }

  // Makes room for `n` entries without further growth.
  void reserve(size_t n) {
    const size_t wanted = slots_for(n);
    if (wanted > capacity_) rehash(wanted);
  }

  // Makes room as reserve() does in a map that has no room yet, and has
  // mark_empty(slots, fill) mark its slots empty: it calls fill(begin, end)
  // over ranges that cover [0, slots), from several threads if it likes, so
  // that the slots of millions of keys are not faulted in and cleared on one.
  template <class MarkEmpty>
  void reserve_empty(size_t n, MarkEmpty&& mark_empty) {
    if (capacity_ != 0 || sentinel_value_) {
      reserve(n);
      return;
    }
    allocate(slots_for(n));
    mark_empty(capacity_, [this](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) keys_[i] = EMPTY;
    });
  }

  void clear() {
    *this = FrnMap();
  }

  V* find(uint64_t key) {
    if (key == EMPTY) return sentinel_value_ ? &*sentinel_value_ : nullptr;
    if (capacity_ == 0) return nullptr;
    for (size_t i = home(key);; i = next(i)) {
      if (keys_[i] == key) return &values_[i];
      if (keys_[i] == EMPTY) return nullptr;
    }
  }
  const V* find(uint64_t key) const { return const_cast<FrnMap*>(this)->find(key); }

  // Starts loading the slot where `key` lives or would go, so that a lookup
  // or insert issued a little later does not wait for memory. Bulk loops call
  // it some keys ahead.
  void prefetch(uint64_t key) const {
    if (capacity_ == 0) return;
    const size_t i = home(key);
    __builtin_prefetch(&keys_[i]);
    __builtin_prefetch(&values_[i]);
  }
  bool contains(uint64_t key) const { return find(key) != nullptr; }

  // The value of `key`, inserted as V{} when absent.
  V& operator[](uint64_t key) {
    if (key == EMPTY) {
      if (!sentinel_value_) sentinel_value_ = V{};
      return *sentinel_value_;
    }
    if ((size_ + 1) * 10 > capacity_ * 7) rehash(capacity_ < 16 ? 32 : capacity_ * 2);
    size_t i = home(key);
    for (; keys_[i] != EMPTY; i = next(i)) {
      if (keys_[i] == key) return values_[i];
    }
    keys_[i] = key;
    values_[i] = V{};
    ++size_;
    return values_[i];
  }
  void insert_or_assign(uint64_t key, V value) { (*this)[key] = std::move(value); }

  // Filling on several threads at once, into a map reserved for every key
  // beforehand: inserts `key` with `value` unless the key is there already
  // (its value stays) or is the one key kept apart (~0), and answers whether
  // it did. Nothing else may use the map until every thread is done and the
  // caller has told finish_concurrent_inserts how many keys went in.
  bool insert_new_concurrently(uint64_t key, V value) {
    if (key == EMPTY) return false;
    for (size_t i = home(key);; i = next(i)) {
      std::atomic_ref<uint64_t> slot(keys_[i]);
      uint64_t seen = slot.load(std::memory_order_relaxed);
      if (seen == EMPTY && slot.compare_exchange_strong(seen, key, std::memory_order_relaxed)) {
        values_[i] = std::move(value);
        return true;
      }
      if (seen == key) return false;
    }
  }
  void finish_concurrent_inserts(size_t inserted) { size_ += inserted; }

  bool erase(uint64_t key) {
    if (key == EMPTY) {
      bool had = sentinel_value_.has_value();
      sentinel_value_.reset();
      return had;
    }
    if (capacity_ == 0) return false;
    size_t hole = home(key);
    for (;; hole = next(hole)) {
      if (keys_[hole] == key) break;
      if (keys_[hole] == EMPTY) return false;
    }
    // Backward shift: pull later members of the probe run into the hole when
    // their home slot does not lie cyclically within (hole, j].
    for (size_t j = next(hole);; j = next(j)) {
      if (keys_[j] == EMPTY) break;
      size_t h = home(keys_[j]);
      bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (stays) continue;
      keys_[hole] = keys_[j];
      values_[hole] = std::move(values_[j]);
      hole = j;
    }
    keys_[hole] = EMPTY;
    --size_;
    return true;
  }

  // Calls fn(key, value) for every entry, in no defined order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (size_t i = 0; i < capacity_; ++i) {
      if (keys_[i] != EMPTY) fn(keys_[i], values_[i]);
    }
    if (sentinel_value_) fn(EMPTY, *sentinel_value_);
  }

  // Calls fn(value) for every entry's value, which fn may change (a bulk renumbering).
  template <class Fn>
  void update_values(Fn&& fn) {
    update_values(0, capacity_, fn);
  }
  // The same for the entries in slots [begin, end) of the capacity, the key
  // kept apart with the range that ends at the capacity: disjoint ranges may
  // be renumbered on several threads at once.
  template <class Fn>
  void update_values(size_t begin, size_t end, Fn&& fn) {
    for (size_t i = begin; i < end && i < capacity_; ++i) {
      if (keys_[i] != EMPTY) fn(values_[i]);
    }
    if (end >= capacity_ && sentinel_value_) fn(*sentinel_value_);
  }

 private:
  static constexpr uint64_t EMPTY = ~uint64_t{0};

  size_t home(uint64_t key) const {
    uint64_t mixed = (key ^ (key >> 29)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<size_t>((static_cast<unsigned __int128>(mixed) * capacity_) >> 64);
  }
  size_t next(size_t i) const { return i + 1 == capacity_ ? 0 : i + 1; }

  static size_t slots_for(size_t n) { return n + n * 3 / 7 + 8; }  // load <= 0.7

  // New arrays of `slots` slots, not yet marked empty.
  void allocate(size_t slots) {
    capacity_ = slots;
    keys_.reset(new uint64_t[capacity_]);
    values_.reset(new V[capacity_]);
    // A map of millions of slots would otherwise fault in thousands of pages,
    // one by one, on the thread that fills it.
    advise_huge_pages(keys_.get(), capacity_ * sizeof(uint64_t));
    advise_huge_pages(values_.get(), capacity_ * sizeof(V));
  }

  void rehash(size_t new_capacity) {
    std::unique_ptr<uint64_t[]> old_keys = std::move(keys_);
    std::unique_ptr<V[]> old_values = std::move(values_);
    size_t old_capacity = capacity_;
    allocate(new_capacity);
    for (size_t i = 0; i < capacity_; ++i) keys_[i] = EMPTY;
    for (size_t i = 0; i < old_capacity; ++i) {
      if (old_keys[i] == EMPTY) continue;
      size_t j = home(old_keys[i]);
      while (keys_[j] != EMPTY) j = next(j);
      keys_[j] = old_keys[i];
      values_[j] = std::move(old_values[i]);
    }
  }

  std::unique_ptr<uint64_t[]> keys_;
  std::unique_ptr<V[]> values_;
  size_t capacity_ = 0;
  size_t size_ = 0;  // entries in the arrays (the sentinel key is kept apart)
  std::optional<V> sentinel_value_;
};

}  // namespace vorlisk
