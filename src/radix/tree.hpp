// A prefix tree from path-shaped keys to payloads, with placeholders: ":name"
// matches one path segment, "*name" the whole rest of the path. Lookups prefer
// static text over a named parameter over a catch-all at every level and back
// up to the next candidate when a deeper search fails. Keys are registered up
// front; afterwards the tree is only read, and a lookup never throws.
//
//   radix::Tree<Route> tree;
//   tree.add("/get/users/:id", route);
//   auto result = tree.find("/get/users/42");  // found(), params().get("id") -> "42"
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "radix/detail/keys.hpp"
#include "radix/detail/utf8.hpp"
#include "radix/node.hpp"
#include "radix/result.hpp"

namespace radix {

// Two different named parameters would sit at the same position.
ERRORS_DEFINE(SharedKeyError, errors::Error, "Radix::Tree::SharedKeyError");
// The key is already stored with a payload.
ERRORS_DEFINE(DuplicateError, errors::Error, "Radix::Tree::DuplicateError");

template <typename Payload>
class Tree {
 public:
  using SharedKeyError = radix::SharedKeyError;
  using DuplicateError = radix::DuplicateError;
  using NodeType = Node<Payload>;
  using ResultType = Result<Payload>;

  Tree() : root_(std::string(), std::nullopt, true) {}

  // The root node. Mutable access is for callers that extend a stored payload
  // in place; changing keys or children through it bypasses the clash checks.
  // A copied tree shares its payload objects with the original.
  const NodeType& root() const noexcept { return root_; }
  NodeType& root() noexcept { return root_; }

  // Stores payload under path. Raises SharedKeyError or DuplicateError, in
  // which case the tree is left exactly as it was: every clash is found on the
  // way down, before anything is changed.
  void add(std::string_view path, Payload payload) {
    // Own the path: it might view a key that the insertion rewrites.
    const std::string owned(path);
    auto shared = std::make_shared<Payload>(std::move(payload));
    if (root_.placeholder()) {
      NodeType node(owned);
      node.set_shared_payload(std::move(shared));
      root_ = std::move(node);
      return;
    }
    add_at(owned, shared, root_);
  }

  // Looks path up. Never throws for any text; a miss may still leave entries in
  // params() from branches that were explored and abandoned.
  ResultType find(std::string_view path) const {
    ResultType result;
    find_at(path, result, root_, true);
    return result;
  }

  // The tree's shape, one node a line, indented two spaces per level:
  // the key in single quotes, then " *" when the node holds a payload.
  std::string dump() const {
    std::string out;
    dump_at(root_, 0, out);
    return out;
  }

 private:
  static std::string duplicate_message(std::string_view path) {
    return "Duplicate trail found '" + std::string(path) + "'";
  }
  static std::string shared_key_message(std::string_view new_key, std::string_view existing) {
    return "Tried to place key '" + std::string(new_key) + "' at same level as '" +
           std::string(existing) + "'";
  }

  // Inserts below node; path is the remainder of the key that reached node.
  static void add_at(std::string_view path, const std::shared_ptr<Payload>& payload,
                     NodeType& node) {
    const std::string_view key = node.key();
    // A lone invalid byte and a written-out U+FFFD read as the same character
    // with different sizes, so the two positions are kept apart.
    std::size_t pp = 0;
    std::size_t kp = 0;
    while (pp < path.size() && kp < key.size()) {
      const detail::Match m = detail::match_char(path, pp, key, kp);
      if (!m) break;
      pp += m.a;
      kp += m.b;
    }

    if (pp < path.size() && kp == key.size()) {
      // The path goes on below this node.
      const std::string_view rest = path.substr(pp);
      NodeType* chosen = nullptr;
      for (NodeType& child : node.children()) {
        const std::string_view child_key = child.key();
        if (!child_key.empty() && child_key[0] == ':' && rest[0] == ':') {
          if (!detail::same_key(rest, child_key)) {
            throw SharedKeyError(shared_key_message(rest, child_key));
          }
          chosen = &child;
          break;
        }
        if (detail::same_first_char(child_key, rest)) {
          chosen = &child;
          break;
        }
      }
      if (chosen) {
        add_at(rest, payload, *chosen);
      } else {
        NodeType leaf{std::string(rest)};
        leaf.set_shared_payload(payload);
        node.children().push_back(std::move(leaf));
      }
      node.sort();
    } else if (pp == path.size() && kp == key.size()) {
      // The path ends exactly here.
      if (node.has_payload()) throw DuplicateError(duplicate_message(path));
      node.set_shared_payload(payload);
    } else {
      // The path leaves this node's key inside it: split the key at that point.
      // Also taken when nothing at all is shared (only possible at the root):
      // the root then becomes an empty key above both, rather than taking the
      // new key as a child and so storing it under the root's key + the path.
      split(node, kp, path, pp, payload);
    }
  }

