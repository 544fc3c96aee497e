// The rules of walking a paged listing, whatever its records and wherever its
// pages come from: how many records a limit still allows, which page to ask
// for next, and the answer that cannot lead anywhere. The caller fetches the
// pages and holds the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

namespace korvane::api::paginate {

// An empty page that came with the very token it was asked with: asking
// again would only repeat it.
struct RepeatedTokenError {
  std::string token;
  std::string text() const;
};

// As many pages in a row without a record as one step of the listing asks
// for; the last of them named yet another page.
struct EmptyPagesError {
  std::uint64_t pages;
  std::string text() const;
};

// The pages without a record that one step asks for at most: a service that
// answers empty pages with new tokens for ever would hold the step for ever.
inline constexpr std::uint64_t kEmptyPagesPerStep = 100;

class ListingState {
 public:
  // `limit` caps the records handed out over the whole listing; none is no cap.
  explicit ListingState(std::optional<std::uint64_t> limit) : limit_(limit) {}

  // Nothing more is handed out or asked for, even with records in hand.
  bool limit_reached() const;
  // The most records the next page should hold: what the limit still
  // allows (the whole limit for the first page), none without a limit.
  std::optional<std::uint64_t> records_wanted() const;
  void count_handed_out() { ++handed_out_; }

  // A step (one record asked for) begins.
  void begin_step() { empty_pages_ = 0; }
  // Whether the step may ask for another page: not after as many empty pages
  // as a step asks for. The token stays, for a later step.
  Status<EmptyPagesError> may_ask() const;
  // The token of the next page, taken out so that a failed fetch ends the
  // listing; none when no page follows.
  std::optional<std::string> take_next_token();
  // The page asked for with `asked` (none for the first page) held `records`
  // records and named `next_token`. Any text is a token, the empty one too,
  // and an empty page with a token is not the end of the listing.
  Status<RepeatedTokenError> page_arrived(const std::optional<std::string>& asked, std::size_t records,
                                          std::optional<std::string> next_token);

 private:
  std::optional<std::uint64_t> limit_;
  std::uint64_t handed_out_ = 0;
  std::uint64_t empty_pages_ = 0;  // in a row, in this step
  std::optional<std::string> next_token_;
};

}  // namespace korvane::api::paginate
