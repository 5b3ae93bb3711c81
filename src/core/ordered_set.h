#pragma once
// A set of texts that remembers the order of insertion, for the channels'
// sets of handled message ids: lookups and inserts are O(1) on average and
// trimming drops the oldest ids, so the newest are the ones kept.
//
// Not synchronised: its owner guards it with a lock.
#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace core {

class InsertionOrderedSet {
 public:
  bool contains(std::string_view key) const { return index_.find(key) != index_.end(); }
  // False when the key was already present (its place is kept).
  bool insert(std::string key) {
    if (contains(key)) return false;
    order_.push_back(key);
    index_.emplace(std::move(key), std::prev(order_.end()));
    return true;
  }
  // When more than `limit` keys are held, removes the `count` oldest.
  void trim(std::size_t limit, std::size_t count) {
    if (order_.size() <= limit) return;
    for (std::size_t i = 0; i < count && !order_.empty(); ++i) {
      index_.erase(order_.front());
      order_.pop_front();
    }
  }
  std::size_t size() const { return order_.size(); }
  // Oldest first.
  const std::list<std::string>& in_order() const { return order_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::list<std::string> order_;
  std::unordered_map<std::string, std::list<std::string>::iterator, Hash, std::equal_to<>> index_;
};

}  // namespace core
