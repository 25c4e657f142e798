// One line of text for a caught exception, as logs show it: its message and
// its type name.
//
//   base::describe(std::make_exception_ptr(errors::KeyError("k")));  // "k (KeyError)"
#pragma once

#include <exception>
#include <string>

namespace base {

// The exception `error` holds when it is a std::exception, else null. The
// object lives as long as `error` does (std::rethrow_exception throws the
// object itself, not a copy).
const std::exception* std_exception_in(const std::exception_ptr& error) noexcept;

// "message (Type)"; for anything but a std::exception, the fixed text
// "unknown error".
std::string describe(const std::exception_ptr& error);

// "message (Type)".
std::string describe(const std::exception& e);

}  // namespace base
