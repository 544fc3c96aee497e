// The Client class: its record and its type. Its methods are declared by
// area (client/method.h).
#pragma once

#include <Python.h>

#include "python/capi/class_def.h"
#include "python/capi/instance.h"
#include "python/classes/client_record.h"

namespace korvane::python {

// The job service's channel and the vantrel endpoint are grpc's and the
// runtime's, in a forked child the parent's; the HTTP agent sees to its own
// inherited connections.
void leave_to_forked_child(ClientRecord& record) noexcept;

using ClientInstance = Instance<ClientRecord>;

extern ClassDef client_class;

}  // namespace korvane::python
