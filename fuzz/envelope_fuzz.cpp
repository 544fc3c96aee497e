// Any body through the envelope, then its data through every record reader
// and its error body through the error-kind reader. Read as it arrives, in
// pieces cut where the input's first bytes say, the body must read as the
// whole text does: the same tree or failure, the same envelope, the same page,
// and the same members after the data when the element reader stops early.
// A body the one-pass reader takes must read to the same record through the
// tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api/envelope.h"
#include "core/json/chunks.h"
#include "api/error.h"
#include "api/wire.h"

using namespace korvane::api;
namespace json = korvane::json;

namespace {

template <class Sink>
void feed(Sink& sink, std::string_view body, const std::vector<std::size_t>& cuts) {
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    sink.take(body.substr(from, cut - from));
    from = cut;
  }
  sink.take(body.substr(from));
}

bool same_tree(json::Value a, json::Value b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::Null: return true;
    case json::Kind::Bool: return a.as_bool() == b.as_bool();
    case json::Kind::UInt: return a.as_uint() == b.as_uint();
    case json::Kind::NegInt: return a.as_negint() == b.as_negint();
    case json::Kind::Float: {
      // -0.0 and 0.0 are told apart.
      const double x = a.as_float(), y = b.as_float();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case json::Kind::String: return a.as_string() == b.as_string();
    default: break;
  }
  if (a.size() != b.size()) return false;
  if (a.size() == 0) return true;
  json::Value x = a.first_child(), y = b.first_child();
  const std::uint32_t n = a.kind() == json::Kind::Object ? 2 * a.size() : a.size();
  for (std::uint32_t i = 0;; ++i) {
    if (!same_tree(x, y)) return false;
    if (i + 1 == n) return true;
    x = x.next_sibling();
    y = y.next_sibling();
  }
}

bool same_error(const json::JsonError& a, const json::JsonError& b) {
  return a.message == b.message && a.line == b.line && a.column == b.column;
}

void check_pieces(const std::string& body, const std::vector<std::size_t>& cuts) {
  // The tree.
  auto whole = json::Document::parse(body);
  json::DocumentBuilder builder;
  json::ChunkReader reader(builder);
  feed(reader, body, cuts);
  json::JsonError error;
  const bool read = reader.finish(error);
  if (read != whole.ok()) std::abort();
  if (!read) {
    if (!same_error(error, whole.error())) std::abort();
  } else {
    if (!same_tree(builder.take()->root(), (*whole)->root())) std::abort();
    const json::JsonError* t = reader.trailing();
    const json::JsonError* u = (*whole)->trailing();
    if ((t == nullptr) != (u == nullptr) || (t && !same_error(*t, *u))) std::abort();
  }
  // The envelope, and a page of branches read element by element.
  auto envelope = read_response_envelope(body);
  EnvelopeReader streamed(EnvelopeReader::Data::Tree);
  feed(streamed, body, cuts);
  auto got = streamed.finish();
  if (got.ok() != envelope.ok()) std::abort();
  if (!got.ok()) {
    if (!same_error(got.error(), envelope.error())) std::abort();
    return;
  }
  if (got->form.index() != envelope->form.index()) std::abort();
  // Readers that build less (an element reader that stops early, a data
  // value only checked) still read the members after the data: the form,
  // the token and the ref are those of the whole text.
  auto same_members = [&](const korvane::Result<RawApiResponse, json::JsonError>& r) {
    if (!r.ok() || r->form.index() != envelope->form.index()) std::abort();
    if (auto* d = std::get_if<RawApiResponse::Data>(&envelope->form)) {
      auto& e = std::get<RawApiResponse::Data>(r->form);
      if (e.metadata.pagination_token != d->metadata.pagination_token || e.ref.has_value() != d->ref.has_value() ||
          (e.ref && !(*e.ref == *d->ref)))
        std::abort();
    }
  };
  const std::uint64_t stop_at = body.size() % 4;
  EnvelopeReader stopped(EnvelopeReader::Data::Elements,
                         [&](json::Value, std::uint64_t index) { return index < stop_at; });
  feed(stopped, body, cuts);
  same_members(stopped.finish());
  EnvelopeReader skipped(EnvelopeReader::Data::Skip);
  feed(skipped, body, cuts);
  same_members(skipped.finish());
  if (auto* d = std::get_if<RawApiResponse::Data>(&envelope->form)) {
    auto& e = std::get<RawApiResponse::Data>(got->form);
    if (!same_tree(e.data.value(), d->data.value()) || e.metadata.pagination_token != d->metadata.pagination_token ||
        e.ref.has_value() != d->ref.has_value() || (e.ref && !(*e.ref == *d->ref)))
      std::abort();
    // A list read element by element as each ends: the records, or the
    // first failing element's text.
    std::vector<Branch> records;
    std::string failure;
    EnvelopeReader elements(EnvelopeReader::Data::Elements, [&](json::Value v, std::uint64_t index) {
      auto record = read_branch_element(v, index);
      if (!record.ok()) return failure = record.error().text(), false;
      records.push_back(std::move(record).value());
      return true;
    });
    feed(elements, body, cuts);
    auto page = elements.finish();
    if (!page.ok() || elements.data_was_array() != (d->data.value().kind() == json::Kind::Array)) std::abort();
    auto list = read_branch_list(d->data.value());
    if (elements.data_was_array()) {
      if (list.ok() != failure.empty()) std::abort();
      if (list.ok() ? !(*list == records) : list.error().text() != failure) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < 3 && i < size; ++i) cuts.push_back(data[i] * (size + 1) / 256);
  std::sort(cuts.begin(), cuts.end());
  check_pieces(body, cuts);
  Branch plain;
  bool taken =
      read_plain_success(body, [&](json::Scanner& s, int depth) { return read_plain_branch(s, depth, plain); });
  auto envelope = read_response_envelope(body);
  if (taken) {
    auto* d = envelope.ok() ? std::get_if<RawApiResponse::Data>(&envelope->form) : nullptr;
    if (d == nullptr) std::abort();
    auto tree = read_branch(d->data.value());
    if (!tree.ok() || !(*tree == plain)) std::abort();
  }
  if (!envelope.ok()) {
    (void)envelope.error().display();
    (void)envelope.error().debug();
    return 0;
  }
  if (auto* failure = std::get_if<RawApiResponse::Error>(&envelope->form)) {
    (void)error::from_raw_api_error(500, std::move(failure->error));
    return 0;
  }
  korvane::json::Value v = std::get<RawApiResponse::Data>(envelope->form).data.value();
  auto text = [](const auto& r) { return r.ok() ? std::string() : r.error().text(); };
  (void)text(read_branch(v));
  (void)text(read_tag(v));
  (void)text(read_namespace(v));
  (void)text(read_table(v));
  (void)text(read_branch_list(v));
  (void)text(read_tag_list(v));
  (void)text(read_namespace_list(v));
  (void)text(read_table_list(v));
  (void)text(read_commit_list(v));
  (void)text(read_catalog_ref(v));
  (void)text(read_api_error_kind("TABLE_NOT_FOUND", v));
  return 0;
}
