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

// The request could not be built (a header value that is not allowed);
// nothing was sent.
struct RequestBuildError {};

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

CallResult<Branch> parse_branch_response(http::Response response);
CallResult<Tag> parse_tag_response(http::Response response);
CallResult<Namespace> parse_namespace_response(http::Response response);
CallResult<Table> parse_table_response(http::Response response);
CallResult<CatalogRef> parse_ref_response(http::Response response);

template <class T>
struct CatalogPage {
  std::vector<T> records;
  OptText next_token;  // absent: this was the last page
};

CallResult<CatalogPage<Branch>> parse_branches_page(http::Response response);
CallResult<CatalogPage<Tag>> parse_tags_page(http::Response response);
CallResult<CatalogPage<Namespace>> parse_namespaces_page(http::Response response);
CallResult<CatalogPage<Table>> parse_tables_page(http::Response response);
CallResult<CatalogPage<Commit>> parse_commits_page(http::Response response);

namespace iceberg {
CallResult<LoadTableResult> parse_load_table_response(http::Response response);
}  // namespace iceberg

// Sends a built request with the agent; no response at all is a transport error.
CallResult<http::Response> send(const http::Agent& agent, const CatalogRequest& request);

// Encodings of the request target, exposed for their tests.
std::string encode_path_segment(std::string_view text);
std::string encode_form_value(std::string_view text);

}  // namespace korvane::api
