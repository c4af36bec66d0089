// DomainTrie stores domain patterns with one value each and finds the pattern that matches a name
// best. Patterns are kept label by label from the right, so one walk from the root follows a name
// from its top-level label down.
//
// Pattern language: "b.c" matches that name; "*" as a whole label matches exactly one label
// ("*.b.c", "x.*.c"); "+.b.c" matches b.c and every name below it; ".b.c" matches every name below
// b.c but not b.c itself. Letters are compared without regard to case.
//
// A trie is filled by one task and read-only afterwards; reads need no lock. Nodes live in one
// pool owned by the trie, so neither a deep trie nor its destruction recurses.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "component/trie/domain_set.h"
#include "component/trie/text.h"

namespace orvane::component::trie {

// The value type of a trie that is only a set of patterns.
struct Empty {
  friend bool operator==(Empty, Empty) { return true; }
};

// The labels of a domain or pattern, leftmost first, or nothing when it is not valid.
std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain);

const Error& ErrInvalidDomain();

template <class T>
class DomainTrie;

template <class T>
class Node {
 public:
  const T& Data() const { return data_; }

 private:
  friend class DomainTrie<T>;

  Node* GetChild(std::string_view label) const {
    if (child_map_) {
      auto it = child_map_->find(std::string(label));
      return it == child_map_->end() ? nullptr : it->second;
    }
    if (child_node_ && child_str_ == label) return child_node_;
    return nullptr;
  }
  bool HasChildren() const {
    return child_node_ != nullptr || (child_map_ && !child_map_->empty());
  }

  template <class F>
  void ForEachChild(F&& f) const {
    if (child_map_) {
      for (const auto& [label, child] : *child_map_) f(label, child);
    } else if (child_node_) {
      f(child_str_, child_node_);
    }
  }

  // Either one child in child_str_/child_node_, or a map of them.
  std::string child_str_;
  Node* child_node_ = nullptr;
  std::unique_ptr<std::unordered_map<std::string, Node*>> child_map_;
  bool inited_ = false;
  T data_{};
};

template <class T>
class DomainTrie {
 public:
  DomainTrie() { root_ = NewNode(); }
  DomainTrie(const DomainTrie&) = delete;
  DomainTrie& operator=(const DomainTrie&) = delete;

  // Stores the value for the pattern; storing a pattern again replaces its value. An invalid
  // pattern fails with "invalid domain" and leaves the trie unchanged.
  Status Insert(std::string_view domain, T data) {
    auto labels = ValidAndSplitDomain(domain);
    if (!labels) return Fail(ErrInvalidDomain());
    if ((*labels)[0] == "+") {
      std::vector<std::string> bare(labels->begin() + 1, labels->end());
      InsertLabels(bare, data);
      bare.insert(bare.begin(), std::string());
      InsertLabels(bare, std::move(data));
    } else {
      InsertLabels(*labels, std::move(data));
    }
    return Ok();
  }

  // The node of the pattern that matches the name best: an exact label before "*", and "*" before
  // the "+"/"." wildcard, at every level. Null when nothing matches.
  const Node<T>* Search(std::string_view domain) const {
    auto labels = ValidAndSplitDomain(domain);
    if (!labels || (*labels)[0].empty()) return nullptr;
    const Node<T>* n = SearchLabels(*labels);
    if (n == nullptr || !n->inited_) return nullptr;
    return n;
  }

  // Visits every stored pattern with its value until the visitor returns false. A pattern stored
  // for "all names below" is reported with "+" in front.
  void Foreach(const std::function<bool(const std::string&, const T&)>& visit) const {
    struct Frame {
      const Node<T>* node;
      size_t depth;  // number of labels on the path
    };
    std::vector<std::string> path;
    std::vector<Frame> stack{{root_, 0}};
    std::vector<std::string> frame_label{std::string()};
    while (!stack.empty()) {
      Frame f = stack.back();
      stack.pop_back();
      std::string label = std::move(frame_label.back());
      frame_label.pop_back();
      path.resize(f.depth == 0 ? 0 : f.depth - 1);
      if (f.depth > 0) path.push_back(std::move(label));
      if (f.node->inited_) {
        std::string text;
        for (size_t i = path.size(); i-- > 0;) {
          text += path[i];
          if (i) text.push_back('.');
        }
        if (!text.empty() && text[0] == '.') text.insert(text.begin(), '+');
        if (!visit(text, f.node->data_)) return;
      }
      f.node->ForEachChild([&](const std::string& l, const Node<T>* c) {
        stack.push_back({c, f.depth + 1});
        frame_label.push_back(l);
      });
    }
  }

