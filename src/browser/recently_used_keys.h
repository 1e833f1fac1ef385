// Keys in the order of their last use, to pick which of a bounded set of kept things goes first:
// the least recently used among those that count.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace zq {

class RecentlyUsedKeys {
 public:
  // `key` becomes the most recently used (added when new).
  void use(const std::string& key);
  void forget(const std::string& key);
  // Of the keys that `counts` selects, those beyond the `keep` most recently used ones, least
  // recently used first.
  std::vector<std::string> beyond(size_t keep, const std::function<bool(const std::string&)>& counts) const;
  size_t size() const { return order_.size(); }

 private:
  std::vector<std::string> order_;  // least recently used first
};

}  // namespace zq
