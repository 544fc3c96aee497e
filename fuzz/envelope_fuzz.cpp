// Any body through the envelope, then its data through every record reader
// and its error body through the error-kind reader. A body the one-pass
// reader takes must read to the same record through the tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/envelope.h"
#include "api/error.h"
#include "api/wire.h"

using namespace korvane::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  Branch plain;
  bool taken = read_plain_success(
      body, [&](korvane::json::Scanner& s, int depth) { return read_plain_branch(s, depth, plain); });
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
