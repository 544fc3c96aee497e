#include "core/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::log {
namespace {

struct Seen {
  Level level;
  std::string target, message, fields;
  int line;
};

class RecordingSink : public Sink {
 public:
  explicit RecordingSink(std::vector<Seen>* out) : out_(out) {}
  bool enabled(Level level, std::string_view target) const override { return target != "muted"; }
  void log(const Record& r) override {
    std::string fields;
    for (const auto& f : r.fields) fields += std::string(f.name) + "=" + f.value + ";";
    out_->push_back({r.level, std::string(r.target), std::string(r.message), fields, static_cast<int>(r.line)});
  }

 private:
  std::vector<Seen>* out_;
};

std::vector<Seen>& seen() {
  static std::vector<Seen> events;
  static bool installed = install_sink(std::make_unique<RecordingSink>(&events));
  EXPECT_TRUE(installed);
  return events;
}

int evaluations = 0;
std::string counted(std::string s) {
  ++evaluations;
  return s;
}

TEST(Log, FiltersByMaxLevelAndSinkWithoutEvaluatingRejectedEvents) {
  auto& events = seen();
  events.clear();
  set_max_level(Level::Debug);
  evaluations = 0;
  KORVANE_TRACE("korvane::config", counted("too verbose"));
  KORVANE_DEBUG("korvane::config", counted("loaded config file"), {"path", counted("/x")});
  KORVANE_WARN("muted", "dropped by the sink");
  KORVANE_ERROR("korvane::api", "Failed: 100%");

  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(evaluations, 2);  // the TRACE event's message was never built
  EXPECT_EQ(events[0].level, Level::Debug);
  EXPECT_EQ(events[0].target, "korvane::config");
  EXPECT_EQ(events[0].message, "loaded config file");
  EXPECT_EQ(events[0].fields, "path=/x;");
  EXPECT_GT(events[0].line, 0);
  EXPECT_EQ(events[1].message, "Failed: 100%");
}

TEST(Log, SecondSinkIsRefused) {
  seen();
  std::vector<Seen> other;
  EXPECT_FALSE(install_sink(std::make_unique<RecordingSink>(&other)));
}

}  // namespace
}  // namespace korvane::log
