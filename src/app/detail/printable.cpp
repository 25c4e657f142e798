/*
 * Hands the text to base::escape with the kPrintable escapes.
 */
#include "app/detail/printable.hpp"

#include "base/escape.hpp"

namespace app::detail {

std::string printable(std::string_view text) {
  return base::escape(text, base::Escapes::kPrintable);
}

}  // namespace app::detail
