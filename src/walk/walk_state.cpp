/*
 * Hands folders from one shared queue to the workers of a walk and gathers what they find. A
 * worker takes a folder from next(), queues its subfolders with push_all() and calls finish_one()
 * last, because the count of outstanding folders decides when next() answers nothing. The queue
 * and the results have separate locks, so storing entries does not hold up a pop.
 */
#include "walk/walk_state.h"

#include <thread>

namespace vorlisk {

WalkState::WalkState(std::string root_path, IdleWait idle_wait, WalkPriority walk_priority)
    : idle(idle_wait), priority(walk_priority) {
  queue.push_back(WalkItem{ROOT_FRN, std::move(root_path)});
}

std::optional<WalkItem> WalkState::pop() {
  std::lock_guard lock(queue_lock);
  if (queue.empty()) return std::nullopt;
  WalkItem item = std::move(queue.front());
  queue.pop_front();
  return item;
}

std::optional<WalkItem> WalkState::next() {
  if (idle == IdleWait::yield) {
    for (;;) {
      if (std::optional<WalkItem> item = pop()) return item;
      if (done()) return std::nullopt;
      std::this_thread::yield();
    }
  }
  std::unique_lock lock(queue_lock);
  for (;;) {
    if (!queue.empty()) {
      WalkItem item = std::move(queue.front());
      queue.pop_front();
      return item;
    }
    if (done()) return std::nullopt;
    queue_ready.wait(lock);
  }
}

void WalkState::push_all(std::vector<WalkItem>& folders) {
  if (folders.empty()) return;
  // Counted before queued: with just the parent counted (1), another worker could pop and finish a
  // child first, bring the count to 0 and end the walk early.
  outstanding.fetch_add(folders.size(), std::memory_order_acq_rel);
  {
    std::lock_guard lock(queue_lock);
    for (WalkItem& f : folders) queue.push_back(std::move(f));
  }
  if (idle == IdleWait::block) {
    if (folders.size() == 1) {
      queue_ready.notify_one();
    } else {
      queue_ready.notify_all();
    }
  }
  folders.clear();
}

void WalkState::finish_one() {
  // fetch_sub answers the value before the subtraction, so 1 means that this was the last folder.
  if (outstanding.fetch_sub(1, std::memory_order_acq_rel) != 1 || idle != IdleWait::block) return;
  // Taken and released so that no sleeper sits between its look at
  // `outstanding` and its wait when the last folder is done.
  { std::lock_guard lock(queue_lock); }
  queue_ready.notify_all();
}

size_t WalkState::insert_all(ScanList&& records) {
  std::lock_guard lock(found_lock);
  found.splice(std::move(records));
  return found.size();
}

void WalkState::add_unreadable(const std::vector<Frn>& folders) {
  if (folders.empty()) return;
  std::lock_guard lock(found_lock);
  unreadable.insert(folders.begin(), folders.end());
}

ScanList WalkState::take_found() {
  std::lock_guard lock(found_lock);
  found.mark_unreadable(unreadable);
  return std::move(found);
}

}  // namespace vorlisk
