// The Client class: its record, its type and the prologue of its methods.
#pragma once

#include <Python.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "config/config.h"
#include "core/http.h"
#include "grpc/channel.h"
#include "python/args.h"
#include "python/classes.h"
#include "python/instance.h"

namespace korvane::python {

// The peer-transfer endpoint of a client, bound on first use by the query
// path; empty at construction.
struct VantrelEndpointSlot {};

// What a Client holds; immutable after construction. Methods copy the
// handles they need for an operation.
struct ClientRecord {
  config::ClientConfig config;
  std::chrono::seconds client_timeout{30};
  http::Agent agent;
  grpc::JobServiceClient job_service;
  std::shared_ptr<VantrelEndpointSlot> vantrel_endpoint;
};

using ClientInstance = Instance<ClientRecord>;

extern ClassDef client_class;

// How one parameter of a Client method is converted.
enum class ArgKind : std::uint8_t {
  Text, RefOrStr, BranchOrStr, TagOrStr, TableOrStr, NamespaceOrStr, StrOrDatetime, AwareDatetime,
  U64, U32, I64, Bool, StrMap, StrList, Path, JobId, JobIds, JobKinds, JobStates, PlanOrStr, RunParameters,
};

struct ArgConversion {
  ArgKind kind;
  bool none_is_absent;  // false for required parameters and those with a non-None default
};

struct ClientMethod {
  ParamSpec params;
  std::span<const ArgConversion> conversions;  // one per parameter, in declaration order
};

// Parses, checks the receiver, borrows it and converts every given argument;
// the converted values are checked and dropped. Used by the methods whose
// operation is not built yet.
PyResult<PyObj> unbuilt_method(const ClientMethod& method, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);

}  // namespace korvane::python
