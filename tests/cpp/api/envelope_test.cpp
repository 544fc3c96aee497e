/*
 * Checks that a response body gives the same envelope by different roads: read whole by
 * read_response_envelope, read in pieces by EnvelopeReader, and, for common success answers, read
 * in one pass by read_plain_success. The first two roads are turned into a short text by
 * describe_read, so that forms, failures and error positions compare as strings. The one-pass road
 * may decline a body, but a record it does take must equal the one from the tree. Hand-written
 * tables give the expected results, and sweeps over bodies one byte away from a seed use the
 * whole-text read as the reference.
 */
#include "api/envelope.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/wire.h"
#include "wire_test_util.h"

namespace korvane::api {
namespace {

// A compact picture of a read envelope, to compare in one table.
std::string describe_read(const Result<RawApiResponse, json::JsonError>& r) {
  // A failure becomes part of the picture, so good and bad bodies fit in one table and the failure
  // text is compared exactly.
  if (!r.ok()) return "fail: " + r.error().display();
  if (auto* e = std::get_if<RawApiResponse::Error>(&r->form)) {
    std::string out = "error type=" + e->error.type;
    // An absent message and a null one look the same here.
    out += " message=" + e->error.message.value_or("<none>");
    out += " context=";
    // Only the kind of the context is shown, not its contents; a context of null counts as absent.
    if (!e->error.context) out += "<none>";
    else out += std::to_string(static_cast<int>(e->error.context->value().kind()));
    return out;
  }
  // The error form has returned above, so the data form is expected here; std::get throws if the
  // variant holds something else.
  const auto& d = std::get<RawApiResponse::Data>(r->form);
  std::string out = "data kind=" + std::to_string(static_cast<int>(d.data.value().kind()));
  out += " token=" + d.metadata.pagination_token.value_or("<none>");
  out += " ref=";
  // A reference prints as type number, name and hash, such as `0:main@abc`. A detached one has no
  // name, which gives `2:@abc` even when the body carried a `name`.
  if (!d.ref) out += "<none>";
  else out += std::to_string(static_cast<int>(d.ref->type)) + ":" + d.ref->name + "@" + d.ref->hash;
  return out;
}

std::string describe(const std::string& body) { return describe_read(read_response_envelope(body)); }

// The same body read as it arrives, in the pieces that begin at `cuts`.
std::string describe_streamed(const std::string& body, const std::vector<std::size_t>& cuts) {
  // Tree mode keeps the data as a value, which describe_read needs for its kind.
  EnvelopeReader reader(EnvelopeReader::Data::Tree);
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // `cuts` must ascend and stay within the body: a cut smaller than `from` would wrap the
    // unsigned length, and one past the end would make the next substr throw.
    reader.take(std::string_view(body).substr(from, cut - from));
    from = cut;
  }
  // What follows the last cut still has to be handed over before finish() is called; without cuts
  // this is the whole body.
  reader.take(std::string_view(body).substr(from));
  return describe_read(reader.finish());
}

// Every cut into two pieces, and one byte at a time.
void expect_streamed_alike(const std::string& body, const std::string& expected) {
  // Cuts at 0 and at size() are included, so an empty first piece and an empty last piece are
  // tried as well. A failed ASSERT leaves only this helper, and the caller goes on with its next
  // row.
  for (std::size_t cut = 0; cut <= body.size(); ++cut)
    ASSERT_EQ(describe_streamed(body, {cut}), expected) << body << " cut at " << cut;
  std::vector<std::size_t> bytes;
  // Starting at 1 makes each piece one byte long, which splits escapes, numbers and multi-byte
  // characters. An empty body gives no cuts and is read as one empty piece.
  for (std::size_t at = 1; at < body.size(); ++at) bytes.push_back(at);
  ASSERT_EQ(describe_streamed(body, bytes), expected) << body << " byte by byte";
}

// The one text for a body that fits neither form; it doesn't say which member was at fault.
constexpr const char* kNoVariant = "fail: data did not match any variant of untagged enum RawApiResponse";

// The error form is tried first and wins even beside valid data. If its `error` member does not
// fit, as with "boom", the data form still gets its turn. The data form needs both `data` and
// `metadata`; unknown members are passed over, but a repeated known one refuses the form. A
// mismatch is reported ahead of trailing text: `{} x` gives kNoVariant, while a fitting body
// followed by `{}` gives the trailing characters failure.
TEST(ResponseEnvelope, FormsAndTheirOrder) {
  // Kinds: 0 null, 5 string, 6 array, 7 object.
  struct Case {
    std::string body, expected;
  } cases[] = {
      {R"({"data":{},"metadata":{}})", "data kind=7 token=<none> ref=<none>"},
      {R"({"data":{},"metadata":{"pagination_token":null}})", "data kind=7 token=<none> ref=<none>"},
      {R"({"data":{},"metadata":{"pagination_token":"p 2"}})", "data kind=7 token=p 2 ref=<none>"},
      {R"({"data":{}})", kNoVariant},
      {R"({"data":{},"metadata":null})", kNoVariant},
      {R"({"data":[],"metadata":["tok"]})", "data kind=6 token=tok ref=<none>"},
      {R"({"data":[],"metadata":[]})", kNoVariant},
      {R"({"data":[],"metadata":["a","b"]})", kNoVariant},
      {R"({"data":[],"metadata":{"pagination_token":1}})", kNoVariant},
      {R"({"data":[],"metadata":{"pagination_token":"a","pagination_token":"b"}})", kNoVariant},
      {R"({"data":null,"metadata":{}})", "data kind=0 token=<none> ref=<none>"},
      {R"({"error":{"type":"BRANCH_NOT_FOUND","message":"no such branch","context":{"branch_name":"dev"}}})",
       "error type=BRANCH_NOT_FOUND message=no such branch context=7"},
      {R"({"error":{"type":"BRANCH_NOT_FOUND"}})", "error type=BRANCH_NOT_FOUND message=<none> context=<none>"},
      {R"({"error":{"type":"X","message":null,"context":null}})", "error type=X message=<none> context=<none>"},
      {R"({"error":{"type":"X","context":"text"}})", "error type=X message=<none> context=5"},
      {R"({"error":{"message":"m"}})", kNoVariant},
      {R"({"error":{"type":404}})", kNoVariant},
      {R"({"error":{"type":"X","type":"Y"}})", kNoVariant},
      {R"({"error":{"type":"X"},"error":{"type":"X"}})", kNoVariant},
      {R"({"error":["m","X"]})", "error type=X message=m context=<none>"},
      {R"({"error":[null,"X",{}]})", "error type=X message=<none> context=7"},
      {R"({"error":["X"]})", kNoVariant},
      {R"({"error":{"type":"X"},"data":{},"metadata":{}})", "error type=X message=<none> context=<none>"},
      {R"({"error":"boom","data":{},"metadata":{}})", "data kind=7 token=<none> ref=<none>"},
      {R"({"error":{"type":5},"data":"x","metadata":{}})", "data kind=5 token=<none> ref=<none>"},
      {R"({"data":{},"metadata":{},"ref":null})", "data kind=7 token=<none> ref=<none>"},
      {R"({"data":{},"metadata":{},"ref":{"type":"BRANCH","name":"main","hash":"abc"}})",
       "data kind=7 token=<none> ref=0:main@abc"},
      {R"({"data":{},"metadata":{},"ref":{"hash":"abc","name":"v1","type":"TAG"}})",
       "data kind=7 token=<none> ref=1:v1@abc"},
      {R"({"data":{},"metadata":{},"ref":{"type":1,"name":"stable","hash":"abc"}})",
       "data kind=7 token=<none> ref=1:stable@abc"},
      {R"({"data":{},"metadata":{},"ref":{"type":3,"name":"stable","hash":"abc"}})", kNoVariant},
      {R"({"data":{},"metadata":{},"ref":{"type":"DETACHED","hash":"abc","name":"x"}})",
       "data kind=7 token=<none> ref=2:@abc"},
      {R"({"data":{},"metadata":{},"ref":["BRANCH","main","abc"]})", "data kind=7 token=<none> ref=0:main@abc"},
      {R"({"data":{},"metadata":{},"ref":{"type":"BRANCH","name":"main"}})", kNoVariant},
      {R"({"data":{},"metadata":{},"ref":{"type":"BRANCH","name":"a","name":"b","hash":"h"}})", kNoVariant},
      {R"({"data":{},"metadata":{},"ref":"main"})", kNoVariant},
      {R"({"data":{},"metadata":{},"ref":null,"ref":null})", kNoVariant},
      {R"({"data":1,"data":2,"metadata":{}})", kNoVariant},
      {R"({"status":500,"data":{},"request_id":"r","metadata":{"other":[1,{"x":2}]}})",
       "data kind=7 token=<none> ref=<none>"},
      {R"({"error":{"type":"X","status":404,"extra":{}}})", "error type=X message=<none> context=<none>"},
      {"[]", kNoVariant},
      {"\"text\"", kNoVariant},
      {"12", kNoVariant},
      {"null", kNoVariant},
      {"{}", kNoVariant},
      {"", "fail: EOF while parsing a value at line 1 column 0"},
      {"{\"data\":{},\"metadata\":{}}\n   ", "data kind=7 token=<none> ref=<none>"},
      {"{\"data\":{},\"metadata\":{}}\n {}", "fail: trailing characters at line 2 column 2"},
      {"{} x", kNoVariant},
      {"{\"data\":", "fail: EOF while parsing a value at line 1 column 8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(c.body), c.expected) << c.body;
    // The same expected text serves for the pieces, so line and column in a failure must count
    // from the start of the body and not of the piece.
    expect_streamed_alike(c.body, c.expected);
  }
}

// Repeats are refused among the envelope's own members but not inside `data`, which is kept as it
// came.
TEST(ResponseEnvelope, DataRepeatsKeepTheLaterMemberForRecordReaders) {
  auto r = read_response_envelope(R"({"data":{"name":"a","name":"b"},"metadata":{}})");
  ASSERT_TRUE(r.ok());
  json::Value data = std::get<RawApiResponse::Data>(r->form).data.value();
  // The tree keeps both; the record readers let the later one win.
  EXPECT_EQ(data.size(), 2u);
}

// The record that the tree road reads from a body, if any.
template <class T, class ReadTree>
std::optional<T> tree_record(const std::string& body, ReadTree read_tree) {
  // A failed read, the error form and a record the reader refuses all end as nullopt, since the
  // caller only asks whether a record came out.
  auto r = read_response_envelope(body);
  if (!r.ok()) return std::nullopt;
  auto* d = std::get_if<RawApiResponse::Data>(&r->form);
  if (!d) return std::nullopt;
  auto record = read_tree(d->data.value());
  if (!record.ok()) return std::nullopt;
  return *record;
}

// Whether the one-pass reader took the body; when it did, the tree must read
// the very same record from it.
template <class T, class ReadTree>
bool plain_agrees(const std::string& body, bool (*read_plain)(json::Scanner&, int, T&), ReadTree read_tree) {
  T plain;
  // The callback runs where the scanner has reached the data and fills `plain`. Its contents count
  // only if the whole body is taken, as a later member can still make the reader decline.
  bool taken = read_plain_success(body, [&](json::Scanner& s, int depth) { return read_plain(s, depth, plain); });
  if (!taken) return false;
  std::optional<T> tree = tree_record<T>(body, read_tree);
  EXPECT_TRUE(tree.has_value()) << "taken by the plain reader only: " << body;
  // EXPECT does not stop the function, so the missing record has to be ruled out before it is
  // dereferenced.
  if (tree) EXPECT_TRUE(*tree == plain) << body;
  // The result says only that the body was taken. A disagreement is recorded as a test failure
  // above and does not change it.
  return true;
}

bool branch_agrees(const std::string& body) { return plain_agrees<Branch>(body, read_plain_branch, read_branch); }

// Has both a name and a hash, so it reads as a branch and as a tag; it is also a seed of the
// sweeps.
constexpr const char* kPlainBranch = R"({"data":{"name":"main","hash":"6b86b273ff34fce1"},"metadata":{}})";

// Bodies around the common answer: escapes, repeats, the failure form's
// member after the data, nesting at the limit, broken texts; `plain` where
// the body is in the common form (the success form, a plain record).
struct CommonAnswer {
  std::string body;
  // False does not mean a bad body. With `"ref":null` the tree reads the data form, yet the
  // one-pass reader leaves the body alone.
  bool plain;
};

std::vector<CommonAnswer> common_answers() {
  // The envelope and the data object add two levels around these arrays: 125 make 127, which the
  // one-pass reader takes, and 126 make 128, which it does not.
  std::string deep_ok = std::string(125, '[') + std::string(125, ']');
  std::string deep_over = std::string(126, '[') + std::string(126, ']');
  // A repeated `name` is fine while both values are strings, and the later one wins. One number
  // among them makes the body not plain, whether it comes first or last.
  return {
      {kPlainBranch, true},
      {" \n\t{ \"metadata\" : { } ,\r\n \"data\" : { \"hash\" : \"h\" , \"name\" : \"n\" } }\n ", true},
      {R"({"status":200,"data":{"id":[1,-2.5e3,{"x":null}],"name":"a","hash":"h","x":true},"metadata":{"n":false}})",
       true},
      {R"({"data":{"name":"a","hash":"h","name":"b"},"metadata":{}})", true},
      {R"({"data":{"name":1,"hash":"h","name":"b"},"metadata":{}})", false},
      {R"({"data":{"name":"a","hash":"h","name":1},"metadata":{}})", false},
      {R"({"data":{"na\u006de":"\u00e9\n\"","hash":"\ud83d\ude00"},"metadata":{"pagination_token":null}})", true},
      {R"({"data":{"name":"é€😀","hash":"h"},"metadata":{"pagination_token":"p"}})", true},
      {R"({"data":{"name":"a","hash":"h"},"metadata":{"pagination_token":"p","pagination_token":"q"}})", false},
      {R"({"data":{"name":"a","hash":"h"},"metadata":{"pagination_token":1}})", false},
      {R"({"data":{"name":"a","hash":"h"},"metadata":[null]})", false},
      {R"({"data":{"name":"a","hash":"h"},"metadata":{},"metadata":{}})", false},
      {R"({"data":{"name":"a","hash":"h"},"data":{"name":"a","hash":"h"},"metadata":{}})", false},
      {R"({"data":{"name":"a","hash":"h"},"metadata":{},"ref":null})", false},
      {R"({"error":{"type":"X"},"data":{"name":"a","hash":"h"},"metadata":{}})", false},
      {R"({"error":"boom","data":{"name":"a","hash":"h"},"metadata":{}})", false},
      {R"({"data":["a","h"],"metadata":{}})", false},
      {R"({"data":{"name":"a"},"metadata":{}})", false},
      {R"({"data":{"name":"a","hash":"h"}})", false},
      {R"({"data":null,"metadata":{}})", false},
      {R"({"data":{"name":"a","hash":"h"},"metadata":{}} {})", false},
      {R"({"data":{"name":"a","hash":"h"},"metadata":{}})"
       "\n\t ",
       true},
      {R"({"data":{"name":"a","hash":"h"},"metadata":{},"x":[1,]})", false},
      {R"({"data":{"name":"a","hash":"h\x"},"metadata":{}})", false},
      {"{\"data\":{\"name\":\"a\x01\",\"hash\":\"h\"},\"metadata\":{}}", false},
      {"{\"data\":{\"name\":\"a\xff\",\"hash\":\"h\"},\"metadata\":{}}", false},
      {R"({"data":{"name":"a","hash":"h","d":)" + deep_ok + R"(},"metadata":{}})", true},
      {R"({"data":{"name":"a","hash":"h","d":)" + deep_over + R"(},"metadata":{}})", false},
      {R"({"data":{"name":"a","hash":"h"},"metadata":{}})", true},
      {"[]", false},
      {"", false},
      {R"({"data":{"name":"a","hash":"h"},"metadata":{})", false},
  };
}

