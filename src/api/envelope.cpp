#include "api/envelope.h"

#include "core/json/json.h"
#include "core/json/json_internal.h"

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
