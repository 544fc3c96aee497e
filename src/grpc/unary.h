// The unary call frame of the job service: one request, one response, within
// the call's deadline. Every job-service call of grpc/service_calls.h goes through it.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"
#include "grpc/channel.h"
#include "grpc/status.h"
#include "grpc/protobuf.h"

namespace korvane::grpc {

struct RawResponse {
  std::string body;   // the response message, without its frame
  Metadata metadata;  // the head's entries followed by the trailers'
};

// One unary call of `method` ("GetJobs", ...). `deadline` travels as the
// request's "grpc-timeout". It suspends the coroutine either way: inside
// runtime::run_blocking the calling thread polls the call's own queue while
// nothing else of the task is ready, on the runtime the answer comes through
// grpc's callback threads.
asio::awaitable<Result<RawResponse, GrpcStatus>> unary_call(JobServiceClient client, std::string method,
                                                            std::string request,
                                                            std::optional<std::chrono::seconds> deadline);

// The typed frame: encodes the request, decodes the response message.
template <Record Response, Record Request>
asio::awaitable<Result<Response, GrpcStatus>> unary(JobServiceClient client, std::string method, Request request,
                                                    std::optional<std::chrono::seconds> deadline) {
  auto raw = co_await unary_call(std::move(client), std::move(method), encode(request), deadline);
  if (!raw.ok()) co_return err(std::move(raw).error());
  Response response;
  auto decoded = decode(raw->body, response);
  if (!decoded.ok()) co_return err(GrpcStatus{Code::Internal, decoded.error().text(), std::move(raw->metadata), {}});
  co_return response;
}

}  // namespace korvane::grpc
