// Small text helper of the developer page: appending numbers.
#pragma once

#include <cstdint>
#include <string>

namespace exception_page::detail {

// Appends `value` in decimal.
void append_number(std::string& out, std::int64_t value);

}  // namespace exception_page::detail
