// Where a gRPC channel goes and what its metadata may carry: one reader of
// endpoint URLs and one header-value check for the job-service channel and
// the Flight channel alike.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/tls/roots.h"

namespace grpc {
class ChannelArguments;
class ChannelCredentials;
}  // namespace grpc

namespace korvane::grpc {

// The two channels read the same URL grammar and part only on the scheme's
// letter case, because their texts come from different places:
//
//   channel      its text                      scheme match   a refusal reads
//   job service  the profile's endpoint, read  any case       "transport error"
//                as a URI by the configuration                at construction
//   Flight       the runner's location after   exact bytes    "invalid flight
//                the "https://" rule                          endpoint: {url}"
//
// The configuration's URI reader takes "HTTP://host" as the scheme http, so
// the job service must too. The Flight rule has already turned
// "HTTP://host" into "https://HTTP://host", refused for the empty port
// after "HTTP:", so only lower-case schemes ever reach the Flight reader.
enum class SchemeCase : std::uint8_t { Any, Exact };

struct ChannelTarget {
  bool tls = true;
  std::string address;  // host:port as grpc resolves it
};

// scheme "://" [userinfo "@"] host [":" port] [path, query or fragment]:
// the scheme http (plain) or https (TLS); the host a name, an IPv4 address
// or a bracketed IPv6 literal; the port 1-65535, 443 or 80 when absent.
// Nothing for any other text.
std::optional<ChannelTarget> read_channel_url(std::string_view url, SchemeCase scheme_case);

// TLS checked against `roots` for an https target, no security for an
// http one. Roots that grpc's shared store holds (parsed once per process)
// are taken from it; others each channel parses for every connection it
// makes.
std::shared_ptr<::grpc::ChannelCredentials> channel_credentials(const ChannelTarget& target,
                                                                const tls::TrustedRoots& roots);
// Whether channel_credentials takes `roots` from grpc's shared store.
bool in_shared_store(const tls::TrustedRoots& roots);
// The same with these roots as PEM, never the shared store's.
std::shared_ptr<::grpc::ChannelCredentials> channel_credentials(const ChannelTarget& target, std::string pem_roots);

// What both channels let grpc send again: a call that the server cannot
// have seen, because it never left (its connection was found gone first)
// or because the server's GOAWAY names it among the streams it did not
// process, whatever the request's size. Nothing else, ever: no retry on a
// status, and no retry policy a service config might bring. A call on a
// connection that the server had already closed with its GOAWAY, which no
// thread read while the connection was idle, so goes out on a new one.
void resend_only_unseen_calls(::grpc::ChannelArguments& args);

// grpc reads its shared store of roots (what channel_credentials hands an
// https target whose roots are the process's first) once per process, on the
// thread that first readies a connection with it, ahead of that
// connection's TCP handshake: with a system bundle under OpenSSL 3.0, tens
// of milliseconds of CPU. This has it read now, on the calling thread, when
// `roots` are those roots, so that a caller that expects a TLS channel
// soon can take that parse off the channel's first connection.
void ready_shared_roots(const tls::TrustedRoots& roots);

// ready_shared_roots, once per process, on a worker of the runtime, for
// `roots` (a Client's, read from the environment as it is made): by a
// Client whose job-service channel speaks TLS, and by the first query,
// whose result most often comes over TLS, so that the parse overlaps what
// comes before the first TLS channel. A fork waits for that task to end,
// so that no child inherits a lock of libcrypto's or grpc's taken in the
// middle of it.
void ready_shared_roots_soon(const tls::RootsSetting& roots);

// True when every byte is printable ASCII (0x20-0x7E). grpc core aborts the
// process on any other byte in a header value, a tab and bytes above 0x7E
// included, so nothing else may reach it.
bool printable_ascii_only(std::string_view value);

}  // namespace korvane::grpc
