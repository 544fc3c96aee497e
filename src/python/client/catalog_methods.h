// What other Client methods need of the catalog methods.
#pragma once

#include <string>

#include "api/catalog.h"
#include "python/capi/pyerr.h"
#include "python/client/client_class.h"

namespace korvane::python::catalog {

// The Table object of `table` at `ref`, as Client.get_table returns it.
PyResult<PyObj> fetch_table(const ClientRecord& client, const std::string& ref, const std::string& table,
                            const api::OptText& ns);

}  // namespace korvane::python::catalog
