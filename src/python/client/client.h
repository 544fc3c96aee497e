// The Client class: its record and its type. Its methods are declared by
// area (client/method.h).
#pragma once

#include <Python.h>

#include <chrono>
#include <memory>

#include "api/catalog.h"
#include "config/config.h"
#include "core/http.h"
#include "grpc/channel.h"
#include "python/capi/class_def.h"
#include "python/capi/instance.h"
#include "vantrel/lib.h"

namespace korvane::python {

// What a Client holds; immutable after construction. Methods copy the
// handles they need for an operation.
struct ClientRecord {
  config::ClientConfig config;
  std::chrono::seconds client_timeout{30};
  http::Agent agent;
  grpc::JobServiceClient job_service;
  // Bound on first use and shared by every query and job stream of this
  // Client; each Client has an identity of its own.
  std::shared_ptr<vantrel::SharedEndpoint> vantrel = vantrel::SharedEndpoint::create();
  // Made from `config` once; every catalog request starts from it.
  api::RequestFrame catalog_frame{config};
};

// The job service's channel and the vantrel endpoint are grpc's and the
// runtime's, in a forked child the parent's; the HTTP agent sees to its own
// inherited connections.
void leave_to_forked_child(ClientRecord& record) noexcept;

using ClientInstance = Instance<ClientRecord>;

extern ClassDef client_class;

}  // namespace korvane::python
