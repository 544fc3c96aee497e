// The YAML reading rules shared by the profile file and the project file.
// libyaml gives us the node tree with each scalar's raw text, style and tag;
// the record readers below decide what a scalar means in its position, so
// that "123" stays the text of its digits where text is expected and an
// unquoted "~" is null only where the format says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace korvane::config::yaml {

struct Mark {
  std::size_t line = 0;    // 1-based; 0 when unknown
  std::size_t column = 0;  // 1-based
};

// The reader's error. Only for diagnosis: callers wrap it in their own error.
struct Error {
  std::string message;
  Mark mark;

  std::string to_string() const;
};

enum class NodeKind { Scalar, Sequence, Mapping };
enum class ScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  NodeKind kind = NodeKind::Scalar;
  // Explicit tag as libyaml resolved it ("tag:yaml.org,2002:str", "!local");
  // empty for an untagged node.
  std::string tag;
  std::string text;  // a scalar's value
  ScalarStyle style = ScalarStyle::Plain;
  std::vector<NodePtr> items;                        // a sequence's elements
  std::vector<std::pair<NodePtr, NodePtr>> entries;  // a mapping's entries, in file order
  Mark mark;

  bool is_scalar() const { return kind == NodeKind::Scalar; }
  // An untagged plain scalar: the only kind whose text may mean null.
  bool is_plain() const { return is_scalar() && style == ScalarStyle::Plain && tag.empty(); }
  // Nothing after the colon.
  bool is_empty_value() const { return is_plain() && text.empty(); }
  // "~", "null", "Null", "NULL" or nothing, unquoted.
  bool is_null() const;
};

bool valid_utf8(std::string_view text);

// What a document may stand for with every alias counted as the node it
// names. An alias is read as a shared node, but a reader that copies values
// pays for each one again, so fan-outs of aliases (ten aliases of an anchor
// of ten aliases, and so on) are refused past these counts.
struct Limits {
  std::size_t nodes = SIZE_MAX;
  std::size_t text_bytes = SIZE_MAX;  // scalar texts and tags
};

// Exactly one document; none, or more than one, is an error. Aliases are
// resolved to the node of their anchor.
Result<NodePtr, Error> parse_document(std::string_view text, Limits limits = {});

// The bound of any text an error message takes from a document.
inline constexpr std::size_t kQuotedTextLimit = 1024;

// `text` as it is when it holds at most `limit` bytes; otherwise its first
// bytes, cut between characters, followed by "...(cut)".
std::string cut_text(std::string_view text, std::size_t limit = kQuotedTextLimit);

// "a string \"x\"", "a sequence", "a map" and so on, for invalid-type errors.
std::string describe(const Node& node);
Error invalid_type(const Node& node, std::string_view expected);

// The listed fields of a record, indexed like `names`; nullptr where absent.
// Unlisted keys are skipped; a listed key met twice is an error; a key that is
// not a scalar is an error ("field identifier"). An empty value is an empty
// record; anything else but a mapping is an invalid type for `expected`.
Result<std::vector<const Node*>, Error> record_fields(const Node& node, std::string_view expected,
                                                      std::initializer_list<std::string_view> names);

Error missing_field(const Node& record, std::string_view name);

// The entries of a mapping whose keys are free names (profiles, parameters,
// args). An empty value gives no entries.
Result<std::vector<std::pair<NodePtr, NodePtr>>, Error> map_entries(const Node& node, std::string_view expected);

// A key of a free-name mapping: any scalar, taken as its text.
Result<std::string, Error> key_text(const Node& key);

// Optional text: the null forms mean absent, any other scalar is its text,
// a mapping or sequence is an error.
Result<std::optional<std::string>, Error> optional_text(const Node* node);

// Any scalar as its text, without null handling.
Result<std::string, Error> scalar_text(const Node& node);

}  // namespace korvane::config::yaml
