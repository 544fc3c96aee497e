// The JSON reader: one pass over a body text into a compact document-order
// tree whose strings are views into the body (only strings with escapes are
// copied). Reading errors carry the exact texts and positions that the
// catalog and job layers report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace korvane::json {

enum class Kind : std::uint8_t { Null, Bool, UInt, NegInt, Float, String, Array, Object };

// A failure of reading a body text. `line` 0 means the failure has no position.
struct JsonError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  // "msg at line L column C", or the message alone without a position.
  std::string display() const;
  // Error("msg", line: L, column: C)
  std::string debug() const;
};

inline constexpr int kMaxDepth = 127;
// The longest text a Document holds; a longer one is refused ("body too large").
inline constexpr std::size_t kMaxDocumentSize = std::numeric_limits<std::uint32_t>::max() - 1;

class Document;
class Scanner;

// A view of one value of a Document; valid while the document lives.
class Value {
 public:
  Value() = default;

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_string() const { return kind() == Kind::String; }
  bool as_bool() const;
  std::uint64_t as_uint() const;
  std::int64_t as_negint() const;
  double as_float() const;
  std::string_view as_string() const;
  // Elements of an array, members of an object (document order, repeats kept).
  std::uint32_t size() const;

  // The first child (array element, or object key followed by its value).
  Value first_child() const;
  // The value after this one and its subtree, inside the same container.
  Value next_sibling() const;

  const Document* document() const { return doc_; }
  std::uint32_t index() const { return index_; }

 private:
  friend class Document;
  Value(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const Document* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

// Iterates the elements of an array value.
class Elements {
 public:
  explicit Elements(Value array) : array_(array) {}
  class iterator {
   public:
    iterator(Value v, std::uint32_t left) : v_(v), left_(left) {}
    Value operator*() const { return v_; }
    iterator& operator++() {
      if (--left_ != 0) v_ = v_.next_sibling();
      return *this;
    }
    bool operator!=(const iterator& o) const { return left_ != o.left_; }

   private:
    Value v_;
    std::uint32_t left_;
  };
  iterator begin() const { return {array_.size() ? array_.first_child() : Value(), array_.size()}; }
  iterator end() const { return {Value(), 0}; }

 private:
  Value array_;
};

struct Member {
  std::string_view key;
  Value value;
};

// Iterates the members of an object value in document order, repeats kept.
class Members {
 public:
  explicit Members(Value object) : object_(object) {}
  class iterator {
   public:
    iterator(Value key, std::uint32_t left) : key_(key), left_(left) {}
    Member operator*() const { return {key_.as_string(), key_.next_sibling()}; }
    iterator& operator++() {
      if (--left_ != 0) key_ = key_.next_sibling().next_sibling();
      return *this;
    }
    bool operator!=(const iterator& o) const { return left_ != o.left_; }

   private:
    Value key_;
    std::uint32_t left_;
  };
  iterator begin() const { return {object_.size() ? object_.first_child() : Value(), object_.size()}; }
  iterator end() const { return {Value(), 0}; }

 private:
  Value object_;
};

// A parsed body. It owns the body text, which its strings point into (one
// built from pieces by a DocumentBuilder has no text: its strings are its own).
class Document {
 public:
  struct Parsed;
  // Parses one JSON value. Anything but white space after it is not an error
  // here: it is reported by `trailing()`, because callers decide on the
  // document's form before they look at what follows it.
  static Result<std::shared_ptr<const Document>, JsonError> parse(std::string body);

  Value root() const { return Value(this, 0); }
  // The text the document was read from.
  std::string_view text() const { return body_; }
  // "trailing characters at line L column C" when the body goes on after the value.
  const JsonError* trailing() const { return has_trailing_ ? &trailing_ : nullptr; }

  struct Node {
    Kind kind;
    bool in_arena;       // a string that had escapes lives in the arena
    std::uint32_t len;   // string length, or element/member count
    std::uint32_t next;  // index past this node's subtree
    union {
      bool b;
      std::uint64_t u;
      std::int64_t i;
      double d;
      std::uint64_t offset;  // string start in the body or the arena
    };
  };
  const Node& node(std::uint32_t i) const { return nodes_[i]; }
  std::string_view string_at(const Node& n) const {
    return std::string_view((n.in_arena ? arena_.data() : body_.data()) + n.offset, n.len);
  }

 private:
  friend struct TreeBuilder;
  friend class DocumentBuilder;
  friend Result<std::shared_ptr<const Document>, JsonError> parse_subtree(Scanner& s, int depth);
  std::string body_;
  std::string arena_;
  std::vector<Node> nodes_;
  JsonError trailing_;
  bool has_trailing_ = false;
};

// A value together with the document that keeps it alive.
class OwnedValue {
 public:
  OwnedValue() = default;
  OwnedValue(std::shared_ptr<const Document> doc, Value v) : doc_(std::move(doc)), value_(v) {}
  // A shared empty object, used where an absent member counts as {}.
  static OwnedValue empty_object();
  Value value() const { return value_; }
  bool valid() const { return doc_ != nullptr; }

 private:
  std::shared_ptr<const Document> doc_;
  Value value_;
};

inline Kind Value::kind() const { return doc_->node(index_).kind; }
inline bool Value::as_bool() const { return doc_->node(index_).b; }
inline std::uint64_t Value::as_uint() const { return doc_->node(index_).u; }
inline std::int64_t Value::as_negint() const { return doc_->node(index_).i; }
inline double Value::as_float() const { return doc_->node(index_).d; }
inline std::string_view Value::as_string() const { return doc_->string_at(doc_->node(index_)); }
inline std::uint32_t Value::size() const { return doc_->node(index_).len; }
inline Value Value::first_child() const { return Value(doc_, index_ + 1); }
inline Value Value::next_sibling() const { return Value(doc_, doc_->node(index_).next); }

}  // namespace korvane::json
