/*
 * Turns a caught exception into log text, unwrapping an exception_ptr to its std::exception first.
 */
#include "base/describe.hpp"

#include "base/errors.hpp"

namespace base {

const std::exception* std_exception_in(const std::exception_ptr& error) noexcept {
  // std::rethrow_exception must not be given a null pointer, so an empty `error` is answered here.
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return &e;
  } catch (...) {
  }
  return nullptr;
}

std::string describe(const std::exception_ptr& error) {
  const std::exception* e = std_exception_in(error);
  return e ? describe(*e) : "unknown error";
}

std::string describe(const std::exception& e) {
  return std::string(e.what()) + " (" + errors::type_name_of(e) + ")";
}

}  // namespace base
