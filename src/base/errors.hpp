// The one exception base of the system and the named error kinds that logs and
// error pages show. Every failure is an exception whose class carries its type name.
//
//   throw errors::KeyError("Missing hash key: \"strategy\"");
//   errors::type_name_of(e);  // "KeyError"
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace errors {

// Base of every exception the system raises itself.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  virtual std::string_view type_name() const noexcept { return "Exception"; }
};

// Declares an error kind deriving from `Base` that reports `Name` as its type.
#define ERRORS_DEFINE(Class, Base, Name)                                       \
  class Class : public Base {                                                  \
    using base_type_ = Base;                                                   \
                                                                               \
   public:                                                                     \
    using base_type_::base_type_;                                              \
    std::string_view type_name() const noexcept override { return Name; }     \
  }

ERRORS_DEFINE(RuntimeError, Error, "RuntimeError");
ERRORS_DEFINE(KeyError, Error, "KeyError");
ERRORS_DEFINE(IndexError, Error, "IndexError");
ERRORS_DEFINE(ArgumentError, Error, "ArgumentError");
ERRORS_DEFINE(NilAssertionError, Error, "NilAssertionError");
ERRORS_DEFINE(IOError, Error, "IO::Error");
ERRORS_DEFINE(FileError, Error, "File::Error");
ERRORS_DEFINE(FileNotFoundError, FileError, "File::NotFoundError");
ERRORS_DEFINE(FileAccessDeniedError, FileError, "File::AccessDeniedError");
ERRORS_DEFINE(JsonError, Error, "JSON::Error");
ERRORS_DEFINE(JsonParseException, JsonError, "JSON::ParseException");

// The type name shown for any exception: ours report their own, others their
// demangled C++ type (std::out_of_range, ...).
std::string type_name_of(const std::exception& e);

// Quotes a text the way error messages show keys: double quotes, with
// backslash escapes for quotes, backslashes and unprintable bytes.
std::string inspect(std::string_view text);

}  // namespace errors
