/*
 * Runs the Flight client against a scripted server in the same process and checks what a reader
 * sees and which calls the server got. A typical test builds a script, opens a result through
 * open_result, pulls batches from its stream and compares short text labels, then looks at the
 * tickets, actions and open streams the server recorded. Table-driven suites cover opening,
 * reading, collecting, framing and injected failures; single tests cover TLS, time-outs, slicing
 * and dropping a stream. The fault tests share a process-wide hook and counter, which must be
 * armed before each run and cleared afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "core/runtime.h"
#include "flight/flight.h"
#include "flight/flight_server.h"
#include "flight/opening_fault.h"
#include "flight/test_cert.h"
#include "ipc/ipc_messages.h"

namespace korvane::flight {
namespace {

// The opening as the query flow awaits it, on this thread's scheduler.
Result<ipc::QueryResult, Error> open_result(FetchOptions options) {
  // An exception thrown while the call is being opened comes out here as an exception, not as an
  // Error; the fault tests rely on catching std::bad_alloc around this helper.
  return runtime::run_blocking(fetch_query_results(std::move(options)));
}

using namespace std::chrono_literals;
using ipc::Batch;
using ipc::ResultStream;
using testing::EndpointScript;
using testing::ScriptedServer;
using testing::ServerScript;

// The bare token: the client adds the "Bearer " prefix itself, so the server must see "Bearer
// tok-1".
constexpr const char* kToken = "tok-1";

// The scheme has to be written out. An endpoint without one is taken as https, and a server
// started without a certificate does not speak TLS.
std::string plain_endpoint(const ScriptedServer& server) { return "http://127.0.0.1:" + std::to_string(server.port()); }

// "t1:4+2": two rows of endpoint t1, starting at its row 4.
std::string label(const Batch& batch) {
  // Row 0 is read below, so a rowless batch needs its own answer. One that slips through to the
  // reader then shows up as "empty" in the compared list and fails the test.
  if (batch->num_rows() == 0) return "empty";
  // The casts are unchecked: they hold only for batches of the test schema, with text in column 0
  // and 64-bit row numbers in column 1.
  auto tickets = std::static_pointer_cast<arrow::StringArray>(batch->column(0));
  auto rows = std::static_pointer_cast<arrow::Int64Array>(batch->column(1));
  return tickets->GetString(0) + ":" + std::to_string(rows->Value(0)) + "+" + std::to_string(batch->num_rows());
}

// What one complete read produced, in a form that EXPECT_EQ can compare and print. Both readers
// fill it the same way, so a test can pick either and share its checks.
struct Read {
  std::vector<std::string> batches;
  std::optional<ipc::ResultError> error;  // the stream type says it came while reading
  bool ends_again = false;                // every request after the last item reports the end
};

// Pulls batches until the stream gives an error or a null batch, which is its end. Batches that
// came before an error are kept, so a test can check both what was delivered and why it stopped.
Read read_to_end(ResultStream& stream) {
  Read read;
  while (true) {
    auto item = stream.next();
    if (!item.ok()) {
      read.error = item.error();
      break;
    }
    // An ok result holding a null batch marks the end. The error check must come first, since a
    // failed result has no batch to look at.
    if (!*item) break;
    read.batches.push_back(label(*item));
  }
  // One request past the end or the error: the stream must answer it with a plain end, not repeat
  // the error or start reading again.
  auto again = stream.next();
  read.ends_again = again.ok() && !*again;
  return read;
}

// The same through the reader that keeps the whole result: the batches
// come in one piece, or only the first error.
Read collect_to_end(ResultStream& stream) {
  Read read;
  auto batches = ipc::collect_batches(stream);
  if (batches.ok()) {
    for (const auto& batch : *batches) read.batches.push_back(label(batch));
  } else {
    // Nothing is put into batches here, so a failed whole read leaves the list empty even if good
    // batches had arrived before the error.
    read.error = batches.error();
  }
  auto again = stream.next();
  read.ends_again = again.ok() && !*again;
  return read;
}

// Checks the calls recorded so far, so it belongs after the read. With no recorded calls it passes
// without checking anything.
void expect_one_bearer_on_every_call(const ScriptedServer& server) {
  for (const auto& call : server.calls()) {
    // Headers may repeat, hence the range and not a single lookup: a token added twice would
    // otherwise go unnoticed. The count must be exactly one before first is dereferenced. A failed
    // ASSERT leaves this helper only, not the calling test.
    auto [first, last] = call.headers.equal_range("authorization");
    ASSERT_EQ(std::distance(first, last), 1) << call.method;
    EXPECT_EQ(first->second, std::string("Bearer ") + kToken) << call.method;
  }
}

// Works on its own copy, so the caller's list keeps its order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(FlightEndpointUrl, SchemeRule) {
  struct Case {
    std::string_view endpoint, url;
  } cases[] = {
      {"runner-7.internal:8815", "https://runner-7.internal:8815"},
      {"http://10.0.0.1:8815", "http://10.0.0.1:8815"},
      {"https://runner:8815", "https://runner:8815"},
      {"HTTP://runner:8815", "https://HTTP://runner:8815"},  // the prefix test is on exact bytes
      {"http:/runner", "https://http:/runner"},
      {"http://", "http://"},
      {"", "https://"},
  };
  for (const auto& c : cases) EXPECT_EQ(flight_endpoint_url(c.endpoint), c.url) << c.endpoint;
}

// No limit is written as null and differs from a limit of 0. The largest value must come out digit
// for digit: passed through a double it would round up to 18446744073709551616.
TEST(ListCriteria, CompactJson) {
  struct Case {
    std::optional<std::uint64_t> max_rows;
    std::string_view text;
  } cases[] = {
      {std::nullopt, R"({"max_rows":null})"},
      {0, R"({"max_rows":0})"},
      {100, R"({"max_rows":100})"},
      {std::numeric_limits<std::uint64_t>::max(), R"({"max_rows":18446744073709551615})"},
  };
  for (const auto& c : cases) EXPECT_EQ(list_criteria(c.max_rows), c.text);
}

TEST(FetchQueryResults, InvalidEndpointIsRefusedBeforeAnyCall) {
  struct Case {
    std::string endpoint, message;
  } cases[] = {
      {"http://", "invalid flight endpoint: http://"},
      {"", "invalid flight endpoint: https://"},
      {"runner:port", "invalid flight endpoint: https://runner:port"},
      {"run ner:8815", "invalid flight endpoint: https://run ner:8815"},
      {"runner:99999", "invalid flight endpoint: https://runner:99999"},
  };
  for (const auto& c : cases) {
    auto result = open_result({.endpoint = c.endpoint, .token = kToken});
    ASSERT_FALSE(result.ok()) << c.endpoint;
    // A kind of its own, apart from the Fetch kind that a failed call gives, so callers can tell a
    // bad setting from a failing server.
    EXPECT_EQ(result.error().kind, Error::Kind::InvalidEndpoint) << c.endpoint;
    EXPECT_EQ(result.error().message, c.message);
  }
}

// One row of the read table: what the server is told to do, the limit and time-out of the read,
// and what reader and server must have seen afterwards.
struct ReadCase {
  std::string name;
  ServerScript script;
  std::optional<std::uint64_t> max_rows;
  // Labels as the batch-by-batch reader sees them. For a case with an error, the whole reader is
  // expected to hand over none of them.
  std::vector<std::string> batches;
  std::optional<std::string> error;  // a part of the Flight client's text
  std::vector<std::string> tickets;  // every DoGet, in any order
  std::string ahead;                 // a DoGet started ahead that the end of the read may abandon before it is sent
  // One where the read runs to the end of the result, zero where a limit or an error ends it.
  // Meeting the limit exactly on the last row also counts as ending by limit.
  int shutdowns = 0;
  // Shortened only by the cases that wait for it to run out; elsewhere it is long enough not to
  // matter.
  std::chrono::milliseconds timeout = 10s;
};

// An endpoint with no misbehaviour. Each number is the row count of one batch, so {2, 1} is read
// as "t0:0+2" and then "t0:2+1".
EndpointScript endpoint(std::string ticket, std::vector<int> rows) {
  return EndpointScript{.ticket = std::move(ticket), .batch_rows = std::move(rows)};
}

// googletest finds this by the argument's namespace and prints the case name in failures; without
// it the struct would be dumped as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Each case is read batch by batch and, in a second test, by the reader
// that keeps everything and takes the next endpoint's batches early.
enum class Reader { ByBatch, Whole };

// The table runs under "Table/FlightRead", while the plain tests of the same name run under
// "FlightRead"; a test filter has to allow for both.
class FlightRead : public ::testing::TestWithParam<std::tuple<ReadCase, Reader>> {};

TEST_P(FlightRead, DeliversEndpointsInOrderWithinTheLimit) {
  const auto& [c, reader] = GetParam();
  ScriptedServer server(c.script);
  // Opening does the listing alone. The schema is already known at this point, while the server
  // must not have seen a single ticket yet.
  auto result =
      open_result({.endpoint = plain_endpoint(server), .token = kToken, .max_rows = c.max_rows, .timeout = c.timeout});
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_TRUE(result->schema->Equals(*testing::result_schema()));
  EXPECT_TRUE(server.tickets().empty()) << "fetched before the first read";

  Read read = reader == Reader::ByBatch ? read_to_end(result->stream) : collect_to_end(result->stream);
  // The whole result or nothing: what came before an error is not handed over.
  EXPECT_EQ(read.batches, reader == Reader::Whole && c.error ? std::vector<std::string>{} : c.batches);
  if (c.error) {
    ASSERT_TRUE(read.error.has_value());
    // Only a part is compared, because the client may put its own words around the server's text.
    EXPECT_NE(read.error->message.find(*c.error), std::string::npos) << read.error->message;
  } else {
    EXPECT_FALSE(read.error.has_value()) << read.error->message;
  }
  EXPECT_TRUE(read.ends_again);
  // A count of 0 builds an empty list, so this line also proves that no shutdown was sent after a
  // limit or an error.
  EXPECT_EQ(server.actions(), std::vector<std::string>(c.shutdowns, "shutdown"));
  // Exactly one listing per result, and it carries the row limit, so the server is told of the
  // limit as well as the client keeping to it.
  EXPECT_EQ(server.criteria(), std::vector<std::string>{list_criteria(c.max_rows)});
  // Taken once and compared from this copy: a DoGet started ahead may still reach the server while
  // the checks run. Sorted, since two calls open together can arrive in either order.
  auto sent = sorted(server.tickets());
  // Two outcomes are right when a call was started ahead. With tickets {t0} and ahead t1 the
  // server may have seen {t0} or {t0, t1}; anything else fails, in either branch.
  if (!c.ahead.empty() && sent != sorted(c.tickets)) {
    auto with_ahead = c.tickets;
    with_ahead.push_back(c.ahead);
    EXPECT_EQ(sent, sorted(with_ahead));
  } else {
    EXPECT_EQ(sent, sorted(c.tickets));
  }
  // The endpoint being read and the next one, started ahead. An upper bound only: cases with a
  // single ticket never have two open.
  EXPECT_LE(server.most_open_streams(), 2);
  expect_one_bearer_on_every_call(server);
}

// A label's start counts rows within its endpoint, and the limit counts rows across all of them.
// With a limit of 10 over three endpoints of 4 rows, t0 and t1 use up 8 and t2 is cut to "t2:0+2".
// In the mixed-size case t0's sixth batch starts at 1 + 20000 + 1 + 1 + 20000 = 40003.
std::vector<ReadCase> read_cases() {
  return {
      ReadCase{.name = "two_flights_of_two_endpoints",
               .script = {.flights = {{endpoint("t0", {2, 1}), endpoint("t1", {3})},
                                      {endpoint("t2", {1}), endpoint("t3", {2, 2})}}},
               .batches = {"t0:0+2", "t0:2+1", "t1:0+3", "t2:0+1", "t3:0+2", "t3:2+2"},
               .tickets = {"t0", "t1", "t2", "t3"},
               .shutdowns = 1},
      // The slow first endpoint answers after the second one: completion
      // order would put t1 first and reorder a sorted result.
      ReadCase{.name = "slow_first_endpoint_keeps_its_place",
               .script = {.flights = {{EndpointScript{.ticket = "t0", .batch_rows = {2}, .delay = 400ms},
                                       endpoint("t1", {3}), endpoint("t2", {1})}}},
               .batches = {"t0:0+2", "t1:0+3", "t2:0+1"},
               .tickets = {"t0", "t1", "t2"},
               .shutdowns = 1},
      // Batches of 20000 rows (over 400 kB) are decoded ahead on workers,
      // the one-row ones by the reader as it asks: wherever one kind
      // follows the other, and wherever an endpoint changes, the order holds.
      ReadCase{.name = "large_and_small_batches_interleave_in_order",
               .script = {.flights = {{endpoint("t0", {1, 20000, 1, 1, 20000, 20000, 1}), endpoint("t1", {20000, 1}),
                                       endpoint("t2", {1, 20000})}}},
               .batches = {"t0:0+1", "t0:1+20000", "t0:20001+1", "t0:20002+1", "t0:20003+20000", "t0:40003+20000",
                           "t0:60003+1", "t1:0+20000", "t1:20000+1", "t2:0+1", "t2:1+20000"},
               .tickets = {"t0", "t1", "t2"},
               .shutdowns = 1},
      ReadCase{.name = "endpoint_without_ticket_is_skipped",
               .script = {.flights = {{endpoint("t0", {1}), endpoint("", {5}), endpoint("t2", {2})}}},
               .batches = {"t0:0+1", "t2:0+2"},
               .tickets = {"t0", "t2"},
               .shutdowns = 1},
      ReadCase{.name = "no_ticket_at_all_still_shuts_down",
               .script = {.flights = {{endpoint("", {5}), endpoint("", {1})}}},
               .batches = {},
               .tickets = {},
               .shutdowns = 1},
      ReadCase{.name = "limit_cuts_the_third_batch",
               .script = {.flights = {{endpoint("t0", {4}), endpoint("t1", {4}), endpoint("t2", {4})}}},
               .max_rows = 10,
               .batches = {"t0:0+4", "t1:0+4", "t2:0+2"},
               .tickets = {"t0", "t1", "t2"}},
      ReadCase{.name = "limit_reached_inside_one_endpoint_reads_no_further",
               .script = {.flights = {{endpoint("t0", {3, 3, 3})}, {endpoint("t1", {3})}}},
               .max_rows = 4,
               .batches = {"t0:0+3", "t0:3+1"},
               .tickets = {"t0"},
               .ahead = "t1"},
      ReadCase{.name = "limit_zero_lists_but_fetches_nothing",
               .script = {.flights = {{endpoint("t0", {4})}}},
               .max_rows = 0,
               .batches = {},
               .tickets = {}},
      // a batch without rows is dropped where it is decoded; the limit still counts rows
      ReadCase{.name = "empty_batch_is_dropped_and_costs_nothing",
               .script = {.flights = {{endpoint("t0", {0, 2}), endpoint("t1", {2})}}},
               .max_rows = 4,
               .batches = {"t0:0+2", "t1:0+2"},
               .tickets = {"t0", "t1"}},
      ReadCase{.name = "broken_second_endpoint_ends_after_its_batches",
               .script = {.flights = {{endpoint("t0", {2}),
                                       EndpointScript{.ticket = "t1", .batch_rows = {1}, .fail_after_batches = true},
                                       endpoint("t2", {1})}}},
               .batches = {"t0:0+2", "t1:0+1"},
               .error = "endpoint t1 broke",
               .tickets = {"t0", "t1"},
               .ahead = "t2"},
      ReadCase{.name = "refused_doget",
               .script = {.flights = {{endpoint("t0", {2}),
                                       EndpointScript{.ticket = "t1", .batch_rows = {1}, .fail_call = true}}}},
               .batches = {"t0:0+2"},
               .error = "endpoint t1 refused",
               .tickets = {"t0", "t1"}},
      ReadCase{.name = "silent_endpoint_times_out",
               .script = {.flights = {{endpoint("t0", {2}), EndpointScript{.ticket = "t1", .silent = true}}}},
               .batches = {"t0:0+2"},
               .error = "within the query time-out",
               .tickets = {"t0", "t1"},
               .timeout = 500ms},
      ReadCase{.name = "failed_shutdown_is_ignored",
               .script = {.flights = {{endpoint("t0", {1})}}, .fail_shutdown = true},
               .batches = {"t0:0+1"},
               .tickets = {"t0"},
               .shutdowns = 1},
      // The second endpoint is done long before the first: its batches
      // still come after the first one's.
      ReadCase{.name = "slow_batches_of_the_first_endpoint_come_first",
               .script = {.flights = {{EndpointScript{.ticket = "t0", .batch_rows = {1, 1, 1}, .batch_delay = 150ms},
                                       endpoint("t1", {2, 2, 2, 2}), endpoint("t2", {1})}}},
               .batches = {"t0:0+1", "t0:1+1", "t0:2+1", "t1:0+2", "t1:2+2", "t1:4+2", "t1:6+2", "t2:0+1"},
               .tickets = {"t0", "t1", "t2"},
               .shutdowns = 1},
      // A complete second endpoint does not stand for the stalled first.
      ReadCase{.name = "stall_of_the_first_endpoint_times_out",
               .script = {.flights = {{EndpointScript{.ticket = "t0", .batch_rows = {1}, .stall_after = true},
                                       endpoint("t1", {2})}}},
               .batches = {"t0:0+1"},
               .error = "within the query time-out",
               .tickets = {"t0", "t1"},
               .timeout = 500ms},
      ReadCase{.name = "limit_cuts_the_first_endpoint_and_drops_the_second",
               .script = {.flights = {{EndpointScript{.ticket = "t0", .batch_rows = {2, 2}, .batch_delay = 100ms},
                                       endpoint("t1", {3, 3})}}},
               .max_rows = 3,
               .batches = {"t0:0+2", "t0:2+1"},
               .tickets = {"t0"},
               .ahead = "t1"}};
}

// Test names must be unique within a suite. Each case runs once per reader, so the case name alone
// would clash.
std::string read_case_name(const ::testing::TestParamInfo<std::tuple<ReadCase, Reader>>& info) {
  return std::get<0>(info.param).name + (std::get<1>(info.param) == Reader::ByBatch ? "_by_batch" : "_whole");
}

// Crosses every case with both readers, so a new row in the table is tested both ways without
// further work.
INSTANTIATE_TEST_SUITE_P(Table, FlightRead,
                         ::testing::Combine(::testing::ValuesIn(read_cases()),
                                            ::testing::Values(Reader::ByBatch, Reader::Whole)),
                         read_case_name);

// The batches are spaced 100 ms apart so that neighbouring calls overlap for sure. The count must
// then be exactly 2: with 1 nothing was started ahead, with 3 the client went too far.
TEST(FlightRead, AtMostTwoDoGetCallsOpenAndTheNextOneStartedAhead) {
  ServerScript script;
  // One flight holding all four endpoints; the loop below fills it.
  script.flights.emplace_back();
  for (std::string ticket : {"t0", "t1", "t2", "t3"})
    script.flights[0].push_back(EndpointScript{.ticket = ticket, .batch_rows = {1, 1}, .batch_delay = 100ms});
  ScriptedServer server(script);
  auto result = open_result({.endpoint = plain_endpoint(server), .token = kToken});
  ASSERT_TRUE(result.ok());
  Read read = read_to_end(result->stream);
  // Four endpoints of two batches each.
  EXPECT_EQ(read.batches.size(), 8u);
  EXPECT_EQ(server.most_open_streams(), 2);
}

// A limit of 6 on a single batch of 8 rows: the reader must get a view of the first six rows, not
// a new batch.
TEST(FlightRead, LimitSlicesWithoutCopying) {
  ScriptedServer server({.flights = {{endpoint("t0", {8})}}});
  auto result = open_result({.endpoint = plain_endpoint(server), .token = kToken, .max_rows = 6});
  ASSERT_TRUE(result.ok());
  auto item = result->stream.next();
  ASSERT_TRUE(item.ok() && *item);
  const Batch& batch = *item;
  EXPECT_EQ(label(batch), "t0:0+6");
  EXPECT_TRUE(batch->schema()->Equals(*result->schema));
  // A copy of six rows would hold six values; the slice still points into
  // the eight-row buffers it was cut from.
  auto rows = batch->column_data(1);
  // The slice starts at the batch's first row; only its length differs from the batch it was cut
  // from.
  EXPECT_EQ(rows->offset, 0);
  EXPECT_EQ(rows->length, 6);
  // Buffer 1 of a fixed-width column holds the values, buffer 0 being the validity bits. Eight
  // rows take 64 bytes; a copy of six would take 48.
  EXPECT_EQ(rows->buffers[1]->size(), 8 * static_cast<std::int64_t>(sizeof(std::int64_t)));
  auto tickets = batch->column_data(0);
  // For text, buffer 1 holds the offsets, one more than there are rows: 9 offsets of 4 bytes make
  // 36, where a copy of six rows would have 7 and take 28.
  EXPECT_EQ(tickets->buffers[1]->size(), 9 * static_cast<std::int64_t>(sizeof(std::int32_t)));
}

// The stream goes out of scope after one batch, with a batch of t0 unread. Had its destructor
// waited for the silent t1, the test would hang for up to the 60 s time-out.
TEST(FlightRead, DroppedStreamSendsNoShutdownAndDoesNotWaitForASilentEndpoint) {
  ScriptedServer server({.flights = {{endpoint("t0", {1, 1}), EndpointScript{.ticket = "t1", .silent = true}}}});
  {
    auto result = open_result({.endpoint = plain_endpoint(server), .token = kToken, .timeout = 60s});
    ASSERT_TRUE(result.ok());
    auto item = result->stream.next();
    ASSERT_TRUE(item.ok() && *item);
  }
  // A shutdown belongs to a result read to its end. This check comes after the inner block so that
  // the destructor has already run.
  EXPECT_TRUE(server.actions().empty());
}

// The URL is built by hand because plain_endpoint always writes 127.0.0.1. The brackets keep the
// colons of the address apart from the one before the port.
TEST(FlightRead, Ipv6LiteralEndpoint) {
  ScriptedServer server({.flights = {{endpoint("t0", {1})}}}, std::nullopt, "[::1]");
  auto result = open_result({.endpoint = "http://[::1]:" + std::to_string(server.port()), .token = kToken});
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(read_to_end(result->stream).batches, std::vector<std::string>{"t0:0+1"});
}

// One way for the opening to fail. The expected outcome is the same for all of them, so the case
// holds only the cause.
struct OpenCase {
  std::string name;
  ServerScript script;
  std::string token = kToken;
  std::chrono::milliseconds timeout = 10s;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class FlightOpen : public ::testing::TestWithParam<OpenCase> {};

// Whatever goes wrong in the listing, the caller gets the same kind and the same fixed text, with
// no detail of the cause. A failed opening also leaves nothing behind on the server: no DoGet and
// no shutdown.
TEST_P(FlightOpen, FailsWithOneMessageAndFetchesNothing) {
  const OpenCase& c = GetParam();
  ScriptedServer server(c.script);
  auto result = open_result({.endpoint = plain_endpoint(server), .token = c.token, .timeout = c.timeout});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, Error::Kind::Fetch);
  EXPECT_EQ(result.error().message, "failed to fetch query results");
  EXPECT_TRUE(server.tickets().empty());
  EXPECT_TRUE(server.actions().empty());
}

// A listing with no flight is a failure, whereas a flight whose endpoints have no tickets opens
// well and gives an empty result. The last case has a line break in the token, which HTTP does not
// allow in a header value.
INSTANTIATE_TEST_SUITE_P(
    Table, FlightOpen,
    ::testing::Values(
        OpenCase{.name = "no_flight_listed", .script = {}},
        OpenCase{.name = "listing_refused", .script = {.flights = {{endpoint("t0", {1})}}, .fail_listing = true}},
        OpenCase{.name = "schema_does_not_decode", .script = {.flights = {{endpoint("t0", {1})}}, .bad_schema = true}},
        OpenCase{.name = "silent_listing_times_out",
                 .script = {.flights = {{endpoint("t0", {1})}}, .silent_listing = true},
                 .timeout = 300ms},
        OpenCase{
            .name = "token_not_a_header_value", .script = {.flights = {{endpoint("t0", {1})}}}, .token = "tok\n1"}),
    [](const auto& info) { return info.param.name; });

// The server is started just to learn a port that can be used, then destroyed by the inner block,
// so that the connection finds nobody there.
TEST(FlightOpen, NothingListeningOnThePort) {
  std::string endpoint;
  {
    ScriptedServer gone({});
    endpoint = plain_endpoint(gone);
  }
  auto result = open_result({.endpoint = endpoint, .token = kToken, .timeout = 5s});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "failed to fetch query results");
}

// The first TLS channel's roots become grpc's shared store (unless grpc is
// told of a roots file of its own): later channels with the same roots take
// it, and one with other roots must be held to those alone.
TEST(FlightTls, ServerCertificateIsCheckedAgainstTheGivenRoots) {
  ::unsetenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
  auto cert = testing::make_self_signed_cert();
  // Made the same way but never served, so trusting it must not let the client accept the real
  // server.
  auto stranger = testing::make_self_signed_cert();
  ScriptedServer server({.flights = {{endpoint("t0", {2})}}}, ScriptedServer::CertKey{cert.cert_pem, cert.key_pem});
  std::string port = std::to_string(server.port());
  // The order of the cases matters. The first fills grpc's shared store with the right
  // certificate; the third then shows that other roots are not helped by it, and the last two take
  // the shared store and a set of roots of their own again.
  struct Case {
    std::string endpoint;
    std::string roots;
    bool opens;
  } cases[] = {
      {"127.0.0.1:" + port, cert.cert_pem, true},  // no scheme: TLS
      {"https://127.0.0.1:" + port, cert.cert_pem, true},
      {"https://127.0.0.1:" + port, stranger.cert_pem, false},
      {"http://127.0.0.1:" + port, cert.cert_pem, false},              // plain HTTP/2 to a TLS server
      {"127.0.0.1:" + port, cert.cert_pem, true},                      // the shared store again
      {"127.0.0.1:" + port, stranger.cert_pem + cert.cert_pem, true},  // roots of its own
  };
  // Four of the six cases open. Each is read to its end and sends one shutdown, so the server must
  // have recorded four.
  int opened = 0;
  for (const auto& c : cases) {
    auto result = open_result({.endpoint = c.endpoint, .token = kToken, .timeout = 5s, .tls_roots = c.roots});
    ASSERT_EQ(result.ok(), c.opens) << c.endpoint;
    if (!c.opens) {
      EXPECT_EQ(result.error().message, "failed to fetch query results");
      // A refused connection gives no stream to read and adds nothing to the shutdown count.
      continue;
    }
    ++opened;
    Read read = read_to_end(result->stream);
    EXPECT_EQ(read.batches, std::vector<std::string>{"t0:0+2"});
    EXPECT_FALSE(read.error.has_value());
  }
  EXPECT_EQ(server.actions(), std::vector<std::string>(opened, "shutdown"));
  expect_one_bearer_on_every_call(server);
}

struct CollectCase {
  std::string name;
  ServerScript script;
  std::optional<std::size_t> batches;  // none: an error
};

void PrintTo(const CollectCase& c, std::ostream* os) { *os << c.name; }

class CollectBatches : public ::testing::TestWithParam<CollectCase> {};

// Uses collect_batches directly, as a caller would. An error anywhere replaces the whole result,
// even when earlier batches had arrived well.
TEST_P(CollectBatches, AllBatchesOrTheFirstError) {
  const CollectCase& c = GetParam();
  ScriptedServer server(c.script);
  auto result = open_result({.endpoint = plain_endpoint(server), .token = kToken});
  ASSERT_TRUE(result.ok());
  auto batches = ipc::collect_batches(result->stream);
  ASSERT_EQ(batches.ok(), c.batches.has_value());
  if (c.batches) {
    EXPECT_EQ(batches->size(), *c.batches);
  } else {
    // The table's one failing case is the refused t1, so its text can be fixed here; another kind
    // of error would need a field in the case.
    EXPECT_NE(batches.error().message.find("endpoint t1 refused"), std::string::npos);
  }
}

// Zero batches is a success, not an error: the endpoint without a ticket is skipped. In the last
// case both batches of t0 arrive and are still not handed over.
INSTANTIATE_TEST_SUITE_P(
    Table, CollectBatches,
    ::testing::Values(
        CollectCase{.name = "every_batch",
                    .script = {.flights = {{endpoint("t0", {1, 2})}, {endpoint("t1", {3})}}},
                    .batches = 3},
        CollectCase{.name = "nothing_to_fetch", .script = {.flights = {{endpoint("", {1})}}}, .batches = 0},
        CollectCase{.name = "third_item_is_an_error",
                    .script = {.flights = {{endpoint("t0", {1, 1}),
                                            EndpointScript{.ticket = "t1", .batch_rows = {1}, .fail_call = true}}}},
                    .batches = std::nullopt}),
    [](const auto& info) { return info.param.name; });

// A frame of the endpoint's own stream that Arrow would decode and that
// only full validation refuses: its ticket offsets point past the data.
std::string offsets_past_the_data() {
  auto payloads = korvane::testing::ipc_payloads(testing::result_schema(), {testing::make_batch("t0", 9, 2)});
  // The last payload is the batch. Buffer 1 of its columns is the ticket column's offsets.
  auto bad = korvane::testing::patched(payloads.back(), 1, [](std::uint8_t* offsets) {
    // 1 << 20 is 1048576, far beyond the few bytes of ticket text. Byte 8 is the third 32-bit
    // offset, the end of the second string, so that string would reach outside its data. The
    // frame's own lengths stay right, which is why decoding alone does not notice.
    std::int32_t past = 1 << 20;
    std::memcpy(offsets + 8, &past, 4);
  });
  return korvane::testing::flight_data(bad);
}

// One raw frame and a part of the error it must cause. The frame is sent as it is, past the
// server's own encoding.
struct FramingCase {
  std::string name;
  std::string frame;  // sent after the endpoint's two good batches, before one more endpoint
  std::string error;
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class FlightFraming : public ::testing::TestWithParam<FramingCase> {};

// A bad frame must not look like the end of t0: the reader would then go on to t1 and take a cut
// result for a complete one. The two good batches before it are still delivered, and nothing of t1
// is.
TEST_P(FlightFraming, AMalformedFrameIsAnErrorNeverAnEnd) {
  const FramingCase& c = GetParam();
  ScriptedServer server({.flights = {{EndpointScript{.ticket = "t0", .batch_rows = {1, 2}, .raw_after = {c.frame}},
                                      endpoint("t1", {3})}}});
  auto result = open_result({.endpoint = plain_endpoint(server), .token = kToken});
  ASSERT_TRUE(result.ok());
  Read read = read_to_end(result->stream);
  EXPECT_EQ(read.batches, (std::vector<std::string>{"t0:0+1", "t0:1+2"}));
  ASSERT_TRUE(read.error.has_value()) << "the malformed frame ended the stream as if it were complete";
  EXPECT_NE(read.error->message.find(c.error), std::string::npos) << read.error->message;
  EXPECT_TRUE(read.ends_again);
  // The result was not read to its end, so the server is not told to shut down.
  EXPECT_TRUE(server.actions().empty());
}

// Each case gets one layer further than the last would allow. Zero bytes are a valid protobuf
// message with no fields set, hence an error of its own. The cut case sends the first 40 bytes of
// the frame that the last case sends whole; that one passes framing and decoding and fails only in
// validation.
INSTANTIATE_TEST_SUITE_P(
    Table, FlightFraming,
    ::testing::Values(
        FramingCase{"empty", "", "malformed FlightData: neither data_header nor app_metadata"},
        FramingCase{"not_protobuf", "\x0f\xfe\xfd garbage", "malformed FlightData: not protobuf"},
        FramingCase{"cut_inside_the_body", offsets_past_the_data().substr(0, 40), "malformed FlightData:"},
        FramingCase{"header_not_an_ipc_message", korvane::testing::flight_data(std::string(16, '\xff'), ""),
                    "IPC message does not decode"},
        FramingCase{"batch_that_fails_validation", offsets_past_the_data(), "invalid record batch"}),
    [](const auto& info) { return info.param.name; });

// gRPC refuses received messages over 4 MB unless told otherwise, and the first batch here is
// about 8.4 MB, so the client must have raised that limit. A frame with metadata alone is passed
// over without an error, unlike one with neither header nor metadata, and the read goes on to t1.
TEST(FlightRead, MetadataOnlyFramesAndMessagesOverFourMegabytes) {
  // 600k rows: 4.8 MB of row numbers and 3.6 MB of ticket text and offsets.
  ScriptedServer server({.flights = {{EndpointScript{.ticket = "t0",
                                                     .batch_rows = {600'000, 1},
                                                     .raw_after = {korvane::testing::flight_data("", "", "progress")}},
                                      endpoint("t1", {2})}}});
  auto result = open_result({.endpoint = plain_endpoint(server), .token = kToken});
  ASSERT_TRUE(result.ok());
  Read read = read_to_end(result->stream);
  EXPECT_FALSE(read.error.has_value()) << read.error->message;
  EXPECT_EQ(read.batches, (std::vector<std::string>{"t0:0+600000", "t0:600000+1", "t1:0+2"}));
  EXPECT_EQ(server.actions(), std::vector<std::string>{"shutdown"});
}

// The time-out bounds the waiting inside a request, not the life of the stream. Four requests with
// 700 ms before each take 2.8 s in all, over nine times the 300 ms allowed, and none may fail.
TEST(FlightWaits, TimeBetweenReadsNeverCounts) {
  ScriptedServer server({.flights = {{endpoint("t0", {1, 1}), endpoint("t1", {1})}}});
  auto result = open_result({.endpoint = plain_endpoint(server), .token = kToken, .timeout = 300ms});
  ASSERT_TRUE(result.ok());
  std::vector<std::string> got;
  while (true) {
    std::this_thread::sleep_for(700ms);  // the reader is slower than the time-out
    auto item = result->stream.next();
    ASSERT_TRUE(item.ok()) << item.error().message;
    if (!*item) break;
    got.push_back(label(*item));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"t0:0+1", "t0:1+1", "t1:0+1"}));
  EXPECT_EQ(server.actions(), std::vector<std::string>{"shutdown"});
}

TEST(FlightWaits, AStalledServerEndsTheReadWithinTheTimeOut) {
  ScriptedServer server({.flights = {{EndpointScript{.ticket = "t0", .batch_rows = {1}, .stall_after = true}}}});
  auto result = open_result({.endpoint = plain_endpoint(server), .token = kToken, .timeout = 500ms});
  ASSERT_TRUE(result.ok());
  auto first = result->stream.next();
  ASSERT_TRUE(first.ok() && *first);
  // The clock starts after the first batch, so only the wait on the stalled stream is measured.
  const auto asked = std::chrono::steady_clock::now();
  auto stalled = result->stream.next();
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(stalled.ok());
  EXPECT_NE(stalled.error().message.find("within the query time-out"), std::string::npos) << stalled.error().message;
  // The lower bound shows that the client really waited, with 50 ms allowed for timers; the upper
  // one leaves room for a busy machine.
  EXPECT_GE(waited, 450ms);
  EXPECT_LE(waited, 1500ms);
  // The stalled call is cancelled, not left open.
  for (int i = 0; i < 100 && server.open_streams() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.open_streams(), 0);
}

// Rowless batches are dropped where they are decoded, which for small ones
// is on the reading thread: however fast they come, the read still ends at
// its time-out, by batch and whole.
class FlightRowless : public ::testing::TestWithParam<Reader> {};

// Each frame that arrives is progress for the connection but not for the reader. If such frames
// restarted the wait, this read would never end.
TEST_P(FlightRowless, EndlessRowlessBatchesEndTheReadWithinTheTimeOut) {
  ScriptedServer server({.flights = {{EndpointScript{.ticket = "t0", .batch_rows = {1}, .rowless_after = true}}}});
  auto result = open_result({.endpoint = plain_endpoint(server), .token = kToken, .timeout = 500ms});
  ASSERT_TRUE(result.ok());
  const auto asked = std::chrono::steady_clock::now();
  Read read = GetParam() == Reader::ByBatch ? read_to_end(result->stream) : collect_to_end(result->stream);
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(read.error.has_value());
  EXPECT_NE(read.error->message.find("within the query time-out"), std::string::npos) << read.error->message;
  EXPECT_EQ(read.batches,
            GetParam() == Reader::ByBatch ? std::vector<std::string>{"t0:0+1"} : std::vector<std::string>{});
  // Wider than for a plain stall, since the clock here covers the entire read, the first batch
  // included.
  EXPECT_LE(waited, 3000ms);
  for (int i = 0; i < 100 && server.open_streams() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.open_streams(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, FlightRowless, ::testing::Values(Reader::ByBatch, Reader::Whole),
                         [](const auto& info) { return info.param == Reader::ByBatch ? "by_batch" : "whole"; });

TEST(FlightDrop, ADroppedStreamCancelsItsOpenDoGetsWithinASecond) {
  // 200 batches of 1000 rows. Sent 5 ms apart they keep each stream busy for about a second, so
  // both are still running when the result is dropped.
  std::vector<int> many(200, 1000);
  ServerScript script{.flights = {{EndpointScript{.ticket = "t0", .batch_rows = many, .batch_delay = 5ms},
                                   EndpointScript{.ticket = "t1", .batch_rows = many, .batch_delay = 5ms}}}};
  ScriptedServer server(script);
  {
    auto result = open_result({.endpoint = plain_endpoint(server), .token = kToken});
    ASSERT_TRUE(result.ok());
    auto item = result->stream.next();
    ASSERT_TRUE(item.ok() && *item);
    // The second DoGet is started ahead and may reach the server after the first batch does.
    // Dropping the result before both are open would test only one of them.
    for (int i = 0; i < 100 && server.open_streams() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.open_streams(), 2);
  }
  // Taken after the inner block, when the destructor has returned; the second allowed is for the
  // server to notice.
  const auto dropped = std::chrono::steady_clock::now();
  while (server.open_streams() > 0 && std::chrono::steady_clock::now() - dropped < 1s)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.open_streams(), 0);
  // Tells a cancelled stream from one that simply ran out of batches, which would also leave the
  // open count at 0.
  EXPECT_EQ(server.cancelled_streams(), 2);
  EXPECT_TRUE(server.actions().empty());
}

// Opening a call fails at its n-th step counted over a whole read, for every
// n up to the first that the read no longer reaches: whatever was opened by
// then is cancelled and freed (the sanitizers see a call that is not), and
// nothing is cancelled that was never made.
std::atomic<int> steps_to_failure{-1};
// fetch_sub returns the value before the subtraction. Armed with 2, three steps see 2, 1 and 0,
// and the third throws. From then on the counter is negative, so one arming gives at most one
// failure, and the initial -1 gives none. Relaxed order is enough because the counter guards no
// other data.
void fail_when_due() {
  if (steps_to_failure.fetch_sub(1, std::memory_order_relaxed) == 0) throw std::bad_alloc();
}

// A script that reads without error when no step fails, so that any bad_alloc in a run comes from
// the armed counter.
struct FaultCase {
  std::string name;
  ServerScript script;
  std::optional<std::uint64_t> max_rows;  // the read ends there, the rest of the result dropped
  std::size_t batches;                    // read by the run that no failure stops
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FlightOpenFault : public ::testing::TestWithParam<std::tuple<FaultCase, Reader>> {};

// Repeats the complete read with the failure one step later each time. The first run that gets
// through ends the loop and is the one whose batches are checked.
TEST_P(FlightOpenFault, AFailedStepLeavesNoCallOpenAndNoneLeaked) {
  const auto& [c, reader] = GetParam();
  ScriptedServer server(c.script);
  // The hook holds for the process, not for one result, so it is taken out again after the loop to
  // keep later tests from stepping through it.
  detail::set_opening_fault(&fail_when_due);
  int failures = 0;
  Read last;
  // No upper bound is needed: a read has a finite number of opening steps, and the first step
  // number beyond them lets the run succeed.
  for (int step = 0;; ++step) {
    steps_to_failure.store(step);
    bool failed = false;
    try {
      // The result lives inside the try block, so it is destroyed, and its open calls cancelled,
      // before the streams are counted below.
      auto result =
          open_result({.endpoint = plain_endpoint(server), .token = kToken, .max_rows = c.max_rows, .timeout = 30s});
      ASSERT_TRUE(result.ok()) << result.error().message;
      last = reader == Reader::ByBatch ? read_to_end(result->stream) : collect_to_end(result->stream);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    // A stalled endpoint's call ends only when it is cancelled. A DoGet
    // that the client started and at once cancelled can still reach the
    // server after this and be open there for a moment: the fault is a
    // call that stays open, so what counts is that none is open for long.
    bool closed = false;
    // Up to 200 times 10 ms, two seconds, and it stops at the first moment with no stream open.
    for (int i = 0; i < 200 && !closed; ++i) {
      closed = server.open_streams() == 0;
      if (!closed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(closed) << server.open_streams() << " calls still open, failed at step " << step;
    // The armed step was not reached, so every opening step of this read has already failed once.
    if (!failed) break;
    ++failures;
  }
  detail::set_opening_fault(nullptr);
  // Steps of the listing and of at least three more calls.
  EXPECT_GE(failures, 4 * 7);
  EXPECT_FALSE(last.error) << last.error->message;
  // 4 for the first case, 2 + 1 + 1 over its endpoints; 3 for the second, where the limit of 3 is
  // met by one row from each.
  EXPECT_EQ(last.batches.size(), c.batches);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlightOpenFault,
    ::testing::Combine(
        ::testing::Values(FaultCase{"read_to_the_end_and_shut_down",
                                    {.flights = {{endpoint("t0", {1, 1}), endpoint("t1", {1}), endpoint("t2", {1})}}},
                                    std::nullopt,
                                    4},
                          // The limit ends the read at the stalled endpoint's batch; its
                          // call is left open until the result goes.
                          FaultCase{
                              "a_stalled_endpoint_keeps_its_call_open",
                              {.flights = {{endpoint("t0", {1}), endpoint("t1", {1}),
                                            EndpointScript{.ticket = "t2", .batch_rows = {1}, .stall_after = true}}}},
                              3,
                              3}),
        ::testing::Values(Reader::ByBatch, Reader::Whole)),
    [](const ::testing::TestParamInfo<std::tuple<FaultCase, Reader>>& info) {
      // The suffix keeps the names of the two readers' runs apart, as in the read table.
      return std::get<0>(info.param).name + (std::get<1>(info.param) == Reader::ByBatch ? "_by_batch" : "_whole");
    });

}  // namespace
}  // namespace korvane::flight
