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
  explicit ChunkReader(Events& events);
  ~ChunkReader();
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // The next piece of the text. Once the value has ended or failed, later
  // pieces are only counted (for the size limit).
  void take(std::string_view chunk);
  // The text has ended. False with the failure Document::parse would give.
  bool finish(JsonError& error);
  // "trailing characters ..." when the text went on after the value.
  const JsonError* trailing() const;
  // Containers open around the next event's value.
  int depth() const;
  // Called from a handler: what is left of the innermost open container is
  // read for its syntax and its failures only, without events, and its own
  // end comes as usual. Stops building, never the reading of what follows.
  void skip_rest_of_container();

 private:
  class Machine;  // chunks_internal.h
  Machine& machine();
  Events& events_;
  // Made at the first piece: most envelopes of a body read in one pass never get one.
  std::unique_ptr<Machine> machine_;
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
