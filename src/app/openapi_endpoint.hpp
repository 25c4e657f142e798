// GET /openapi.json: the service's OpenAPI 3.1 description, kept in
// src/app/openapi/openapi.json and built into the program. Served where the
// service has routes beyond POST /:strategy to describe (run records, console).
//
//   if (settings.runs_db || settings.console) app::add_openapi_route();
#pragma once

#include <string_view>

namespace app {

// The document's text, as the repository holds it (trimmed).
extern const std::string_view kOpenApiDocument;

// Registers GET (and so HEAD) /openapi.json.
void add_openapi_route();

}  // namespace app
