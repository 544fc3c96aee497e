// What a Client holds, for every file that runs one of its operations: the
// catalog methods, the job flows' glue and the query glue. It carries
// handles only, so that a catalog method's file sees neither asio nor vantrel.
#pragma once

#include <chrono>
#include <memory>

#include "api/catalog.h"
#include "config/config.h"
#include "core/http.h"
#include "core/transport_settings.h"
#include "grpc/channel.h"

namespace korvane::vantrel {
class EndpointSlot;
}

namespace korvane::python {

// Immutable after construction. Methods copy the handles they need for an
// operation.
struct ClientRecord {
  config::ClientConfig config;
  // What every transport of this Client reads: time-out, user agent, roots, proxy.
  transport::Settings transport;
  http::Agent agent;
  grpc::JobServiceClient job_service;
  // Bound on first use and shared by every query and job stream of this
  // Client; each Client has an endpoint slot of its own.
  std::shared_ptr<vantrel::EndpointSlot> vantrel;
  // Made from `config` once; every catalog request starts from it.
  api::RequestFrame catalog_frame{config, transport.user_agent};
};

}  // namespace korvane::python
