#include "api/envelope.h"

#include "core/json/json.h"
#include "core/json/scanner.h"

#include <utility>

namespace korvane::api {

namespace {

using json::Kind;
using json::Value;

// Readers of the envelope's own members, on the document-order tree: a
// repeated key does not fit, and a failure only means "this form does not fit".

bool opt_text(Value v, std::optional<std::string>& out) {
  if (v.is_null()) return out.reset(), true;
  if (!v.is_string()) return false;
  out.emplace(v.as_string());
  return true;
}

bool read_error_body(const std::shared_ptr<const json::Document>& doc, Value v, RawApiError& out) {
  auto context = [&](Value c) {
    if (c.is_null()) out.context.reset();
    else out.context.emplace(doc, c);
  };
  if (v.is_object()) {
    bool has_type = false, has_message = false, has_context = false;
    for (json::Member m : json::Members(v)) {
      if (m.key == "type") {
        if (has_type || !m.value.is_string()) return false;
        out.type.assign(m.value.as_string());
        has_type = true;
      } else if (m.key == "message") {
        if (has_message || !opt_text(m.value, out.message)) return false;
        has_message = true;
      } else if (m.key == "context") {
        if (has_context) return false;
        context(m.value);
        has_context = true;
      }
    }
    return has_type;
  }
  if (v.is_array()) {
    if (v.size() < 2 || v.size() > 3) return false;
    Value e = v.first_child();
    if (!opt_text(e, out.message)) return false;
    e = e.next_sibling();
    if (!e.is_string()) return false;
    out.type.assign(e.as_string());
    if (v.size() == 3) context(e.next_sibling());
    return true;
  }
  return false;
}

bool read_metadata(Value v, RawMetadata& out) {
  if (v.is_object()) {
    bool seen = false;
    for (json::Member m : json::Members(v)) {
      if (m.key != "pagination_token") continue;
      if (seen || !opt_text(m.value, out.pagination_token)) return false;
      seen = true;
    }
    return true;
  }
  if (v.is_array()) return v.size() == 1 && opt_text(v.first_child(), out.pagination_token);
  return false;
}

// The tag of the envelope's ref: a name, or a position among the three.
bool ref_tag(Value v, RefType& out) {
  if (v.kind() == Kind::UInt) {
    if (v.as_uint() > 2) return false;
    out = static_cast<RefType>(v.as_uint());
    return true;
  }
  if (!v.is_string()) return false;
  std::string_view s = v.as_string();
  if (s == "BRANCH") out = RefType::Branch;
  else if (s == "TAG") out = RefType::Tag;
  else if (s == "DETACHED") out = RefType::Detached;
  else return false;
  return true;
}

bool read_ref(Value v, CatalogRef& out) {
  if (v.is_object()) {
    Value type, name, hash;
    int types = 0, names = 0, hashes = 0;
    for (json::Member m : json::Members(v)) {
      if (m.key == "type") type = m.value, ++types;
      else if (m.key == "name") name = m.value, ++names;
      else if (m.key == "hash") hash = m.value, ++hashes;
    }
    if (types != 1 || !ref_tag(type, out.type)) return false;
    bool named = out.type != RefType::Detached;
    if (hashes != 1 || !hash.is_string()) return false;
    out.hash.assign(hash.as_string());
    if (named) {
      if (names != 1 || !name.is_string()) return false;
      out.name.assign(name.as_string());
    }
    return true;
  }
  if (v.is_array()) {
    if (v.size() == 0) return false;
    Value e = v.first_child();
    if (!ref_tag(e, out.type)) return false;
    std::uint32_t wanted = out.type == RefType::Detached ? 1 : 2;
    if (v.size() - 1 != wanted) return false;
    e = e.next_sibling();
    if (!e.is_string()) return false;
    if (wanted == 1) {
      out.hash.assign(e.as_string());
      return true;
    }
    out.name.assign(e.as_string());
    e = e.next_sibling();
    if (!e.is_string()) return false;
    out.hash.assign(e.as_string());
    return true;
  }
  return false;
}

bool read_failure_form(const std::shared_ptr<const json::Document>& doc, RawApiResponse& out) {
  Value root = doc->root();
  if (!root.is_object()) return false;
  Value error;
  int errors = 0;
  for (json::Member m : json::Members(root)) {
    if (m.key == "error") error = m.value, ++errors;
  }
  if (errors != 1) return false;
  RawApiResponse::Error form;
  if (!read_error_body(doc, error, form.error)) return false;
  out.form = std::move(form);
  return true;
}

bool read_success_form(const std::shared_ptr<const json::Document>& doc, RawApiResponse& out) {
  Value root = doc->root();
  if (!root.is_object()) return false;
  RawApiResponse::Data form;
  bool has_data = false, has_metadata = false, has_ref = false;
  for (json::Member m : json::Members(root)) {
    if (m.key == "data") {
      if (has_data) return false;
      form.data = json::OwnedValue(doc, m.value);
      has_data = true;
    } else if (m.key == "metadata") {
      if (has_metadata || !read_metadata(m.value, form.metadata)) return false;
      has_metadata = true;
    } else if (m.key == "ref") {
      if (has_ref) return false;
      has_ref = true;
      if (m.value.is_null()) continue;
      CatalogRef ref;
      if (!read_ref(m.value, ref)) return false;
      form.ref = std::move(ref);
    }
  }
  if (!has_data || !has_metadata) return false;
  out.form = std::move(form);
  return true;
}

// The metadata of the plain form: an object with at most one pagination
// token, a string or null.
bool plain_metadata(json::Scanner& s, int depth) {
  if (s.peek() != '{') return false;
  std::string arena;
  json::JsonError error;
  bool token = false, seen = false;
  std::uint32_t count;
  return json::scan_object(
      s, depth, error, arena, count,
      [&](const json::StringRef& k) {
        token = s.view(k, arena) == "pagination_token";
        arena.clear();
      },
      [&](int inner) {
        if (!token) return json::skip_value(s, inner, error);
        if (seen) return false;
        seen = true;
        if (s.peek() == 'n') return s.scan_literal("null", error);
        json::StringRef text;
        return s.peek() == '"' && s.scan_string(arena, text, error);
      });
}

}  // namespace

bool read_plain_success(std::string_view body, const PlainDataReader& read_data) {
  if (body.size() > json::kMaxDocumentSize) return false;  // the tree refuses it
  json::Scanner s(body);
  s.skip_ws();
  if (s.peek() != '{') return false;
  // Any "error" member may make it the failure form, and a "ref" has its own
  // checks: both are left to the tree.
  enum class Member { Data, Metadata, Refused, Other } member = Member::Other;
  bool has_data = false, has_metadata = false;
  std::string arena;
  json::JsonError error;
  std::uint32_t count;
  bool read = json::scan_object(
      s, 0, error, arena, count,
      [&](const json::StringRef& k) {
        std::string_view key = s.view(k, arena);
        member = key == "data"                    ? Member::Data
                 : key == "metadata"              ? Member::Metadata
                 : key == "error" || key == "ref" ? Member::Refused
                                                  : Member::Other;
        arena.clear();
      },
      [&](int depth) {
        switch (member) {
          case Member::Data:
            if (has_data) return false;
            has_data = true;
            return read_data(s, depth);
          case Member::Metadata:
            if (has_metadata) return false;
            has_metadata = true;
            return plain_metadata(s, depth);
          case Member::Refused: return false;
          case Member::Other: break;
        }
        return json::skip_value(s, depth, error);
      });
  if (!read || !has_data || !has_metadata) return false;
  s.skip_ws();
  return s.at_end();
}

// As read_metadata: an object with at most one "pagination_token" (a string
// or null) among any other members, or an array of just the token.
void EnvelopeReader::Metadata::scalar(json::Kind kind, std::string_view text) {
  if (depth_ == 0) {
    came_ = true;
    fits_ = false;
  } else if (depth_ == 1) {
    if (kind_ == json::Kind::Array) {
      if (elements_++ == 0) token(kind, text);
      else fits_ = false;
    } else if (at_token_) {
      token(kind, text);
    }
  }
}

void EnvelopeReader::Metadata::token(json::Kind kind, std::string_view text) {
  if (kind == json::Kind::String) token_.emplace(text);
  else if (kind == json::Kind::Null) token_.reset();
  else fits_ = false;
}

void EnvelopeReader::Metadata::key(std::string_view text) {
  if (depth_ != 1) return;
  at_token_ = text == "pagination_token";
  if (at_token_ && std::exchange(seen_, true)) fits_ = false;
}

void EnvelopeReader::Metadata::begin_container(json::Kind kind) {
  if (depth_ == 0) {
    came_ = true;
    kind_ = kind;
  } else if (depth_ == 1 && (kind_ == json::Kind::Array || at_token_)) {
    fits_ = false;  // a token that is not a text, or a second element
  }
  ++depth_;
}

void EnvelopeReader::Metadata::end_container(std::uint32_t count) {
  if (--depth_ == 0 && kind_ == json::Kind::Array && count != 1) fits_ = false;
}

bool EnvelopeReader::Metadata::read(RawMetadata& out) {
  if (!came_ || !fits_) return false;
  out.pagination_token = std::move(token_);
  return true;
}

EnvelopeReader::EnvelopeReader(Data data, ElementReader element) : data_(data), element_(std::move(element)) {}

void EnvelopeReader::route() {
  if (depth_ == 1) sink_ = member_sink_;
  else if (depth_ == 2 && in_elements_) sink_ = elements_stopped_ ? nullptr : &item_;
}

void EnvelopeReader::value_ended() {
  if (depth_ == 1) {
    sink_ = member_sink_ = nullptr;
  } else if (depth_ == 2 && in_elements_) {
    sink_ = nullptr;
    if (!elements_stopped_) {
      // The element's tree goes as soon as it has been read, and the next
      // one is built in its room.
      if (!element_(item_.value(), next_index_)) elements_stopped_ = true;
      item_.clear();
    }
    ++next_index_;
  }
}

void EnvelopeReader::null_value() {
  route();
  if (sink_) sink_->null_value();
  value_ended();
}
void EnvelopeReader::bool_value(bool value) {
  route();
  if (sink_) sink_->bool_value(value);
  value_ended();
}
void EnvelopeReader::number_value(const json::Number& number) {
  route();
  if (sink_) sink_->number_value(number);
  value_ended();
}
void EnvelopeReader::string_value(std::string_view text) {
  route();
  if (sink_) sink_->string_value(text);
  value_ended();
}

void EnvelopeReader::key(std::string_view text) {
  if (depth_ != 1) {
    if (sink_) sink_->key(text);
    return;
  }
  // Only the first of a repeated member can be the one a form takes: a
  // repeat rules out the form (but not the other one).
  if (text == "error") {
    member_sink_ = ++errors_ == 1 ? &error_ : nullptr;
  } else if (text == "data") {
    member_ = Member::Data;
    member_sink_ = ++datas_ == 1 && data_ != Data::Skip ? &data_tree_ : nullptr;
    return;
  } else if (text == "metadata") {
    member_sink_ = ++metadatas_ == 1 ? &metadata_ : nullptr;
  } else if (text == "ref") {
    member_sink_ = ++refs_ == 1 ? &ref_ : nullptr;
  } else {
    member_sink_ = nullptr;
  }
  member_ = Member::Other;
}

void EnvelopeReader::begin_container(json::Kind kind) {
  if (depth_ == 0) {
    root_object_ = kind == json::Kind::Object;
    ++depth_;
    return;
  }
  if (!root_object_) {
    ++depth_;
    return;
  }
  if (depth_ == 1 && member_ == Member::Data && datas_ == 1 && data_ == Data::Elements && kind == json::Kind::Array) {
    elements_ = in_elements_ = true;
    member_sink_ = sink_ = nullptr;
    ++depth_;
    return;
  }
  route();
  if (sink_) sink_->begin_container(kind);
  ++depth_;
}

void EnvelopeReader::end_container(std::uint32_t count) {
  --depth_;
  if (depth_ == 0 || !root_object_) return;
  if (depth_ == 1 && in_elements_) {
    in_elements_ = false;
    value_ended();
    return;
  }
  if (sink_) sink_->end_container(count);
  value_ended();
}

Result<RawApiResponse, json::JsonError> EnvelopeReader::finish() {
  json::JsonError error;
  if (!reader_.finish(error)) return err(std::move(error));
  RawApiResponse out;
  bool read = false;
  if (root_object_ && errors_ == 1) {
    std::shared_ptr<const json::Document> doc = error_.take();
    RawApiResponse::Error form;
    if (read_error_body(doc, doc->root(), form.error)) {
      out.form = std::move(form);
      read = true;
    }
  }
  if (!read && root_object_ && datas_ == 1 && metadatas_ == 1 && refs_ <= 1) {
    RawApiResponse::Data form;
    read = metadata_.read(form.metadata);
    if (read && refs_ == 1) {
      std::shared_ptr<const json::Document> ref = ref_.take();
      if (!ref->root().is_null()) {
        CatalogRef value;
        read = read_ref(ref->root(), value);
        form.ref = std::move(value);
      }
    }
    if (read && data_tree_.complete()) {
      std::shared_ptr<const json::Document> data = data_tree_.take();
      form.data = json::OwnedValue(data, data->root());
    }
    if (read) out.form = std::move(form);
  }
  if (!read) return err(json::JsonError{"data did not match any variant of untagged enum RawApiResponse", 0, 0});
  if (const json::JsonError* trailing = reader_.trailing()) return err(*trailing);
  return out;
}

Result<RawApiResponse, json::JsonError> read_response_envelope(std::string body) {
  auto parsed = json::Document::parse(std::move(body));
  if (!parsed.ok()) return err(std::move(parsed).error());
  std::shared_ptr<const json::Document> doc = std::move(parsed).value();
  RawApiResponse out;
  if (!read_failure_form(doc, out) && !read_success_form(doc, out)) {
    return err(json::JsonError{"data did not match any variant of untagged enum RawApiResponse", 0, 0});
  }
  if (const json::JsonError* trailing = doc->trailing()) return err(*trailing);
  return out;
}

}  // namespace korvane::api
