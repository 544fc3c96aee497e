// Helpers of the api tests: parse a text into a value, show a result.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/json.h"
#include "api/wire.h"

namespace korvane::api::testing {

// Keeps the parsed documents of a test alive.
class Docs {
 public:
  json::Value operator()(std::string text) {
    auto r = json::Document::parse(std::move(text));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    docs_.push_back(*r);
    return docs_.back()->root();
  }

 private:
  std::vector<std::shared_ptr<const json::Document>> docs_;
};

// The failure text, or "ok".
template <class R>
std::string outcome(const R& r) {
  return r.ok() ? std::string("ok") : r.error().text();
}

}  // namespace korvane::api::testing