TEST(StreamedEnvelope, CommonAnswersAndTheirNeighboursReadAsTheWholeText) {
  for (const auto& c : common_answers()) {
    // The expected text comes from the whole read, so this test shows that the roads agree; the
    // form itself is checked only for plain rows.
    const std::string expected = describe(c.body);
    if (c.plain) EXPECT_TRUE(expected.starts_with("data kind=7")) << c.body;
    expect_streamed_alike(c.body, expected);
  }
}

// Every body one byte away from a few common ones, cut into two pieces at
// every place: read as it arrives, it reads as the whole text does.
TEST(StreamedEnvelope, EveryNearbyBodyReadsAsTheWholeText) {
  // The second seed adds what the first lacks: an escaped quote, a nested array, a null token and
  // an unknown member after the metadata.
  const std::string seeds[] = {
      kPlainBranch,
      R"({"data":{"hash":"a\"b","x":[{}],"name":"n"},"metadata":{"pagination_token":null},"s":1})",
  };
  int bodies = 0, read = 0;
  for (const std::string& seed : seeds) {
    for (const std::string& body : testing::nearby_bodies(seed)) {
      const std::string expected = describe(body);
      ++bodies;
      // Counts the data forms; pictures of failures start with `fail` and those of the error form
      // with `error`.
      read += expected.starts_with("data");
      for (std::size_t cut = 0; cut <= body.size(); ++cut)
        ASSERT_EQ(describe_streamed(body, {cut}), expected) << body << " cut at " << cut;
    }
  }
  // The sweep must reach both the forms and the failures.
  EXPECT_GT(read, 100);
  // Together with the check above, more than 100 bodies must read as data and more than 100 must
  // not.
  EXPECT_LT(read, bodies - 100);
}

