// Run ids: UUIDv7 (RFC 9562 5.7) in their 36-character text form, so that
// ids sort by creation time as text and as bytes.
//
//   std::string id = app::runs::make_run_id();  // "019b2a6e-3f1c-7a2b-9c4d-..."
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace app::runs {

// A new id from the system clock and getrandom(2). Ids made by this process
// increase strictly, also within one millisecond and when the clock steps back.
std::string make_run_id();

// The id for `unix_ms` with 74 bits of `random` (the low 12 bits of
// random[0] and the low 62 of random[1]), in text form.
std::string format_uuid_v7(std::uint64_t unix_ms, std::array<std::uint64_t, 2> random);

}  // namespace app::runs
