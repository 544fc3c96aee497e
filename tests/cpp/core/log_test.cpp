/*
 * Checks that log events are filtered by maximum level and by the sink's target filter, and that
 * installing another sink is refused. Captured events are read back through the helpers of
 * log_capture.h.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace korvane::log {
namespace {

class OtherSink : public Sink {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void log(const Record&) override {}
};

int evaluations = 0;
std::string counted(std::string s) {
  ++evaluations;
  return s;
}

TEST(Log, FiltersByMaxLevelAndSinkWithoutEvaluatingRejectedEvents) {
  korvane::testing::set_log_filter([](Level, std::string_view target) { return target != "muted"; });
  set_max_level(Level::Debug);
  evaluations = 0;
  KORVANE_TRACE("korvane::config", counted("too verbose"));
  // Both counted() calls run for this accepted event, one for the message and one for the field
  // value, giving the 2 evaluations expected below.
  KORVANE_DEBUG("korvane::config", counted("loaded config file"), {"path", counted("/x")});
  KORVANE_WARN("muted", "dropped by the sink");
  // The percent sign must arrive unchanged, so the message cannot be treated as a format string.
  KORVANE_ERROR("korvane::api", "Failed: 100%");

  auto events = korvane::testing::log_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(evaluations, 2);  // the TRACE event's message was never built
  EXPECT_EQ(events[0].level, Level::Debug);
  EXPECT_EQ(events[0].target, "korvane::config");
  EXPECT_EQ(events[0].message, "loaded config file");
  EXPECT_EQ(events[0].fields_text(), "path=/x;");
  EXPECT_GT(events[0].line, 0u);
  EXPECT_EQ(events[1].message, "Failed: 100%");
}

TEST(Log, SecondSinkIsRefused) { EXPECT_FALSE(install_sink(std::make_unique<OtherSink>())); }

}  // namespace
}  // namespace korvane::log
