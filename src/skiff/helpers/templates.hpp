// The fixed pages: 404 for unknown paths, 500 for errors in production.
#pragma once

#include <string_view>

namespace skiff::templates {

extern const std::string_view NOT_FOUND_PAGE;
extern const std::string_view ERROR_500_PAGE;

}  // namespace skiff::templates
