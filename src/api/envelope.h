// The response envelope of every catalog REST answer and its error body.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/chunks.h"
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

// Reads a whole response body through its tree: the failure form is tried
// before the success form. Syntax errors carry their position; "data did
// not match any variant of untagged enum RawApiResponse" has none. Answers
// are read as they arrive (EnvelopeReader) or in one pass
// (read_plain_success): this reading of a whole text is only the tests' and
// the fuzzers' reference, which those readers are held to.
Result<RawApiResponse, json::JsonError> read_response_envelope(std::string body);

// Reads a body as it arrives, piece by piece, to what read_response_envelope
// gives for the whole text, without ever holding the text: the envelope's
// error and ref members are kept as small trees, its metadata read from the
// events, and the data value as the caller asks.
class EnvelopeReader final : private json::Events {
 public:
  enum class Data : std::uint8_t {
    Tree,      // the data value kept whole, as a tree
    Elements,  // an array's elements handed to `element` one by one as each ends, none kept
    Skip,      // checked for its syntax only
  };
  // Takes each element of an array data value with its index; false stops
  // the elements being read (their syntax is still checked).
  using ElementReader = std::function<bool(json::Value element, std::uint64_t index)>;

  explicit EnvelopeReader(Data data, ElementReader element = {});
  void take(std::string_view piece) { reader_.take(piece); }
  // The body has ended. With Data::Elements, an array data value has been
  // given to the element reader and the success form's data is empty
  // (data_was_array() tells); any other data value is kept as a tree.
  Result<RawApiResponse, json::JsonError> finish();
  bool data_was_array() const { return elements_; }

  // The envelope's own members, in the order of their table (envelope.cpp).
  enum class Role : std::uint8_t { Error, Data, Metadata, Ref, Other };

 private:
  void null_value() override;
  void bool_value(bool value) override;
  void number_value(const json::Number& number) override;
  void string_value(std::string_view text) override;
  void key(std::string_view text) override;
  void begin_container(json::Kind kind) override;
  void end_container(std::uint32_t count) override;
  // Where the next event goes (nowhere: nullptr), and what a value ending
  // at the envelope's level or in the data array means.
  void route();
  void value_ended();

  // The metadata member read from its events as its tree would be read: it
  // comes in every answer, and is too small to be worth a tree.
  class Metadata final : public json::Events {
   public:
    // Whether a metadata value came and has the form of one.
    bool read(RawMetadata& out);

   private:
    void null_value() override { scalar(json::Kind::Null, {}); }
    void bool_value(bool) override { scalar(json::Kind::Bool, {}); }
    void number_value(const json::Number&) override { scalar(json::Kind::UInt, {}); }
    void string_value(std::string_view text) override { scalar(json::Kind::String, text); }
    void key(std::string_view text) override;
    void begin_container(json::Kind kind) override;
    void end_container(std::uint32_t count) override;
    void scalar(json::Kind kind, std::string_view text);
    // The value for the token: a string or null, nothing else.
    void token(json::Kind kind, std::string_view text);

    int depth_ = 0;  // containers open inside the metadata value
    bool came_ = false, fits_ = true, at_token_ = false, seen_ = false;
    json::Kind kind_ = json::Kind::Null;
    std::uint32_t elements_ = 0;
    std::optional<std::string> token_;
  };

  Data data_;
  ElementReader element_;
  json::ChunkReader reader_{*this};
  int depth_ = 0;  // containers open around the next event
  bool root_object_ = false;
  Role member_ = Role::Other;
  std::array<std::uint32_t, 4> seen_{};  // how often each of the envelope's members came
  json::DocumentBuilder error_, data_tree_, ref_, item_;
  Metadata metadata_;
  json::Events* member_sink_ = nullptr;  // where the current member's value goes
  json::Events* sink_ = nullptr;
  bool elements_ = false;  // the data value is an array read element by element
  bool in_elements_ = false;
  bool elements_stopped_ = false;
  std::uint64_t next_index_ = 0;
};

// Reads the data value of a plain success form: the scanner stands at it,
// `depth` containers open around it. False when it is not in its plain form.
using PlainDataReader = std::function<bool(json::Scanner& s, int depth)>;

// The common answer read in one pass over a whole body that came in one
// piece, without a tree: the success form with "data" and "metadata" once
// each, no "error" or "ref" member, a plain data value, and nothing after
// it. False for any other body, which the envelope's readers then read to
// their exact result or error.
bool read_plain_success(std::string_view body, const PlainDataReader& read_data);

}  // namespace korvane::api