  bool IsEmpty() const { return root_ == nullptr || !root_->HasChildren(); }

  // Compacts the trie: maps of one child become the single-child form, empty maps are dropped and
  // larger ones are rebuilt at their size. Call once after the last Insert.
  void Optimize() {
    std::vector<Node<T>*> stack{root_};
    while (!stack.empty()) {
      Node<T>* n = stack.back();
      stack.pop_back();
      if (n->child_map_) {
        if (n->child_map_->empty()) {
          n->child_map_.reset();
        } else if (n->child_map_->size() == 1) {
          auto it = n->child_map_->begin();
          n->child_str_ = it->first;
          n->child_node_ = it->second;
          n->child_map_.reset();
        } else {
          auto fresh = std::make_unique<std::unordered_map<std::string, Node<T>*>>(
              n->child_map_->begin(), n->child_map_->end(), n->child_map_->size());
          n->child_map_ = std::move(fresh);
        }
      } else if (n->child_node_) {
        n->child_str_.shrink_to_fit();
      }
      n->ForEachChild([&](const std::string&, Node<T>* c) { stack.push_back(c); });
    }
  }

  // The compact read-only form of the patterns; null for a trie without patterns.
  std::shared_ptr<DomainSet> NewDomainSet() const {
    std::vector<std::string> keys;
    Foreach([&](const std::string& pattern, const T&) {
      keys.push_back(ReverseCodePoints(pattern));
      return true;
    });
    if (keys.empty()) return nullptr;
    return DomainSet::FromKeys(std::move(keys));
  }

 private:
  Node<T>* NewNode() { return &pool_.emplace_back(); }

  Node<T>* GetOrNewChild(Node<T>* n, const std::string& label) {
    if (Node<T>* c = n->GetChild(label)) return c;
    Node<T>* c = NewNode();
    if (!n->child_map_ && !n->child_node_) {
      n->child_str_ = label;
      n->child_node_ = c;
    } else {
      if (!n->child_map_) {
        n->child_map_ = std::make_unique<std::unordered_map<std::string, Node<T>*>>();
        n->child_map_->emplace(std::move(n->child_str_), n->child_node_);
        n->child_str_.clear();
        n->child_node_ = nullptr;
      }
      n->child_map_->emplace(label, c);
    }
    return c;
  }

  void InsertLabels(const std::vector<std::string>& labels, T data) {
    Node<T>* n = root_;
    for (size_t i = labels.size(); i-- > 0;) n = GetOrNewChild(n, labels[i]);
    n->data_ = std::move(data);
    n->inited_ = true;
  }

  // The recursive walk, with an explicit stack: at each level try the exact label, then "*",
  // then answer the child with the empty label (which covers every remaining label).
  const Node<T>* SearchLabels(const std::vector<std::string>& labels) const {
    struct Frame {
      const Node<T>* node;
      size_t left;  // labels not yet consumed: labels[0..left)
      int stage;    // 0: try exact, 1: try "*", 2: fall back to the empty label
    };
    std::vector<Frame> stack{{root_, labels.size(), 0}};
    const Node<T>* result = nullptr;  // result of the frame that just returned
    bool returned = false;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (returned) {
        returned = false;
        if (result != nullptr && result->inited_) {
          stack.pop_back();
          returned = true;
          continue;  // propagate the same result upwards
        }
      }
      if (f.left == 0) {
        result = f.node;
        stack.pop_back();
        returned = true;
        continue;
      }
      const std::string& last = labels[f.left - 1];
      if (f.stage == 0) {
        f.stage = 1;
        if (const Node<T>* c = f.node->GetChild(last)) {
          stack.push_back({c, f.left - 1, 0});
          continue;
        }
      }
      if (f.stage == 1) {
        f.stage = 2;
        if (const Node<T>* c = f.node->GetChild("*")) {
          stack.push_back({c, f.left - 1, 0});
          continue;
        }
      }
      result = f.node->GetChild("");
      stack.pop_back();
      returned = true;
    }
    return result;
  }

  std::deque<Node<T>> pool_;
  Node<T>* root_ = nullptr;
};

}  // namespace orvane::component::trie
