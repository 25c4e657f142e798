// One node of a radix::Tree: the piece of key it adds to its parent's, the
// payload stored for the key that ends here (if any) and its children, kept
// sorted so that lookups try static text before named parameters before
// catch-alls. The kind and priority are derived from the key by set_key().
//
//   radix::Node<int> node("users/:id");  // kind() == Kind::Named, priority() == 6
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace radix {

// What the first placeholder of a key is; the order is the lookup preference.
enum class Kind : std::uint8_t { Normal = 0, Named = 1, Glob = 2 };

template <typename Payload>
class Node {
 public:
  using Kind = radix::Kind;

  explicit Node(std::string key, std::optional<Payload> payload = std::nullopt,
                bool placeholder = false)
      : key_(std::move(key)), placeholder_(placeholder) {
    if (payload) payload_ = std::make_shared<Payload>(std::move(*payload));
    compute_priority();
  }

  const std::string& key() const noexcept { return key_; }

  // Replaces the key and derives kind and priority from the new one.
  void set_key(std::string key) noexcept {
    key_ = std::move(key);
    kind_ = Kind::Normal;
    compute_priority();
  }

  Kind kind() const noexcept { return kind_; }

  // Byte offset of the first ':' or '*' in the key, or the key's byte length.
  std::int32_t priority() const noexcept { return priority_; }

  // True only for the empty root of a tree that has never had a key added.
  bool placeholder() const noexcept { return placeholder_; }

  bool has_payload() const noexcept { return payload_ != nullptr; }
  const Payload* payload() const noexcept { return payload_.get(); }
  Payload* payload() noexcept { return payload_.get(); }
  void set_payload(Payload payload) { payload_ = std::make_shared<Payload>(std::move(payload)); }
  void clear_payload() noexcept { payload_.reset(); }

  // The payload is held by shared pointer so that a lookup result can keep it
  // without copying it and stays valid whatever later happens to the tree.
  const std::shared_ptr<Payload>& shared_payload() const noexcept { return payload_; }
  void set_shared_payload(std::shared_ptr<Payload> payload) noexcept {
    payload_ = std::move(payload);
  }

  const std::vector<Node>& children() const noexcept { return children_; }
  std::vector<Node>& children() noexcept { return children_; }

  // Puts the children in lookup order; stable, so equal nodes keep their
  // insertion order. Does not descend.
  void sort() { std::stable_sort(children_.begin(), children_.end()); }

  // Sibling order: smaller kind first; within a kind, larger priority first.
  friend std::weak_ordering operator<=>(const Node& a, const Node& b) noexcept {
    if (a.kind_ != b.kind_) {
      return static_cast<int>(a.kind_) < static_cast<int>(b.kind_) ? std::weak_ordering::less
                                                                   : std::weak_ordering::greater;
    }
    return b.priority_ <=> a.priority_;
  }

 private:
  // ':' and '*' are single bytes that never occur inside a multi-byte UTF-8
  // sequence, so a byte search gives the same answer as reading characters.
  void compute_priority() noexcept {
    const std::size_t at = key_.find_first_of(":*");
    std::size_t stop = key_.size();
    if (at != std::string::npos) {
      kind_ = key_[at] == ':' ? Kind::Named : Kind::Glob;
      stop = at;
    }
    constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    priority_ = static_cast<std::int32_t>(std::min(stop, kMax));
  }

  std::string key_;
  std::vector<Node> children_;
  std::shared_ptr<Payload> payload_;
  std::int32_t priority_ = 0;
  Kind kind_ = Kind::Normal;
  bool placeholder_ = false;
};

}  // namespace radix
