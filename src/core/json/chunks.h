// The JSON reader for a text that arrives in pieces: it takes each piece as
// it comes and resumes where the last one ended, so the text is never held
// whole. It reports the values to a handler in document order, and its
// failures are those of Document::parse, texts and positions alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/json/scanner.h"

namespace korvane::json {

// What a ChunkReader found, in document order. A string (a key too) comes
// whole and unescaped; its text is valid during the call only.
class Events {
 public:
  virtual ~Events() = default;
  virtual void null_value() = 0;
  virtual void bool_value(bool value) = 0;
  virtual void number_value(const Number& number) = 0;
  virtual void string_value(std::string_view text) = 0;
  virtual void key(std::string_view text) = 0;
  virtual void begin_container(Kind kind) = 0;  // Array or Object
  virtual void end_container(std::uint32_t count) = 0;
};

class ChunkReader {
 public:
  explicit ChunkReader(Events& events) : events_(events) {}

  // The next piece of the text. Once the value has ended or failed, later
  // pieces are only counted (for the size limit).
  void take(std::string_view chunk);
  // The text has ended. False with the failure Document::parse would give.
  bool finish(JsonError& error);
  // "trailing characters ..." when the text went on after the value.
  const JsonError* trailing() const { return has_trailing_ ? &trailing_ : nullptr; }
  // Containers open around the next event's value.
  int depth() const { return static_cast<int>(stack_.size()); }

 private:
  enum class State : std::uint8_t {
    Value,        // a value, white space first
    ArrayFirst,   // after '[': a value or ']'
    ArrayNext,    // after ',': a value, not ']'
    ArrayAfter,   // after an element: ',' or ']'
    ObjectFirst,  // after '{': a key or '}'
    ObjectKey,    // after ',': a key
    ObjectColon,  // after a key: ':'
    ObjectAfter,  // after a member's value: ',' or '}'
    TopAfter,     // after the value: only white space
    String,       // inside a string or a key
    Literal,      // inside true, false or null
    Number,       // inside a number
    DeepPeek,     // nested too deep: the failure is placed after the next byte
    Done,         // the value ended with trailing text, or failed
  };
  struct Frame {
    Kind kind;
    std::uint32_t count = 0;
  };

  void run(const unsigned char* p, std::size_t n);
  // Each reads from p[i] on and returns where it stopped.
  std::size_t structure(const unsigned char* p, std::size_t i, std::size_t n);
  std::size_t string(const unsigned char* p, std::size_t i, std::size_t n);
  bool string_escape(const unsigned char* p, std::size_t& i, std::size_t n);
  // A byte that starts a value, at p[i]; false when it failed.
  bool start_value(unsigned char c, std::uint64_t at);
  // The number's text has ended before `next` (-1: at the text's end).
  bool end_number(int next, std::uint64_t next_at);
  void value_done();
  bool close_container();

  void fail(std::string_view message, std::uint64_t consumed);
  // A failure whose position takes in the byte at `at`, which is `byte`.
  void fail_after(std::string_view message, std::uint64_t at, unsigned char byte);

  Events& events_;
  State state_ = State::Value;
  std::vector<Frame> stack_;
  std::uint64_t base_ = 0;  // where the piece being read starts in the text
  std::uint64_t size_ = 0;  // the bytes taken so far
  // Lines of the text before the last consumed line break, for positions.
  std::uint64_t line_ = 1;
  std::uint64_t line_start_ = 0;

  // The string being read: its unescaped text, whether it is a key, and
  // where an escape or a UTF-8 sequence cut by a piece's end stands.
  std::string text_;
  bool is_key_ = false;
  enum class Escape : std::uint8_t { None, Backslash, Hex, LowBackslash, LowU, LowHex } escape_ = Escape::None;
  int hex_left_ = 0;
  std::uint32_t hex_ = 0;
  std::uint32_t high_ = 0;
  std::uint64_t high_end_ = 0;  // where the leading surrogate's escape ended
  unsigned char partial_[4] = {0};
  std::size_t partial_len_ = 0;
  std::uint64_t partial_at_ = 0;

  std::string_view literal_;
  std::size_t literal_at_ = 0;
  std::string number_;
  std::uint64_t number_at_ = 0;
  std::uint64_t deep_at_ = 0;

  bool failed_ = false;
  JsonError error_;
  bool has_trailing_ = false;
  JsonError trailing_;
};

// Builds a Document from a ChunkReader's events: the tree of one value
// (and the values inside it), its strings held in the document.
class DocumentBuilder : public Events {
 public:
  DocumentBuilder();
  void null_value() override;
  void bool_value(bool value) override;
  void number_value(const Number& number) override;
  void string_value(std::string_view text) override;
  void key(std::string_view text) override { string_value(text); }
  void begin_container(Kind kind) override;
  void end_container(std::uint32_t count) override;
  // Whether a whole value has been built.
  bool complete() const { return open_.empty() && built_; }
  // The document of the value built; the builder starts afresh.
  std::shared_ptr<const Document> take();
  // The value built, valid until clear(), which starts afresh in the same
  // room (for values read and dropped one after another).
  Value value() const { return doc_->root(); }
  void clear();

 private:
  Document::Node& push(Kind kind);
  std::shared_ptr<Document> doc_;
  std::vector<std::uint32_t> open_;
  bool built_ = false;
};

}  // namespace korvane::json
