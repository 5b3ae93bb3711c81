#pragma once
// The set of message ids a channel has handled, so that a message the
// platform delivers again is answered once.
//
// first_time() is the one check: it records the id and answers true only
// for its first arrival, in one step under the write lock, so of two
// threads handed the same id exactly one hears true. Past kSeenIdsLimit ids
// the oldest kSeenIdsDropped go, keeping the newest.
//
// Lives as long as the channel's manager; any thread may call it.
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/ordered_set.h"

namespace core {

inline constexpr std::size_t kSeenIdsLimit = 10'000;
inline constexpr std::size_t kSeenIdsDropped = 5'000;

class SeenIds {
 public:
  bool first_time(std::string_view id) {
    std::unique_lock lock(mutex_);
    if (!ids_.insert(std::string(id))) return false;
    ids_.trim(kSeenIdsLimit, kSeenIdsDropped);
    return true;
  }
  bool contains(std::string_view id) const {
    std::shared_lock lock(mutex_);
    return ids_.contains(id);
  }
  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return ids_.size();
  }
  // Oldest first.
  std::vector<std::string> in_order() const {
    std::shared_lock lock(mutex_);
    return ids_.in_order();
  }

 private:
  mutable std::shared_mutex mutex_;
  InsertionOrderedSet ids_;
};

}  // namespace core
