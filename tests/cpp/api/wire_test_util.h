// Helpers of the api tests: parse a text into a value, show a result.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json/json.h"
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

using Members = std::map<std::string, std::string>;  // key to raw JSON value

// An object of `base`'s members, changed by `set` and without `drop`.
inline std::string object_json(Members base, const Members& set, const std::vector<std::string>& drop) {
  for (const auto& [k, v] : set) base[k] = v;
  for (const auto& k : drop) base.erase(k);
  std::string out = "{";
  for (const auto& [k, v] : base) {
    if (out.size() > 1) out += ',';
    out += '"' + k + "\":" + v;
  }
  return out + "}";
}

// One row of a table of changed objects and the reading's outcome.
struct ObjectCase {
  Members set;
  std::vector<std::string> drop;
  std::string expected;
};

// The failure text, or "ok".
template <class R>
std::string outcome(const R& r) {
  return r.ok() ? std::string("ok") : r.error().text();
}

// Every text one byte away from `seed`: each byte dropped, and each of a
// few bytes that matter to JSON put before it or in its place (and at the
// end). A reader of outside text is held to the whole-text reader on these.
inline std::vector<std::string> nearby_bodies(const std::string& seed) {
  static const std::string bytes = "\"\\{}[],: 0-.eunlx\x01\xc3\xa9";
  std::vector<std::string> near;
  for (std::size_t i = 0; i <= seed.size(); ++i) {
    if (i < seed.size()) near.push_back(seed.substr(0, i) + seed.substr(i + 1));
    for (char b : bytes) {
      near.push_back(seed.substr(0, i) + b + seed.substr(i));
      if (i < seed.size()) near.push_back(seed.substr(0, i) + b + seed.substr(i + 1));
    }
  }
  return near;
}

}  // namespace korvane::api::testing
