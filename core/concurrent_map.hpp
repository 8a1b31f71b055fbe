// A small concurrent hash map: readers share, writers exclude. Values are
// handed out by copy, so no lock is held by the caller.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/sync.hpp"

namespace core {

template <class K, class V, class Hash = std::hash<K>>
class ConcurrentMap {
 public:
  std::optional<V> get(const K& key) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  bool contains(const K& key) const {
    std::shared_lock lock(mutex_);
    return map_.count(key) != 0;
  }
  // Inserts or replaces; returns the previous value.
  std::optional<V> insert(K key, V value) {
    std::unique_lock lock(mutex_);
    if (map_.empty()) map_.reserve(1);  // a map of one entry starts with two buckets, not thirteen
    auto [it, inserted] = map_.try_emplace(std::move(key), std::move(value));
    if (inserted) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }
  std::optional<V> remove(const K& key) {
    std::unique_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    map_.erase(it);
    return old;
  }
  void clear() {
    std::unique_lock lock(mutex_);
    map_.clear();
  }
  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return map_.size();
  }
  std::vector<std::pair<K, V>> snapshot() const {
    std::shared_lock lock(mutex_);
    return {map_.begin(), map_.end()};
  }
  void for_each(const std::function<void(const K&, const V&)>& f) const {
    std::shared_lock lock(mutex_);
    for (const auto& [k, v] : map_) f(k, v);
  }

 private:
  mutable core::sync::SharedMutex mutex_;
  std::unordered_map<K, V, Hash> map_;
};

}  // namespace core
