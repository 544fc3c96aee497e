/*
 * These tests cover the conversions from service messages to the job types shown to callers,
 * without any server: job kinds, states and times, log lines, project snapshots, job contexts and
 * installation info. Most are tables of raw input against the expected value or exact error text,
 * and raw numbers are cast to enums to reach values the enums do not name. For snapshots, make_zip
 * builds real archives through a temporary file and declaring falsifies their size fields, so that
 * the reader's limits on inflated data can be tried.
 */
#include "jobs/job.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

namespace korvane::jobs {
namespace {

namespace helmsward = grpc::helmsward;

TEST(JobFromProto, ClampsKindAndState) {
  // Each row holds the raw status, the raw kind and what they become. Status 6 and kind 7 are
  // still recognised, while 7 and 8 are not. Unknown numbers fall back to Unspecified, not to the
  // nearest known value.
  const std::tuple<int, int, JobState, JobKind> cases[] = {
      {6, 7, JobState::Other, JobKind::TableImport},
      {7, 8, JobState::Unspecified, JobKind::Unspecified},
      {-1, -1, JobState::Unspecified, JobKind::Unspecified},
      {9, 200, JobState::Unspecified, JobKind::Unspecified},
      {1, 1, JobState::NotStarted, JobKind::Run},
  };
  for (const auto& [status, kind, state, job_kind] : cases) {
    helmsward::JobInfo info;
    info.status = static_cast<helmsward::JobState>(status);
    info.kind_type = static_cast<helmsward::JobKind>(kind);
    info.kind = "query";  // never shown
    Job job = job_from_proto(info);
    EXPECT_EQ(job.status, state) << status;
    EXPECT_EQ(job.kind, job_kind) << kind;
  }
}

// A timestamp that cannot be expressed as a calendar time leaves the field empty instead of
// failing the conversion.
TEST(JobFromProto, TimesAreAbsentUnlessRepresentable) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    bool present;
    int year, month, day, hour, minute, second;
  };
  // Seconds before 1970 are fine: -1 is the last second of 1969. Nanos of a full second or more
  // are accepted only as a leap second, so 1.5 billion passes at second 59 and is refused at 58.
  // Negative nanos, two full seconds of nanos and a date beyond the calendar's range are refused
  // as well.
  const Case cases[] = {
      {-1, 0, true, 1969, 12, 31, 23, 59, 59},
      {1, 999'999'999, true, 1970, 1, 1, 0, 0, 1},
      {1'704'067'200, 0, true, 2024, 1, 1, 0, 0, 0},
      {59, 1'500'000'000, true, 1970, 1, 1, 0, 0, 59},  // leap second
      {58, 1'500'000'000, false},
      {0, -1, false},
      {0, 2'000'000'000, false},
      {INT64_MAX, 0, false},
  };
  for (const auto& c : cases) {
    helmsward::JobInfo info;
    info.created_at = helmsward::Timestamp{c.seconds, c.nanos};
    Job job = job_from_proto(info);
    ASSERT_EQ(job.created_at.has_value(), c.present) << c.seconds << " " << c.nanos;
    EXPECT_FALSE(job.started_at.has_value());
    // Rows for absent times give no calendar fields, so there is nothing further to compare.
    if (!c.present) continue;
    EXPECT_EQ(job.created_at->year, c.year);
    EXPECT_EQ(job.created_at->month, c.month);
    EXPECT_EQ(job.created_at->day, c.day);
    EXPECT_EQ(job.created_at->hour, c.hour);
    EXPECT_EQ(job.created_at->minute, c.minute);
    EXPECT_EQ(job.created_at->second, c.second);
    // Nanos are kept as given: the leap second row reads second 59 with 1,500,000,000 nanoseconds
    // and does not roll over into the next minute.
    EXPECT_EQ(job.created_at->nanosecond, static_cast<std::uint32_t>(c.nanos));
  }
}

TEST(LogEventFromProto, RefusesAllButUserLines) {
  struct Case {
    int type, stream, level;
    const char* error;  // empty when accepted
    JobLogLevel want_level;
    JobLogStream want_stream;
  };
  // The row with both stream and level at 0 fixes the order of the checks: the stream is reported
  // first. Zero is named UNSPECIFIED in the error, and other unknown values appear as their
  // number.
  const Case cases[] = {
      {2, 2, 4, "", JobLogLevel::Info, JobLogStream::Stderr},
      {2, 1, 3, "", JobLogLevel::Debug, JobLogStream::Stdout},
      {2, 1, 1, "", JobLogLevel::Error, JobLogStream::Stdout},
      {2, 1, 5, "", JobLogLevel::Trace, JobLogStream::Stdout},
      {1, 1, 1, "not a user log"},
      {2, 0, 0, "invalid OutputStream: UNSPECIFIED"},
      {2, 3, 1, "invalid OutputStream: 3"},
      {2, -1, 1, "invalid OutputStream: -1"},
      {2, 1, 0, "invalid LogLevel: UNSPECIFIED"},
      {2, 1, 7, "invalid LogLevel: 7"},
      {2, 1, -2, "invalid LogLevel: -2"},
  };
  for (const auto& c : cases) {
    helmsward::RuntimeLogEvent e;
    e.type = static_cast<helmsward::LogType>(c.type);
    e.output_stream = static_cast<helmsward::OutputStream>(c.stream);
    e.level = static_cast<helmsward::LogLevel>(c.level);
    e.msg = "line";
    auto r = log_event_from_proto(e);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->level, c.want_level);
      EXPECT_EQ(r->stream, c.want_stream);
      EXPECT_EQ(r->message, "line");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(KindAndState, ReadBackFromText) {
  // Case is ignored and hyphens work like underscores. The joined spelling "TablePlanCreateApply"
  // is accepted too, and some kinds answer to two names, such as table_import and
  // table_data_import.
  const std::pair<const char*, JobKind> kinds[] = {
      {"TABLE_PLAN_CREATE_APPLY", JobKind::TablePlanCreateApply},
      {"table-plan-create-apply", JobKind::TablePlanCreateApply},
      {"TablePlanCreateApply", JobKind::TablePlanCreateApply},
      {"Unknown", JobKind::Unspecified},
      {"code_snapshot_run", JobKind::Run},
      {"Table_Data_Import", JobKind::TableImport},
      {"table_import", JobKind::TableImport},
  };
  for (const auto& [text, kind] : kinds) {
    auto r = job_kind_from_str(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, kind);
    // Whatever display_name prints must parse back to the same kind, so a change to one function
    // has to be matched in the other.
    EXPECT_EQ(*job_kind_from_str(display_name(kind)), kind);
  }
  // Spaces are not separators for kinds, nothing is trimmed, and a joined lower-case spelling is
  // not accepted for every kind. The error repeats the input unchanged.
  for (const char* bad : {"Table Import", "tabledataimport", "table plan create", " run", ""}) {
    auto r = job_kind_from_str(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), std::string("invalid job kind: ") + bad);
  }
  // States differ from kinds in that the spaced display form is accepted.
  for (const char* text : {"Not Started", "NOT_STARTED", "not-started"}) {
    auto r = job_state_from_str(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, JobState::NotStarted);
  }
  for (const char* bad : {"failed", "notstarted"}) {
    EXPECT_EQ(job_state_from_str(bad).error(), std::string("invalid job state: ") + bad);
  }
  EXPECT_EQ(display_name(JobKind::Unspecified), "Unknown");
  EXPECT_EQ(display_name(JobState::NotStarted), "Not Started");
}

// One archive member for make_zip. A name ending in a slash makes a directory, and its content is
// then ignored.
struct Entry {
  std::string name;
  std::string content;
  zip_int32_t method = ZIP_CM_DEFLATE;
};

std::string make_zip(const std::vector<Entry>& entries) {
  // This must be a writable array, because mkstemp replaces the X characters with the name it
  // picked.
  char path[] = "/tmp/korvane-zip-XXXXXX";
  int fd = ::mkstemp(path);
  ::close(fd);
  int error = 0;
  // The file already exists, created empty by mkstemp, so ZIP_TRUNCATE tells libzip to disregard
  // its contents and start a new archive.
  zip_t* z = zip_open(path, ZIP_TRUNCATE, &error);
  for (const auto& e : entries) {
    zip_int64_t index;
    if (e.name.back() == '/') {
      index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 means libzip neither copies nor frees the buffer. It reads the data when the
      // archive is closed, so the entries have to stay alive until then.
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      // A successful add hands the source over to the archive. After a failed one it still belongs
      // to the caller and has to be freed here.
      if (index < 0) {
        zip_source_free(src);  // a name already there: the archive keeps the first
        continue;
      }
      zip_set_file_compression(z, static_cast<zip_uint64_t>(index), e.method, 0);
    }
  }
  // The archive is written to disk at this point, so the file can be read back only afterwards.
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  std::remove(path);
  return buf.str();
}

// A snapshot is returned whole or not at all: one entry that is not text empties the result, even
// when the others are readable. Directories are left out without counting as a failure.
TEST(Snapshot, AllOrNothing) {
  using Files = std::unordered_map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string zip;
    Files expected;
  };
  const Case cases[] = {
      {"files and a directory",
       make_zip({{"models.py", "print(1)"}, {"sub/", ""}, {"sub/a.sql", "select 1", ZIP_CM_STORE}}),
       Files{{"models.py", "print(1)"}, {"sub/a.sql", "select 1"}}},
      {"one entry not text", make_zip({{"a.py", "x"}, {"pic.png", std::string("\x89PNG\xFF\xFE", 6)}}), Files{}},
      {"not an archive", "definitely not a zip", Files{}},
      {"empty", "", Files{}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_snapshot_zip(c.zip, "j"), c.expected) << c.name;
  // Support for bzip2 depends on how libzip was built, so the case runs only where such an archive
  // can be written. The reader is expected to return nothing for it.
  if (zip_compression_method_supported(ZIP_CM_BZIP2, 1)) {
    EXPECT_TRUE(read_snapshot_zip(make_zip({{"a.py", "x", ZIP_CM_BZIP2}}), "j").empty());
  }
}

// The uncompressed size that the first entry's local header and its central
// directory record declare, set to `declared`.
std::string declaring(std::string zip, std::uint32_t declared) {
  auto put = [&](std::size_t at) {
    // ZIP stores numbers with the low byte first, so 100 becomes 64 00 00 00 in hex.
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>(declared >> (8 * i));
  };
  // The size field lies 22 bytes into a local header, and the first local header starts the
  // archive. In a central directory record it lies 24 bytes after the start of the signature
  // searched for below.
  put(22);
  put(zip.find("PK\x01\x02") + 24);
  return zip;
}

TEST(Snapshot, InflatesOnlyWithinItsBound) {
  using project::InflateBound;
  using project::ZipError;
  const std::string zeros(1 << 20, '\0');
  const std::string bomb = make_zip({{"a.sql", zeros}});
  const std::uint64_t size = bomb.size();
  const std::uint64_t n = zeros.size();
  // The ratio cases need an archive that expands far beyond its own size, so the test first makes
  // sure of a factor above 100.
  ASSERT_LT(size * 100, n);
  struct Case {
    const char* name;
    std::string zip;
    // The three numbers are the total number of bytes allowed, the allowed ratio of inflated to
    // archive size, and a floor up to which the ratio is not applied.
    InflateBound bound;
    Result<std::uint64_t, ZipError> inflated;  // in all, when read
  };
  constexpr std::uint64_t kMany = ~0ull;
  // The limits are met exactly and then missed by the smallest step: 600 + 400 bytes fit into
  // 1000, while 600 + 401 do not. The ratio is rounded up to pass and down to fail: with 10 bytes
  // from an archive of 3, a ratio of 4 allows 12 and a ratio of 3 just 9. A floor of n admits the
  // data despite a ratio of 1, and n - 1 does not.
  const Case cases[] = {
      {"all of it, two files",
       make_zip({{"a", std::string(600, 'a')}, {"b", std::string(400, 'b'), ZIP_CM_STORE}}),
       {1000, kMany, 0},
       1000},
      {"a byte more, two files",
       make_zip({{"a", std::string(600, 'a')}, {"b", std::string(401, 'b'), ZIP_CM_STORE}}),
       {1000, kMany, 0},
       err(ZipError::PastBound)},
      {"ratio met", bomb, {kMany, (n + size - 1) / size, 0}, n},
      {"ratio passed", bomb, {kMany, n / size, 0}, err(ZipError::PastBound)},
      {"below the ratio's floor", bomb, {kMany, 1, n}, n},
      {"past the ratio's floor", bomb, {kMany, 1, n - 1}, err(ZipError::PastBound)},
      // What is counted is what inflates, whatever the headers declare.
      {"declares less than it holds", declaring(bomb, 100), {4096, kMany, 0}, err(ZipError::PastBound)},
      {"declares less, within the bound", declaring(bomb, 100), {kMany, kMany, 0}, n},
      {"declares more than it holds", declaring(make_zip({{"a", "print(1)"}}), 0xFFFFFFF0u), {100, kMany, 0}, 8},
      {"damaged", "PK\x03\x04 and nothing more", {kMany, kMany, 0}, err(ZipError::Unreadable)},
  };
  for (const auto& c : cases) {
    auto got = project::read_zip(c.zip, c.bound);
    if (!c.inflated.ok()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), c.inflated.error()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name;
    std::uint64_t inflated = 0;
    // The sum runs over the content really returned, so a false size in a header cannot hide a
    // truncated or padded entry.
    for (const auto& e : *got) inflated += e.content.size();
    EXPECT_EQ(inflated, *c.inflated) << c.name;
  }
}

TEST(JobContextFromProto, KeepsWhatTheRecordShows) {
  helmsward::JobContext c;
  c.job_id = "j";
  // An empty ref is treated as absent, whereas the empty transaction ref two lines down must
  // survive as a present, empty string.
  c.ref = "";
  c.branch = "never shown";
  c.transaction_branch = helmsward::KorvaneRef{"", "h"};
  c.models.push_back({"m1", "one"});
  // A missing source model and an empty one are different inputs and have to stay distinct in the
  // edges.
  c.model_deps.push_back({std::nullopt, "m1"});
  c.model_deps.push_back({"", "m2"});
  // Of the three events added here, the task start and the system log are dropped without an
  // error, which leaves one log line.
  c.job_events.emplace_back().event = helmsward::TaskStartEvent{};
  helmsward::RuntimeLogEvent log;
  log.type = helmsward::LogType::User;
  log.level = helmsward::LogLevel::Info;
  log.output_stream = helmsward::OutputStream::Stderr;
  log.msg = "hello";
  c.job_events.emplace_back().event = log;
  helmsward::RuntimeLogEvent sys;
  sys.type = helmsward::LogType::System;
  c.job_events.emplace_back().event = sys;
  c.code_snapshot = make_zip({{"a.py", "1"}, {"a.py", "2"}});

  JobContext out = job_context_from_proto(c);
  EXPECT_EQ(out.id, "j");
  EXPECT_FALSE(out.ref.has_value());
  ASSERT_TRUE(out.tx_ref.has_value());
  EXPECT_EQ(*out.tx_ref, "");
  ASSERT_EQ(out.dag_nodes.size(), 1u);
  EXPECT_EQ(out.dag_nodes[0].name, "one");
  ASSERT_EQ(out.dag_edges.size(), 2u);
  EXPECT_FALSE(out.dag_edges[0].source_model.has_value());
  EXPECT_EQ(out.dag_edges[1].source_model, std::optional<std::string>(""));
  ASSERT_EQ(out.logs.size(), 1u);
  EXPECT_EQ(out.logs[0].level, JobLogLevel::Info);
  EXPECT_EQ(out.logs[0].stream, JobLogStream::Stderr);
  EXPECT_FALSE(out.project_id.has_value());
  // libzip refuses a second entry of the same name, so the archive holds one.
  EXPECT_EQ(out.snapshot_dict.size(), 1u);

  helmsward::JobContext main_ref;
  main_ref.ref = "main";
  EXPECT_EQ(job_context_from_proto(main_ref).ref, std::optional<std::string>("main"));
}

// Runners are kept in order and reduced to their host names, and one whose first field is empty
// still counts. Organization and user stay absent until the response carries them.
TEST(InfoFromResponse, KeepsOnlyHostNamesOfRunners) {
  helmsward::GetKorvaneInfoResponse r;
  r.client_version = "9.9";
  r.server_version = "ignored";
  r.runners.push_back({"pk", "r1"});
  r.runners.push_back({"", "r2"});
  InfoState s = info_from_response(r);
  EXPECT_EQ(s.client_version, "9.9");
  EXPECT_FALSE(s.organization.has_value());
  EXPECT_FALSE(s.user.has_value());
  ASSERT_EQ(s.runners.size(), 2u);
  EXPECT_EQ(s.runners[1].hostname, "r2");

  // An empty key that was set is kept as an empty string, while the public key that was never set
  // stays absent.
  r.organization_info.emplace().default_parameter_secret_key = "";
  r.user_info.emplace().username = "u";
  s = info_from_response(r);
  ASSERT_TRUE(s.organization.has_value());
  EXPECT_EQ(s.organization->default_parameter_secret_key, std::optional<std::string>(""));
  EXPECT_FALSE(s.organization->default_parameter_secret_public_key.has_value());
  EXPECT_EQ(s.user->username, "u");
}

}  // namespace
}  // namespace korvane::jobs
