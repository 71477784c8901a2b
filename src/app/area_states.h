// The state that each area's commands keep for one application: the query's
// result set, the views' caches, the content jobs' cancel flags. An area
// declares its kind of state (a default-constructible type, in the area's own
// headers) and its commands take it from here; the application makes one of
// each kind on first use and owns it for its life, so two applications (tests
// make many) never share one.
//
// A kind that has `void locations_changed()` is told whenever the indexed
// locations change (one registered, replaced, re-marked, forgotten, or files
// of one sent to the trash): what it derived from the old indexes goes then.
// The registry calls that under the volumes lock, so a kind's own lock comes
// after the volumes lock; this holder's lock is held only to find or make a
// state, never while a state is told.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorlisk {

class AreaStates {
 public:
  // The application's state of kind `T`, made when first asked for.
  template <class T>
  T& get() {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[std::type_index(typeid(T))];
    if (!slot.state) {
      auto made = std::make_shared<T>();
      if constexpr (requires(T& t) { t.locations_changed(); }) {
        slot.changed = [state = made.get()] { state->locations_changed(); };
      }
      slot.state = std::move(made);
    }
    return *static_cast<T*>(slot.state.get());
  }

  // Tells every state made so far that the indexed locations changed.
  void locations_changed() {
    std::vector<std::function<void()>> told;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [kind, slot] : slots_) {
        if (slot.changed) told.push_back(slot.changed);
      }
    }
    for (const auto& tell : told) tell();
  }

 private:
  struct Slot {
    std::shared_ptr<void> state;
    std::function<void()> changed;
  };
  std::mutex mutex_;
  std::unordered_map<std::type_index, Slot> slots_;
};

}  // namespace vorlisk
