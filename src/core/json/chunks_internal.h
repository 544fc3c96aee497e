// The state of a ChunkReader between two pieces of its text: where in the
// grammar the last piece ended, the containers open, the token cut by the
// piece's end. Private to src/core/json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/chunks.h"
#include "core/json/json_internal.h"

namespace korvane::json {

class ChunkReader::Machine {
 public:
  explicit Machine(Events& events) : events_(events) {}

  void take(std::string_view chunk);
  bool finish(JsonError& error);
  const JsonError* trailing() const { return has_trailing_ ? &trailing_ : nullptr; }
  int depth() const { return static_cast<int>(stack_.size()); }
  void skip_rest_of_container() {
    quiet_ = !stack_.empty();
    quiet_from_ = stack_.size();
  }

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
  // Here, where the compiler can fold it into string(): it runs once for
  // every string and key of a body.
  void string_done(std::string_view text) {
    if (is_key_) {
      if (!quiet()) events_.key(text);
      state_ = State::ObjectColon;
    } else {
      if (!quiet()) events_.string_value(text);
      value_done();
    }
  }
  // A byte that starts a value, at p[i]; false when it failed.
  bool start_value(unsigned char c, std::uint64_t at);
  // The number's text has ended before `next` (-1: at the text's end).
  bool end_number(int next, std::uint64_t next_at);
  void value_done();
  void close_container();
  // Whether events are held back: inside a container whose rest is skipped.
  bool quiet() const { return quiet_; }

  void fail(std::string_view message, std::uint64_t consumed);
  // A failure whose position takes in the byte at `at`, which is `byte`.
  void fail_after(std::string_view message, std::uint64_t at, unsigned char byte);
  void fail(const StringStep::Failure& failure);

  Events& events_;
  State state_ = State::Value;
  std::vector<Frame> stack_;
  bool quiet_ = false;
  std::size_t quiet_from_ = 0;  // the depth of the container whose rest is skipped
  std::uint64_t base_ = 0;      // where the piece being read starts in the text
  std::uint64_t size_ = 0;      // the bytes taken so far
  // Lines of the text before the last consumed line break, for positions.
  std::uint64_t line_ = 1;
  std::uint64_t line_start_ = 0;

  // The string being read: its unescaped text, whether it is a key, and
  // the string grammar's place in it.
  std::string text_;
  bool is_key_ = false;
  StringStep string_;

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

}  // namespace korvane::json