// An element reader that stops at `stop_at`, read in the pieces that begin
// at `cuts`: the elements it was given, then the envelope read.
std::string stopped_elements(const std::string& body, std::uint64_t stop_at, const std::vector<std::size_t>& cuts) {
  std::string given;
  EnvelopeReader reader(EnvelopeReader::Data::Elements, [&](json::Value v, std::uint64_t index) {
    given += std::to_string(index) + ":" + std::to_string(static_cast<int>(v.kind())) + " ";
    // The element is recorded before the answer is given, so the reader hands over elements 0 to
    // `stop_at`: with 1, two of them, as in `0:7 1:7`.
    return index < stop_at;
  });
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    reader.take(std::string_view(body).substr(from, cut - from));
    from = cut;
  }
  reader.take(std::string_view(body).substr(from));
  auto read = reader.finish();
  // `d` is null for a failure and for the error form; both skip the block and are described in
  // full below.
  if (auto* d = read.ok() ? std::get_if<RawApiResponse::Data>(&read->form) : nullptr; d && reader.data_was_array()) {
    // The elements went to the reader: the form's data holds nothing.
    d->data = json::OwnedValue::empty_object();
    // The cut prefix tells only of the empty object just put in, not of the body. `d` points into
    // `read`, so the description sees the replacement.
    return given + "elements " + describe_read(read).substr(std::string("data kind=7 ").size());
  }
  // Elements already handed over stay in the text although the envelope then turns out to be an
  // error or a failure.
  return given + describe_read(read);
}

