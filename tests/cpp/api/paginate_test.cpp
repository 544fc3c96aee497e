#include "api/paginate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvane::api::paginate {
namespace {

using Token = std::optional<std::string>;
using Count = std::optional<std::uint64_t>;

// What the service answers to one request; `failed` is a fetch that
// returned an error instead of a page.
struct Answer {
  std::size_t records;
  Token next_token;
  bool failed = false;
};

struct Request {
  Token token;
  Count records_wanted;
  friend bool operator==(const Request&, const Request&) = default;
};

struct Walk {
  std::vector<Request> requests;
  std::uint64_t handed_out = 0;
  Token repeated;  // the token of a RepeatedTokenError
};

void PrintTo(const Request& r, std::ostream* os) {
  *os << "{" << (r.token ? "\"" + *r.token + "\"" : "none") << ", "
      << (r.records_wanted ? std::to_string(*r.records_wanted) : "none") << "}";
}

// A caller as the paginator is one: hands out every record it holds, asks
// for a page only when it holds none, and after a failed fetch goes on as a
// caller calling next() again would. Answers beyond the requests are unused.
Walk walk(Count limit, const std::vector<Answer>& answers) {
  ListingState listing(limit);
  Walk out;
  std::size_t held = 0;
  auto fetch = [&](const Token& token) {
    out.requests.push_back({token, listing.records_wanted()});
    if (out.requests.size() > answers.size()) {
      ADD_FAILURE() << "asked for a page the service has no answer for";
      return false;
    }
    const Answer& a = answers[out.requests.size() - 1];
    if (a.failed) return false;
    auto arrived = listing.page_arrived(token, a.records, a.next_token);
    if (!arrived.ok()) {
      out.repeated = arrived.error().token;
      return false;
    }
    held = a.records;
    return true;
  };
  if (!fetch(std::nullopt)) return out;  // the list method fails; there is no listing
  while (!listing.limit_reached()) {
    if (held > 0) {
      --held;
      listing.count_handed_out();
      ++out.handed_out;
      continue;
    }
    Token token = listing.take_next_token();
    if (!token) break;
    fetch(token);
  }
  return out;
}

struct WalkCase {
  const char* name;
  Count limit;
  std::vector<Answer> answers;
  std::vector<Request> requests;
  std::uint64_t handed_out;
  Token repeated = std::nullopt;
};

const WalkCase kWalks[] = {
    {"no limit walks every page and never sends a count",
     std::nullopt,
     {{2, "t1"}, {1, std::nullopt}},
     {{std::nullopt, std::nullopt}, {"t1", std::nullopt}},
     3},
    {"a limit counts down across pages", 5, {{3, "t1"}, {3, "t2"}}, {{std::nullopt, 5}, {"t1", 2}}, 5},
    {"a limit met by the first page asks for no second one", 5, {{10, "t1"}}, {{std::nullopt, 5}}, 5},
    {"a limit of zero still asks for the first page and hands out nothing", 0, {{1, "t1"}}, {{std::nullopt, 0}}, 0},
    {"a limit beyond the listing ends with its last page",
     100,
     {{2, "t1"}, {1, std::nullopt}},
     {{std::nullopt, 100}, {"t1", 98}},
     3},
    {"empty pages with new tokens do not end the listing",
     std::nullopt,
     {{0, "t1"}, {0, "t2"}, {1, std::nullopt}},
     {{std::nullopt, std::nullopt}, {"t1", std::nullopt}, {"t2", std::nullopt}},
     1},
    {"an empty page without a token ends the listing",
     std::nullopt,
     {{1, "t1"}, {0, std::nullopt}},
     {{std::nullopt, std::nullopt}, {"t1", std::nullopt}},
     1},
    {"the empty text is a token",
     std::nullopt,
     {{1, ""}, {1, std::nullopt}},
     {{std::nullopt, std::nullopt}, {"", std::nullopt}},
     2},
    {"an empty page naming the token it was asked with is an error",
     std::nullopt,
     {{0, "same"}, {0, "same"}},
     {{std::nullopt, std::nullopt}, {"same", std::nullopt}},
     0,
     "same"},
    {"the empty token repeated on an empty page is an error too",
     3,
     {{1, ""}, {0, ""}},
     {{std::nullopt, 3}, {"", 2}},
     1,
     ""},
    {"a page with records may name its own token again",
     std::nullopt,
     {{1, "t"}, {1, "t"}, {0, std::nullopt}},
     {{std::nullopt, std::nullopt}, {"t", std::nullopt}, {"t", std::nullopt}},
     2},
    {"an empty first page with a token is not a repetition",
     std::nullopt,
     {{0, "t1"}, {1, std::nullopt}},
     {{std::nullopt, std::nullopt}, {"t1", std::nullopt}},
     1},
    {"a failed fetch ends the listing",
     std::nullopt,
     {{1, "t1"}, {0, std::nullopt, true}},
     {{std::nullopt, std::nullopt}, {"t1", std::nullopt}},
     1},
};

TEST(ListingState, Walks) {
  for (const auto& c : kWalks) {
    SCOPED_TRACE(c.name);
    Walk got = walk(c.limit, c.answers);
    EXPECT_EQ(got.requests, c.requests);
    EXPECT_EQ(got.handed_out, c.handed_out);
    EXPECT_EQ(got.repeated, c.repeated);
  }
}

TEST(ListingState, NothingFollowsARepeatedToken) {
  ListingState listing(std::nullopt);
  ASSERT_TRUE(listing.page_arrived(std::nullopt, 0, "same").ok());
  Token token = listing.take_next_token();
  ASSERT_EQ(token, "same");
  auto arrived = listing.page_arrived(token, 0, "same");
  ASSERT_FALSE(arrived.ok());
  EXPECT_EQ(arrived.error().text(),
            "the service answered an empty page with the same pagination token 'same' it was asked for; "
            "the listing cannot go on");
  EXPECT_EQ(listing.take_next_token(), std::nullopt);
}

// One step (a next() of the paginator) over `empties` pages without a record,
// each naming another page, and then a page of one record: the step asks for
// pages while it may, and a step after a stopped one goes on from the token
// it kept.
struct EmptyRun {
  std::uint64_t empties;
  std::uint64_t asked_in_first_step;
  bool stopped;
};

const EmptyRun kEmptyRuns[] = {
    {0, 1, false},
    {99, 100, false},  // the hundredth page holds the record
    {100, 100, true},  // the hundredth page still held none
    {250, 100, true},
};

TEST(ListingState, OneStepAsksForAHundredEmptyPagesAtMost) {
  for (const auto& c : kEmptyRuns) {
    SCOPED_TRACE(c.empties);
    ListingState listing(std::nullopt);
    ASSERT_TRUE(listing.page_arrived(std::nullopt, 0, "t0").ok());  // the list method's page
    std::uint64_t served = 0;
    auto answer = [&](const Token& token) {
      const bool last = served == c.empties;
      ++served;
      auto arrived = listing.page_arrived(token, last ? 1 : 0, last ? Token() : Token("t" + std::to_string(served)));
      EXPECT_TRUE(arrived.ok());
      return last;
    };
    // Steps until a record comes; each asks while it may.
    std::vector<std::uint64_t> asked_per_step;
    std::vector<bool> stopped;
    bool got = false;
    while (!got && asked_per_step.size() < 10) {
      listing.begin_step();
      std::uint64_t asked = 0;
      bool was_stopped = false;
      while (true) {
        auto may = listing.may_ask();
        if (!may.ok()) {
          EXPECT_EQ(may.error().pages, kEmptyPagesPerStep);
          was_stopped = true;
          break;
        }
        Token token = listing.take_next_token();
        ASSERT_TRUE(token.has_value());
        ++asked;
        if (answer(token)) {
          got = true;
          break;
        }
      }
      asked_per_step.push_back(asked);
      stopped.push_back(was_stopped);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(asked_per_step.front(), c.asked_in_first_step);
    EXPECT_EQ(stopped.front(), c.stopped);
    EXPECT_EQ(served, c.empties + 1);  // nothing lost, nothing asked twice
    EXPECT_EQ(asked_per_step.size(), c.empties / kEmptyPagesPerStep + 1);
  }
}

TEST(ListingState, AStepWithoutATokenLeftIsNotStopped) {
  ListingState listing(std::nullopt);
  ASSERT_TRUE(listing.page_arrived(std::nullopt, 0, "t").ok());
  listing.begin_step();
  for (std::uint64_t i = 1; i < kEmptyPagesPerStep; ++i) {
    ASSERT_TRUE(listing.may_ask().ok());
    Token token = listing.take_next_token();
    ASSERT_TRUE(listing.page_arrived(token, 0, "t" + std::to_string(i)).ok());
  }
  ASSERT_TRUE(listing.may_ask().ok());
  Token token = listing.take_next_token();
  ASSERT_TRUE(listing.page_arrived(token, 0, std::nullopt).ok());
  EXPECT_TRUE(listing.may_ask().ok());  // the end of the listing, not a stop
  EXPECT_EQ(listing.take_next_token(), std::nullopt);
}

}  // namespace
}  // namespace korvane::api::paginate
