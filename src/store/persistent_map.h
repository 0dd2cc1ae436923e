// An ordered map whose copies share what they have in common: a copy costs a pointer, and a change
// makes new nodes only on the way to the key it changes, leaving every other copy as it was. The
// store hands its answers and listening log to the writer thread this way, so a save costs the main
// thread the same however many are stored.
//
// A treap whose priorities come from the keys: a set of keys always makes the same tree, whatever
// order the keys came in, shaped like a random search tree (a key lies about 2 ln n deep). Nodes
// never change once shared, so copies may be read on any thread; one copy is changed by one thread
// at a time.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorvel::store {

template <class Key, class Value>
class PersistentMap {
  struct Node;
  using NodeRef = std::shared_ptr<const Node>;

 public:
  using value_type = std::pair<const Key, Value>;

  // In key order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PersistentMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return path_.back()->entry; }
    pointer operator->() const { return &path_.back()->entry; }
    const_iterator& operator++() {
      const Node* done = path_.back();
      path_.pop_back();
      descendLeft(done->right.get());
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const {
      return path_.empty() ? other.path_.empty() : !other.path_.empty() && path_.back() == other.path_.back();
    }

   private:
    friend class PersistentMap;
    explicit const_iterator(const Node* root) { descendLeft(root); }
    void descendLeft(const Node* node) {
      for (; node; node = node->left.get()) path_.push_back(node);
    }
    std::vector<const Node*> path_;  // the nodes still to visit on the way down; the current one last
  };
  using iterator = const_iterator;

  PersistentMap() = default;

  // From entries in strictly increasing key order, in linear time.
  template <class Entries>
  static PersistentMap fromSorted(const Entries& entries) {
    PersistentMap map;
    std::vector<std::shared_ptr<Node>> rightSpine;  // not shared yet, so still free to link
    for (const auto& [key, value] : entries) {
      auto node = std::make_shared<Node>(Node{{key, value}, priorityOf(key), nullptr, nullptr});
      assert(rightSpine.empty() || std::less<Key>()(rightSpine.back()->entry.first, key));
      std::shared_ptr<Node> below;
      while (!rightSpine.empty() && above(*node, *rightSpine.back())) {
        below = std::move(rightSpine.back());
        rightSpine.pop_back();
      }
      node->left = std::move(below);
      if (!rightSpine.empty()) rightSpine.back()->right = node;
      rightSpine.push_back(std::move(node));
      ++map.size_;
    }
    if (!rightSpine.empty()) map.root_ = std::move(rightSpine.front());
    return map;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return const_iterator(root_.get()); }
  const_iterator end() const { return const_iterator(); }

  // The value of the key, or nullptr.
  const Value* get(const Key& key) const {
    const Node* node = root_.get();
    while (node) {
      if (less(key, node->entry.first)) node = node->left.get();
      else if (less(node->entry.first, key)) node = node->right.get();
      else return &node->entry.second;
    }
    return nullptr;
  }
  std::size_t count(const Key& key) const { return get(key) ? 1 : 0; }
  const Value& at(const Key& key) const {
    if (const Value* value = get(key)) return *value;
    throw std::out_of_range("no such key");
  }
  // The entry with the largest key; the map must not be empty.
  const value_type& back() const {
    assert(root_);
    const Node* node = root_.get();
    while (node->right) node = node->right.get();
    return node->entry;
  }

  void set(const Key& key, Value value) {
    bool added = false;
    root_ = insert(root_, key, priorityOf(key), std::move(value), added);
    if (added) ++size_;
  }
  // Whether the key was there.
  bool erase(const Key& key) {
    bool removed = false;
    NodeRef changed = remove(root_, key, removed);
    if (!removed) return false;
    root_ = std::move(changed);
    --size_;
    return true;
  }

  friend bool operator==(const PersistentMap& a, const PersistentMap& b) {
    return a.root_ == b.root_ || (a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()));
  }
  friend bool operator==(const PersistentMap& a, const std::map<Key, Value>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  struct Node {
    value_type entry;
    std::uint64_t priority;
    NodeRef left, right;
  };

  static bool less(const Key& a, const Key& b) { return std::less<Key>()(a, b); }

  static std::uint64_t priorityOf(const Key& key) {
    // splitmix64's finisher: even a run of whole-number keys gets scattered priorities.
    std::uint64_t x = std::hash<Key>()(key);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }

  // Whether a key of that priority belongs above the node: the higher priority, ties broken by key.
  static bool above(std::uint64_t priority, const Key& key, const Node& node) {
    return priority > node.priority || (priority == node.priority && less(key, node.entry.first));
  }
  static bool above(const Node& a, const Node& b) { return above(a.priority, a.entry.first, b); }

  static NodeRef with(const Node& node, NodeRef left, NodeRef right) {
    return std::make_shared<const Node>(Node{node.entry, node.priority, std::move(left), std::move(right)});
  }

  static NodeRef insert(const NodeRef& tree, const Key& key, std::uint64_t priority, Value&& value, bool& added) {
    if (tree && !less(key, tree->entry.first) && !less(tree->entry.first, key)) {
      return std::make_shared<const Node>(Node{{tree->entry.first, std::move(value)}, tree->priority, tree->left, tree->right});
    }
    if (!tree || above(priority, key, *tree)) {
      // The key is nowhere below: it would have to sit above this node.
      added = true;
      auto [left, right] = split(tree, key);
      return std::make_shared<const Node>(Node{{key, std::move(value)}, priority, std::move(left), std::move(right)});
    }
    if (less(key, tree->entry.first)) return with(*tree, insert(tree->left, key, priority, std::move(value), added), tree->right);
    return with(*tree, tree->left, insert(tree->right, key, priority, std::move(value), added));
  }

  // The keys below and above one that the tree does not hold.
  static std::pair<NodeRef, NodeRef> split(const NodeRef& tree, const Key& key) {
    if (!tree) return {};
    if (less(tree->entry.first, key)) {
      auto [left, right] = split(tree->right, key);
      return {with(*tree, tree->left, std::move(left)), std::move(right)};
    }
    auto [left, right] = split(tree->left, key);
    return {std::move(left), with(*tree, std::move(right), tree->right)};
  }

  static NodeRef remove(const NodeRef& tree, const Key& key, bool& removed) {
    if (!tree) return tree;
    if (less(key, tree->entry.first)) {
      NodeRef left = remove(tree->left, key, removed);
      return removed ? with(*tree, std::move(left), tree->right) : tree;
    }
    if (less(tree->entry.first, key)) {
      NodeRef right = remove(tree->right, key, removed);
      return removed ? with(*tree, tree->left, std::move(right)) : tree;
    }
    removed = true;
    return merge(tree->left, tree->right);
  }

  // Every key of low is below every key of high.
  static NodeRef merge(const NodeRef& low, const NodeRef& high) {
    if (!low) return high;
    if (!high) return low;
    if (above(*low, *high)) return with(*low, low->left, merge(low->right, high));
    return with(*high, merge(low, high->left), high->right);
  }

  NodeRef root_;
  std::size_t size_ = 0;
};

}  // namespace quorvel::store
