/*
 * Keeps the keys in one vector in order of last use; use() forgets a key before appending it, so
 * no key appears twice.
 */
#include "browser/recently_used_keys.h"

#include <algorithm>
#include <iterator>

namespace zq {

void RecentlyUsedKeys::use(const std::string& key) {
  forget(key);
  order_.push_back(key);
}

void RecentlyUsedKeys::forget(const std::string& key) { std::erase(order_, key); }

std::vector<std::string> RecentlyUsedKeys::beyond(size_t keep,
                                                  const std::function<bool(const std::string&)>& counts) const {
  std::vector<std::string> counted;
  std::copy_if(order_.begin(), order_.end(), std::back_inserter(counted), counts);
  // Also keeps the unsigned subtraction below from wrapping. Of a, b, c with `keep` 1, a and b are
  // returned.
  if (counted.size() <= keep) return {};
  counted.resize(counted.size() - keep);
  return counted;
}

}  // namespace zq
