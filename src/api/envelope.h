// The response envelope of every catalog REST answer and its error body.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/json.h"
#include "api/types.h"
#include "core/result.h"

namespace korvane::api {

struct RawApiError {
  std::optional<std::string> message;
  std::string type;
  std::optional<json::OwnedValue> context;  // absent or null: none
};

struct RawMetadata {
  std::optional<std::string> pagination_token;
};

struct RawApiResponse {
  struct Error {
    RawApiError error;
  };
  struct Data {
    json::OwnedValue data;  // any JSON value, null included
    std::optional<CatalogRef> ref;
    RawMetadata metadata;
  };
  std::variant<Error, Data> form;
};

// Reads a response body: the failure form is tried before the success form.
// Syntax errors carry their position; "data did not match any variant of
// untagged enum RawApiResponse" has none.
Result<RawApiResponse, json::JsonError> read_response_envelope(std::string body);

// Reads the data value of a plain success form: the scanner stands at it,
// `depth` containers open around it. False when it is not in its plain form.
using PlainDataReader = std::function<bool(json::Scanner& s, int depth)>;

// The common answer read in one pass over the body, without a tree: the
// success form with "data" and "metadata" once each, no "error" or "ref"
// member, a plain data value, and nothing after it. False for any other
// body, which read_response_envelope then reads to its exact result or error.
bool read_plain_success(std::string_view body, const PlainDataReader& read_data);

}  // namespace korvane::api
