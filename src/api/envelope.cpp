#include "api/envelope.h"

#include "core/json/json.h"
#include "core/json/scanner.h"

#include <array>
#include <iterator>
#include <utility>

namespace korvane::api {

namespace {

using json::Kind;
using json::Value;
using Role = EnvelopeReader::Role;

// The envelope's own members, one row each; any other member is the
// service's own and read by nobody.
struct EnvelopeMember {
  std::string_view key;
  Role role;
};
constexpr EnvelopeMember kMembers[] = {
    {"error", Role::Error},        // the failure form's one member: the error body
    {"data", Role::Data},          // the success form's value
    {"metadata", Role::Metadata},  // the success form's pagination token
    {"ref", Role::Ref},            // the success form's ref, when the answer names one
};

Role role_of(std::string_view key) {
  for (const EnvelopeMember& m : kMembers)
    if (m.key == key) return m.role;
  return Role::Other;
}

// How often each of the envelope's members came.
struct Seen {
  std::array<std::uint32_t, std::size(kMembers)> times{};
  // The times the member had come before.
  std::uint32_t count(Role role) { return role == Role::Other ? 0 : times[static_cast<std::size_t>(role)]++; }
  std::uint32_t of(Role role) const { return times[static_cast<std::size_t>(role)]; }
  // The members the success form needs, each once, and no repeated ref.
  bool success_members() const { return of(Role::Data) == 1 && of(Role::Metadata) == 1 && of(Role::Ref) <= 1; }
};

json::JsonError no_variant() {
  return json::JsonError{"data did not match any variant of untagged enum RawApiResponse", 0, 0};
}

// The failure form is tried before the success form: a body with one error
// member that reads as an error body is a failure, whatever else it holds.
// Text after the envelope is refused only once a form has been found.
template <class ReadError, class ReadSuccess>
Result<RawApiResponse, json::JsonError> choose_form(const Seen& seen, ReadError&& read_error,
                                                    ReadSuccess&& read_success, const json::JsonError* trailing) {
  RawApiResponse out;
  RawApiResponse::Error failure;
  RawApiResponse::Data success;
  if (seen.of(Role::Error) == 1 && read_error(failure.error)) out.form = std::move(failure);
  else if (seen.success_members() && read_success(success)) out.form = std::move(success);
  else return err(no_variant());
  if (trailing) return err(*trailing);
  return out;
}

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
  Role member = Role::Other;
  Seen seen;
  std::string arena;
  json::JsonError error;
  std::uint32_t count;
  bool read = json::scan_object(
      s, 0, error, arena, count,
      [&](const json::StringRef& k) {
        member = role_of(s.view(k, arena));
        arena.clear();
      },
      [&](int depth) {
        // A repeat rules the plain form out; so does any "error" member
        // (it may make the body the failure form) and a "ref", which has
        // its own checks: both are left to the streamed reader.
        if (seen.count(member) != 0) return false;
        switch (member) {
          case Role::Data: return read_data(s, depth);
          case Role::Metadata: return plain_metadata(s, depth);
          case Role::Error:
          case Role::Ref: return false;
          case Role::Other: break;
        }
        return json::skip_value(s, depth, error);
      });
  if (!read || !seen.success_members() || seen.of(Role::Ref) != 0) return false;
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
      if (!element_(item_.value(), next_index_)) {
        // The later elements are checked, not built; the members after
        // the data array are read as ever.
        elements_stopped_ = true;
        reader_.skip_rest_of_container();
      }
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
  member_ = role_of(text);
  const bool first = member_ != Role::Other && seen_[static_cast<std::size_t>(member_)]++ == 0;
  // Where each member of the table goes, in its order.
  json::Events* sinks[] = {&error_, data_ == Data::Skip ? nullptr : &data_tree_, &metadata_, &ref_};
  member_sink_ = first ? sinks[static_cast<std::size_t>(member_)] : nullptr;
}

void EnvelopeReader::begin_container(json::Kind kind) {
  if (depth_ == 0) {
    root_object_ = kind == json::Kind::Object;
    ++depth_;
    // No form is anything but an object: the rest is checked, not read.
    if (!root_object_) reader_.skip_rest_of_container();
    return;
  }
  if (depth_ == 1 && member_ == Role::Data && seen_[static_cast<std::size_t>(Role::Data)] == 1 &&
      data_ == Data::Elements && kind == json::Kind::Array) {
    elements_ = in_elements_ = true;
    member_sink_ = sink_ = nullptr;
    ++depth_;
    return;
  }
  route();
  if (sink_) sink_->begin_container(kind);
  ++depth_;
  // A member nobody reads (or a repeat) is only checked for its syntax.
  if (depth_ == 2 && !sink_) reader_.skip_rest_of_container();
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
  Seen seen{seen_};
  auto read_error = [&](RawApiError& out) {
    std::shared_ptr<const json::Document> doc = error_.take();
    return read_error_body(doc, doc->root(), out);
  };
  auto read_success = [&](RawApiResponse::Data& form) {
    if (!metadata_.read(form.metadata)) return false;
    if (seen.of(Role::Ref) == 1) {
      std::shared_ptr<const json::Document> ref = ref_.take();
      if (!ref->root().is_null()) {
        CatalogRef value;
        if (!read_ref(ref->root(), value)) return false;
        form.ref = std::move(value);
      }
    }
    if (data_tree_.complete()) {
      std::shared_ptr<const json::Document> data = data_tree_.take();
      form.data = json::OwnedValue(data, data->root());
    }
    return true;
  };
  return choose_form(seen, read_error, read_success, reader_.trailing());
}

// The tree reader: the tests' and the fuzzers' reference for the readers above.
Result<RawApiResponse, json::JsonError> read_response_envelope(std::string body) {
  auto parsed = json::Document::parse(std::move(body));
  if (!parsed.ok()) return err(std::move(parsed).error());
  std::shared_ptr<const json::Document> doc = std::move(parsed).value();
  Seen seen;
  std::array<Value, std::size(kMembers)> first;
  if (Value root = doc->root(); root.is_object()) {
    for (json::Member m : json::Members(root)) {
      const Role role = role_of(m.key);
      if (seen.count(role) == 0 && role != Role::Other) first[static_cast<std::size_t>(role)] = m.value;
    }
  }
  auto member = [&](Role role) { return first[static_cast<std::size_t>(role)]; };
  auto read_error = [&](RawApiError& out) { return read_error_body(doc, member(Role::Error), out); };
  auto read_success = [&](RawApiResponse::Data& form) {
    if (!read_metadata(member(Role::Metadata), form.metadata)) return false;
    if (seen.of(Role::Ref) == 1 && !member(Role::Ref).is_null()) {
      CatalogRef ref;
      if (!read_ref(member(Role::Ref), ref)) return false;
      form.ref = std::move(ref);
    }
    form.data = json::OwnedValue(doc, member(Role::Data));
    return true;
  };
  return choose_form(seen, read_error, read_success, doc->trailing());
}

}  // namespace korvane::api
