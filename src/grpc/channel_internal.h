// What the unary and the streaming call frames share.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/string_ref.h>

#include <map>
#include <memory>
#include <string>

#include "grpc/status.h"

namespace grpc {
class Channel;
}

namespace korvane::grpc::channel_detail {

Metadata collect(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& md, Metadata out = {});

// The message's bytes in one piece.
std::string message_bytes(const ::grpc::ByteBuffer& buffer);

// A failed call as the client reports it: grpc core's refusal of an
// oversized message in our words, a missing grpc-status named after the HTTP
// status, else the status with the head's and the trailers' entries.
GrpcStatus call_failure(const ::grpc::Status& s, Metadata head, ::grpc::ClientContext& context);

// Whether grpc++'s callback threads run, started (with the keeper call that
// pins them) on the first call that finds threads can be made. grpc starts
// them once for the process and never again: started where no thread can be
// made, none would ever run a callback call's reactions.
bool callback_calls_ready();

// Who reads a connection that no call waits on (connection_watch.cpp):
// watch_connection keeps `channel`'s connection in the set that
// read_connection_news polls once, without waiting, before each call, so
// that a GOAWAY or a close sent to it while it was idle is read first;
// follow_reconnection, after a failed call, has a thread poll `channel`
// while it reconnects, until it is ready again.
void watch_connection(const std::shared_ptr<::grpc::Channel>& channel);
void read_connection_news();
void follow_reconnection(const std::shared_ptr<::grpc::Channel>& channel);

// The status of a call that could not start for that.
GrpcStatus no_callback_threads();

}  // namespace korvane::grpc::channel_detail
