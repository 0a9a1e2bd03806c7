// A mapping from text keys that keeps its keys in the order of their first
// insertion, as the route table model's mappings must: routes in the order
// they were kept, tables in discovery order, zone groups in creation order.
#pragma once

#include <cstddef>
#include <memory>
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

    OrderedMap() = default;
    OrderedMap(const OrderedMap& other)
        : items_(other.items_),
          index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}
    OrderedMap& operator=(const OrderedMap& other) {
        if (this != &other) {
            *this = OrderedMap(other);
        }
        return *this;
    }
    OrderedMap(OrderedMap&&) noexcept = default;
    OrderedMap& operator=(OrderedMap&&) noexcept = default;
    ~OrderedMap() = default;

    // Stores `value` under `key`; a key already present keeps its position.
    void set(const std::string& key, Value value) {
        if (Value* found = find(key)) {
            *found = std::move(value);
            return;
        }
        items_.emplace_back(key, std::move(value));
        if (index_) {
            index_->emplace(key, items_.size() - 1);
        } else if (items_.size() >= kIndexedFrom) {
            index_ = std::make_unique<Index>();
            for (std::size_t i = 0; i < items_.size(); ++i) {
                index_->emplace(items_[i].first, i);
            }
        }
    }

    // Room for `count` items: a table's routes are known before they are
    // kept, and a vector grown by doubling holds up to twice their room.
    void reserve(std::size_t count) { items_.reserve(count); }

    bool contains(const std::string& key) const { return find(key) != nullptr; }

    // The value under `key`, or nullptr when there is none.
    const Value* find(const std::string& key) const {
        const std::size_t at = position(key);
        return at == items_.size() ? nullptr : &items_[at].second;
    }
    Value* find(const std::string& key) {
        const std::size_t at = position(key);
        return at == items_.size() ? nullptr : &items_[at].second;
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
        index_.reset();
    }

    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

  private:
    using Index = std::unordered_map<std::string, std::size_t>;

    // A table's few routes are looked up by a scan: a hashed index per table
    // would cost a large VPC more memory than its routes' keys. The index is
    // built once a map grows to this size (a VPC's tables, its zone groups).
    static constexpr std::size_t kIndexedFrom = 32;

    // The position of `key`, or size() when it is absent.
    std::size_t position(const std::string& key) const {
        if (index_) {
            auto it = index_->find(key);
            return it == index_->end() ? items_.size() : it->second;
        }
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (items_[i].first == key) {
                return i;
            }
        }
        return items_.size();
    }

    std::vector<Item> items_;
    // Key → position, only once the map has kIndexedFrom keys: most maps
    // (a table's routes) never need one, nor its room.
    std::unique_ptr<Index> index_;
};

}  // namespace gatewarden::lib::rtbl_az_affinity
