// A mapping from text keys that keeps its keys in the order of their first
// insertion, as the route table model's mappings must: routes in the order
// they were kept, tables in discovery order, zone groups in creation order.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gatewarden::lib::rtbl_az_affinity {

template <class Value>
class OrderedMap {
  public:
    using Item = std::pair<std::string, Value>;
    using const_iterator = typename std::vector<Item>::const_iterator;

    // Stores `value` under `key`; a key already present keeps its position.
    void set(const std::string& key, Value value) {
        if (auto it = index_.find(key); it != index_.end()) {
            items_[it->second].second = std::move(value);
            return;
        }
        index_.emplace(key, items_.size());
        items_.emplace_back(key, std::move(value));
    }

    bool contains(const std::string& key) const { return index_.count(key) != 0; }

    // The value under `key`, or nullptr when there is none.
    const Value* find(const std::string& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    Value* find(const std::string& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }

    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        out.reserve(items_.size());
        for (const auto& item : items_) {
            out.push_back(item.first);
        }
        return out;
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear() {
        items_.clear();
        index_.clear();
    }

    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

  private:
    std::vector<Item> items_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace gatewarden::lib::rtbl_az_affinity
