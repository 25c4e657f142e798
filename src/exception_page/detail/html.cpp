/*
 * Formats integers on the stack; the longest std::int64_t, 20 characters, fits the 24-byte buffer.
 */
#include "exception_page/detail/html.hpp"

#include <charconv>

namespace exception_page::detail {

void append_number(std::string& out, std::int64_t value) {
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

}  // namespace exception_page::detail
