// The outcome of one radix::Tree lookup: the payload of the matched key, if
// any, and the texts its placeholders matched. A result may be kept and shared
// (the route cache does); it shares the payload with the tree instead of
// copying it.
//
//   auto result = tree.find("/get/users/42");
//   if (result.found()) use(result.payload(), *result.params().get("id"));
#pragma once

#include <memory>

#include "base/errors.hpp"
#include "radix/node.hpp"
#include "radix/params.hpp"

namespace radix {

template <typename Payload>
class Result {
 public:
  // True exactly when a key matched.
  bool found() const noexcept { return payload_ != nullptr; }

  // The matched payload; raises errors::NilAssertionError when nothing matched.
  const Payload& payload() const {
    if (!payload_) throw errors::NilAssertionError("Radix::Result(T)#payload cannot be nil");
    return *payload_;
  }

  // The matched payload as a shared pointer; null when nothing matched.
  const std::shared_ptr<const Payload>& shared_payload() const noexcept { return payload_; }

  const Params& params() const noexcept { return params_; }
  Params& params() noexcept { return params_; }

  // Adopts the node's payload when it has one; otherwise does nothing.
  void use(const Node<Payload>& node) noexcept {
    if (node.has_payload()) payload_ = node.shared_payload();
  }

 private:
  std::shared_ptr<const Payload> payload_;
  Params params_;
};

}  // namespace radix
