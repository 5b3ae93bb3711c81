#pragma once
// A set of texts that remembers the order of insertion, for the channels'
// sets of handled message ids: lookups and inserts are O(1) on average and
// trimming drops the oldest ids, so the newest are the ones kept.
//
// Each text is held once, in the hash set; the order is a queue of
// pointers to the set's elements, which stay where they are until erased.
//
// Not synchronised: its owner guards it with a lock.
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace core {

class InsertionOrderedSet {
 public:
  bool contains(std::string_view key) const { return index_.find(key) != index_.end(); }
  // False when the key was already present (its place is kept).
  bool insert(std::string key) {
    auto [it, added] = index_.insert(std::move(key));
    if (added) order_.push_back(&*it);
    return added;
  }
  // When more than `limit` keys are held, removes the `count` oldest.
  void trim(std::size_t limit, std::size_t count) {
    if (order_.size() <= limit) return;
    for (std::size_t i = 0; i < count && !order_.empty(); ++i) {
      index_.erase(index_.find(*order_.front()));
      order_.pop_front();
    }
  }
  std::size_t size() const { return order_.size(); }
  // Oldest first.
  std::vector<std::string> in_order() const {
    std::vector<std::string> out;
    out.reserve(order_.size());
    for (const std::string* key : order_) out.push_back(*key);
    return out;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> index_;
  std::deque<const std::string*> order_;
};

}  // namespace core
