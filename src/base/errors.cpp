/*
 * Names exceptions and quotes text for error messages.
 */
#include "base/errors.hpp"

#include <typeinfo>

#include "base/demangle.hpp"
#include "base/escape.hpp"

namespace errors {

std::string type_name_of(const std::exception& e) {
  if (auto* ours = dynamic_cast<const Error*>(&e)) return std::string(ours->type_name());
  // std::exception is polymorphic, so typeid gives the type of the object thrown, not of the
  // reference.
  return base::demangle_type(typeid(e).name());
}

std::string inspect(std::string_view text) {
  std::string out = "\"";
  base::append_escaped(out, text, base::Escapes::kInspect);
  out += '"';
  return out;
}

}  // namespace errors