// A stop skips the building of the later elements, never the reading of
// the members after the data (the error of the failure form, the token),
// nor the failures of the skipped text.
TEST(StreamedEnvelope, AStoppedElementReaderStillReadsWhatFollowsTheData) {
  // Rows that break inside or after the skipped elements take their expected failure from
  // describe(), so skipping must report the same text and position as a full read. In the second
  // row the error form wins after element 0 has already been given out.
  struct Case {
    std::string body;
    std::uint64_t stop_at;
    std::string expected;
  } cases[] = {
      {R"({"data":[{"n":1},{"n":"\u00e9"},[{"n":3}],4],"metadata":{"pagination_token":"next"}})", 1,
       "0:7 1:7 elements token=next ref=<none>"},
      {R"({"data":[1,2],"metadata":{},"error":{"type":"BRANCH_NOT_FOUND","message":"gone"}})", 0,
       "0:2 error type=BRANCH_NOT_FOUND message=gone context=<none>"},
      {R"({"data":[1,2,3],"metadata":{},"ref":{"type":"TAG","name":"v","hash":"h"}})", 0,
       "0:2 elements token=<none> ref=1:v@h"},
      {R"({"data":[1,2,3],"metadata":{},"data":[]})", 0, "0:2 " + std::string(kNoVariant)},
      {"{\"data\":[1,{\"a\":[2,}],\"metadata\":{}}", 0,
       "0:2 " + describe("{\"data\":[1,{\"a\":[2,}],\"metadata\":{}}")},
      {"{\"data\":[1,\"\\ud800\"],\n\"metadata\":{}}", 0,
       "0:2 " + describe("{\"data\":[1,\"\\ud800\"],\n\"metadata\":{}}")},
      {R"({"data":[1,2],"metadata":{}} x)", 0, "0:2 " + describe(R"({"data":[1,2],"metadata":{}} x)")},
  };
  for (const auto& c : cases) {
    // The elements given must not depend on the cut, even when it falls inside one of them or
    // inside an escape.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut)
      ASSERT_EQ(stopped_elements(c.body, c.stop_at, {cut}), c.expected) << c.body << " cut at " << cut;
  }
}

