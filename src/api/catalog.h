// The catalog client: one HTTP request per catalog operation, and the
// readers that turn each answer into a record or a CatalogCallError.
// Builders are pure; builders and parsers run without the interpreter lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "api/iceberg.h"
#include "api/types.h"
#include "config/config.h"
#include "core/http.h"
#include "core/result.h"

namespace korvane::api {

// The request could not be built: a path name that would name another
// resource, or (no name) a header value that is not allowed. Nothing was sent.
struct RequestBuildError {
  std::optional<PathNameError> name;
};

using CatalogRequest = http::Request;
using BuildResult = Result<CatalogRequest, RequestBuildError>;
using Config = config::ClientConfig;
using OptText = std::optional<std::string>;

// What every catalog request of one Client sends alike, made once with the
// Client rather than on every call: the origin that starts each URL, the
// user agent and the authorization line. It holds the API key: never log it.
struct RequestFrame {
  // Implicit: a configuration names its frame (made anew at each conversion).
  RequestFrame(const Config& config);  // NOLINT(google-explicit-constructor)
  // A Client's: the user agent its transports share.
  RequestFrame(const Config& config, std::string_view user_agent);

  std::string origin;
  // user-agent, then authorization when there is a key; shared by the
  // frame's requests, which the agent tells by it.
  std::shared_ptr<const http::Headers> headers;
  bool has_key = false;
  // False when a header value is not allowed: every request fails to build.
  bool allowed = true;
};

BuildResult create_branch(std::string_view branch, std::string_view from_ref, const RequestFrame& frame);
BuildResult get_branch(std::string_view branch, const RequestFrame& frame);
BuildResult delete_branch(std::string_view branch, const RequestFrame& frame);
BuildResult rename_branch(std::string_view branch, std::string_view new_branch, const RequestFrame& frame);
BuildResult merge_branch(std::string_view source_ref, std::string_view into_branch, const OptText& commit_message,
                         const OptText& commit_body, const PropertyMap& commit_properties, const RequestFrame& frame);
BuildResult get_table(std::string_view ref, std::string_view table, const OptText& namespace_,
                      const RequestFrame& frame);
BuildResult delete_table(std::string_view branch, std::string_view table, const OptText& namespace_,
                         const OptText& commit_body, const PropertyMap& commit_properties, const RequestFrame& frame);
BuildResult revert_table(std::string_view source_ref, std::string_view table, std::string_view into_branch,
                         const OptText& namespace_, bool replace, const OptText& commit_body,
                         const PropertyMap& commit_properties, const RequestFrame& frame);
BuildResult create_tag(std::string_view tag, std::string_view from_ref, const RequestFrame& frame);
BuildResult get_tag(std::string_view tag, const RequestFrame& frame);
BuildResult delete_tag(std::string_view tag, const RequestFrame& frame);
BuildResult rename_tag(std::string_view tag, std::string_view new_tag, const RequestFrame& frame);
BuildResult create_namespace(std::string_view branch, std::string_view namespace_, const OptText& commit_body,
                             const PropertyMap& commit_properties, const RequestFrame& frame);
BuildResult get_namespace(std::string_view ref, std::string_view namespace_, const RequestFrame& frame);
BuildResult delete_namespace(std::string_view branch, std::string_view namespace_, const OptText& commit_body,
                             const PropertyMap& commit_properties, const RequestFrame& frame);

namespace iceberg {
BuildResult register_table(std::string_view table, std::string_view metadata_json_uri, std::string_view branch,
                           std::string_view namespace_, bool overwrite, const RequestFrame& frame);
}  // namespace iceberg

// Paged listings. `max_records` is present only when the caller set a limit.
struct PageCursor {
  OptText pagination_token;
  std::optional<std::uint64_t> max_records;
};

struct BranchFilters {
  OptText name, user;
};
struct NameFilter {
  OptText filter_by_name;
};
struct TableFilters {
  OptText filter_by_name, filter_by_namespace;
};
struct CommitFilters {
  OptText filter_by_message, filter_by_author_username, filter_by_author_name, filter_by_author_email,
      filter_by_authored_date, filter_by_authored_date_start_at, filter_by_authored_date_end_at, filter_by_parent_hash;
  std::optional<PropertyMap> filter_by_properties;
  OptText filter;
};

BuildResult get_branches_page(const BranchFilters& filters, const PageCursor& cursor, const RequestFrame& frame);
BuildResult get_tags_page(const NameFilter& filters, const PageCursor& cursor, const RequestFrame& frame);
BuildResult get_namespaces_page(std::string_view ref, const NameFilter& filters, const PageCursor& cursor,
                                const RequestFrame& frame);
BuildResult get_tables_page(std::string_view ref, const TableFilters& filters, const PageCursor& cursor,
                            const RequestFrame& frame);
BuildResult get_commits_page(std::string_view ref, const CommitFilters& filters, const PageCursor& cursor,
                             const RequestFrame& frame);

template <class T>
using CallResult = Result<T, CatalogCallError>;

// Reads one kind of answer: its body as the agent hands it over, piece by
// piece, then the record or the call's error once the exchange has ended.
template <class T>
class ResponseReader : public http::BodySink {
 public:
  virtual CallResult<T> finish(const http::Response& response) = 0;
};

// Makes a fresh reader for each answer.
template <class T>
using ReadAs = std::unique_ptr<ResponseReader<T>> (*)();

std::unique_ptr<ResponseReader<Branch>> parse_branch_response();
std::unique_ptr<ResponseReader<Tag>> parse_tag_response();
std::unique_ptr<ResponseReader<Namespace>> parse_namespace_response();
std::unique_ptr<ResponseReader<Table>> parse_table_response();
std::unique_ptr<ResponseReader<CatalogRef>> parse_ref_response();

template <class T>
struct CatalogPage {
  std::vector<T> records;
  OptText next_token;  // absent: this was the last page
};

// Makes a fresh reader for each page that keeps its first `most` records
// (none: all of them). The records past them are read as every record is,
// so the page fails as it would whole, but they are not kept.
template <class Record>
using PageReadAs = std::unique_ptr<ResponseReader<CatalogPage<Record>>> (*)(std::optional<std::uint64_t> most);

std::unique_ptr<ResponseReader<CatalogPage<Branch>>> parse_branches_page(std::optional<std::uint64_t> most);
std::unique_ptr<ResponseReader<CatalogPage<Tag>>> parse_tags_page(std::optional<std::uint64_t> most);
std::unique_ptr<ResponseReader<CatalogPage<Namespace>>> parse_namespaces_page(std::optional<std::uint64_t> most);
std::unique_ptr<ResponseReader<CatalogPage<Table>>> parse_tables_page(std::optional<std::uint64_t> most);
std::unique_ptr<ResponseReader<CatalogPage<Commit>>> parse_commits_page(std::optional<std::uint64_t> most);
// The same, keeping every record.
inline std::unique_ptr<ResponseReader<CatalogPage<Branch>>> parse_branches_page() {
  return parse_branches_page(std::nullopt);
}
inline std::unique_ptr<ResponseReader<CatalogPage<Tag>>> parse_tags_page() { return parse_tags_page(std::nullopt); }
inline std::unique_ptr<ResponseReader<CatalogPage<Namespace>>> parse_namespaces_page() {
  return parse_namespaces_page(std::nullopt);
}
inline std::unique_ptr<ResponseReader<CatalogPage<Table>>> parse_tables_page() {
  return parse_tables_page(std::nullopt);
}
inline std::unique_ptr<ResponseReader<CatalogPage<Commit>>> parse_commits_page() {
  return parse_commits_page(std::nullopt);
}

namespace iceberg {
std::unique_ptr<ResponseReader<LoadTableResult>> parse_load_table_response();
}  // namespace iceberg

CatalogCallError transport_error(http::TransportError error);

// A write answered 303 ("see other"): the agent does not follow it, and the
// answer is not the write's, whatever its body says.
bool unfollowed_see_other(const CatalogRequest& request, const http::Response& response);

// Sends a built request with the agent and reads its answer as it arrives;
// no response at all is a transport error.
template <class T>
CallResult<T> send(const http::Agent& agent, const CatalogRequest& request, ResponseReader<T>& reader) {
  auto response = agent.send(request, reader);
  if (!response.ok()) return err(transport_error(std::move(response).error()));
  if (unfollowed_see_other(request, *response))
    return err(CatalogCallError{CatalogCallError::InvalidResponse{response->status}});
  return reader.finish(*response);
}
template <class T>
CallResult<T> send(const http::Agent& agent, const CatalogRequest& request, ReadAs<T> read_as) {
  return send(agent, request, *read_as());
}

// An answer of `status` whose body is `body`, handed over in the pieces
// that begin at `cuts`, its length known when it is one piece (for tests).
template <class T>
CallResult<T> read_answer(ResponseReader<T>& reader, std::uint16_t status, std::string_view body,
                          const std::vector<std::size_t>& cuts = {}) {
  // One piece is the whole body, and its length known, as with most answers.
  reader.begin(status, cuts.empty() ? static_cast<std::int64_t>(body.size()) : -1);
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    reader.take(body.substr(from, cut - from));
    from = cut;
  }
  reader.take(body.substr(from));
  http::Response response;
  response.status = status;
  return reader.finish(response);
}
template <class T>
CallResult<T> read_answer(ReadAs<T> read_as, std::uint16_t status, std::string_view body,
                          const std::vector<std::size_t>& cuts = {}) {
  return read_answer(*read_as(), status, body, cuts);
}

// The refusal of `text` as the path parameter `argument`, or nothing when it
// can travel as a segment; for callers whose later request puts a name in
// its path, so that they can refuse it before the first is sent.
std::optional<PathNameError> path_name_error(const char* argument, std::string_view text);

// Encodings of the request target, exposed for their tests.
std::string encode_path_segment(std::string_view text);
std::string encode_form_value(std::string_view text);

}  // namespace korvane::api
