// libpq, loaded the first time a PostgreSQL store needs it rather than linked:
// linked, it and the libraries it pulls in (Kerberos, LDAP, GnuTLS, ...) are
// mapped into every server, about 4 MiB resident, records on or off. The
// declarations still come from libpq-fe.h; only the PostgreSQL store's files
// include this.
//
//   PGconn* conn = pg::libpq().PQconnectdbParams(keywords, values, 1);
#pragma once

#include <libpq-fe.h>

namespace app::runs::pg {

// The functions the store calls, by their libpq names.
struct Libpq {
#define SKIFF_LIBPQ_FUNCTION(name) decltype(&::name) name;
#include "app/runs/detail/libpq_functions.inc"
#undef SKIFF_LIBPQ_FUNCTION
};

// libpq.so.5, loaded on the first call (blocking: call it off the event
// loop). Throws StoreError when it cannot be loaded.
const Libpq& libpq();

}  // namespace app::runs::pg