TEST(PlainSuccessForm, TakesTheCommonAnswersAndLeavesTheRestToTheTree) {
  // Two checks in one: whether the body is taken must match the table, and a taken body is
  // compared with the tree inside the call.
  for (const auto& c : common_answers()) EXPECT_EQ(branch_agrees(c.body), c.plain) << c.body;
  EXPECT_TRUE(plain_agrees<Tag>(kPlainBranch, read_plain_tag, read_tag));
  // A numeric `hash` does not keep a namespace from being taken, whereas a missing `name` in the
  // last check does.
  EXPECT_TRUE(plain_agrees<Namespace>(R"({"data":{"name":"ns","hash":1},"metadata":{}})", read_plain_namespace,
                                      read_namespace));
  EXPECT_FALSE(plain_agrees<Namespace>(R"({"data":{"nam":"ns"},"metadata":{}})", read_plain_namespace, read_namespace));
}

// Every body one byte away from a few plain ones: whatever the one-pass
// reader takes, the tree reads alike.
TEST(PlainSuccessForm, AgreesWithTheTreeOnEveryNearbyBody) {
  const std::string seeds[] = {
      kPlainBranch,
      R"({"data":{"hash":"a\"b","x":[{}],"name":"n"},"metadata":{"pagination_token":null},"s":1})",
  };
  int bodies = 0, taken = 0;
  for (const std::string& seed : seeds) {
    for (const std::string& body : testing::nearby_bodies(seed)) {
      ++bodies;
      // Adds one for a body that was taken. Disagreements are recorded inside without ending the
      // sweep, so one run shows them all.
      taken += branch_agrees(body);
    }
  }
  // The sweep must reach both roads.
  EXPECT_GT(taken, 100);
  // A reader that declined nearly everything would agree trivially, and one that took nearly
  // everything would hardly test the refusals; both bounds are needed.
  EXPECT_LT(taken, bodies - 100);
}

}  // namespace
}  // namespace korvane::api