  // Splits node's key at byte kp; the path matched up to its byte pp.
  static void split(NodeType& node, std::size_t kp, std::string_view path, std::size_t pp,
                    const std::shared_ptr<Payload>& payload) {
    // Build the new pieces first, so an allocation failure changes nothing.
    NodeType tail{node.key().substr(kp)};
    std::string head(path.substr(0, pp));
    std::vector<NodeType> children;
    children.reserve(2);
    const bool goes_on = pp < path.size();
    if (goes_on) {
      NodeType leaf{std::string(path.substr(pp))};
      leaf.set_shared_payload(payload);
      children.push_back(std::move(leaf));
    }

    tail.set_shared_payload(node.shared_payload());
    tail.children() = std::move(node.children());
    children.insert(children.begin(), std::move(tail));
    node.clear_payload();
    node.set_key(std::move(head));
    node.children() = std::move(children);
    node.sort();
    if (!goes_on) node.set_shared_payload(payload);
  }

  // Looks the remainder path up at node. `first` is set only for the root.
  static void find_at(std::string_view path, ResultType& result, const NodeType& node, bool first) {
    const std::string_view key = node.key();
    // A path that spells a stored key literally matches it, placeholders and all.
    if (first && path == key && node.has_payload()) {
      result.use(node);
      return;
    }

    std::size_t kp = 0;
    std::size_t pp = 0;
    while (kp < key.size() && pp < path.size()) {
      const char kc = key[kp];
      if (kc == '*') {
        result.params().set(key.substr(kp + 1), path.substr(pp));
        result.use(node);
        return;
      }
      if (kc == ':') {
        const std::size_t param_len = segment_end(key, kp) - kp;
        const std::size_t value_len = segment_end(path, pp) - pp;
        result.params().set(key.substr(kp + 1, param_len - 1), path.substr(pp, value_len));
        kp += param_len;
        pp += value_len;
        continue;
      }
      const detail::Match m = detail::match_char(key, kp, path, pp);
      if (!m) break;
      kp += m.a;
      pp += m.b;
    }

    const bool key_left = kp < key.size();
    const bool path_left = pp < path.size();
    if (!key_left && !path_left) {
      result.use(node);
      return;
    }
    if (key_left && path_left) return;  // a mismatch

    if (path_left) {
      // A trailing slash in the request ends the search at this node.
      if (!key.empty() && path.size() - pp == 1 && path[pp] == '/') {
        result.use(node);
        return;
      }
      const std::string_view rest = path.substr(pp);
      for (const NodeType& child : node.children()) {
        if (child.kind() != Kind::Normal || detail::shared_key(rest, child.key())) {
          find_at(rest, result, child, false);
          if (result.found()) return;
        }
      }
      return;
    }

    // The path is used up inside the key: a trailing slash in the stored key...
    if (key.size() - kp == 1 && key[kp] == '/') {
      result.use(node);
      return;
    }
    // ...or a catch-all that matches the empty rest.
    if (key[kp] == '/' && kp + 1 < key.size() && key[kp + 1] == '*') ++kp;
    if (key[kp] == '*') {
      result.params().set(key.substr(kp + 1), std::string_view());
      result.use(node);
    }
  }

  // Byte offset of the next '/' at or after from, or the text's end.
  static std::size_t segment_end(std::string_view text, std::size_t from) noexcept {
    const std::size_t at = text.find('/', from);
    return at == std::string_view::npos ? text.size() : at;
  }

  static void dump_at(const NodeType& node, std::size_t depth, std::string& out) {
    out.append(2 * depth, ' ');
    out += '\'';
    out += node.key();
    out += '\'';
    if (node.has_payload()) out += " *";
    out += '\n';
    for (const NodeType& child : node.children()) dump_at(child, depth + 1, out);
  }

  NodeType root_;
};

}  // namespace radix
