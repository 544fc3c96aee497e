/*
 * Tests the reading of project files in two layers. parse_project_yaml is given text directly and
 * checked for the records it fills, the way it resolves scalars and the errors it reports.
 * find_project_file is run on directory trees and checked for which file it picks, the canonical
 * paths it returns and the links it refuses. The YAML texts mostly come from with_id, which
 * supplies a valid project section.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "project/project.h"
#include "project/temp_tree.h"

namespace korvane::project {
namespace {

constexpr const char* kId = "0b9c5f1e-3a4d-4e2f-9a8b-7c6d5e4f3a2b";

// The project mapping is still open where rest begins: text indented by two spaces, such as "
// name: sales", adds to it, and unindented text starts a new top-level key.
std::string with_id(const std::string& rest) { return std::string("project:\n  id: ") + kId + "\n" + rest; }

TEST(ProjectYaml, ReadsIdentityParametersAndIncludePaths) {
  // zeta is written before alpha to show that file order is not kept. alpha has no body at all and
  // so takes every default, and the unknown key paths is passed over.
  auto got =
      parse_project_yaml(with_id("  name: sales\n"
                                 "parameters:\n"
                                 "  zeta: {type: int, required: true, default: 0x1F, description: counted, key: k1}\n"
                                 "  alpha:\n"
                                 "include_paths:\n"
                                 "  - models/*.sql\n"
                                 "  - ./x.sql\n"
                                 "paths: [ignored]\n"));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->project.id.hyphenated(), kId);
  EXPECT_EQ(got->project.name, "sales");
  EXPECT_FALSE(got->project.description.has_value());
  ASSERT_EQ(got->parameters.size(), 2u);
  EXPECT_EQ(got->parameters.begin()->first, "alpha");  // byte order of the names
  const ParameterDefault& alpha = got->parameters.at("alpha");
  EXPECT_EQ(alpha.type, ParameterType::Str);
  EXPECT_FALSE(alpha.required);
  EXPECT_FALSE(alpha.default_value || alpha.description || alpha.key);
  const ParameterDefault& zeta = got->parameters.at("zeta");
  EXPECT_EQ(zeta.type, ParameterType::Int);
  EXPECT_TRUE(zeta.required);
  ASSERT_TRUE(zeta.default_value.has_value());
  // 0x1F is 16 + 15 = 31, kept as an unsigned number.
  EXPECT_EQ(*zeta.default_value, YamlValue::of_unsigned(31));
  EXPECT_EQ(zeta.description, "counted");
  EXPECT_EQ(zeta.key, "k1");
  EXPECT_EQ(got->include_paths, (std::vector<std::string>{"models/*.sql", "./x.sql"}));
  // Parsing text alone knows no location; find_project_file is what returns a path.
  EXPECT_TRUE(got->file_path.empty());
}

// A key that is left out and a key with a null value must come to the same.
TEST(ProjectYaml, WithoutParametersOrIncludePathsGivesEmptyOnes) {
  for (const char* rest : {"", "parameters:\ninclude_paths:\n"}) {
    auto got = parse_project_yaml(with_id(rest));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_TRUE(got->parameters.empty());
    EXPECT_TRUE(got->include_paths.empty());
  }
}

struct DefaultCase {
  const char* yaml;  // the text after "default: "
  YamlValue expected;
};

YamlValue seq(std::vector<YamlValue> items) {
  YamlValue v;
  v.kind = YamlValue::Kind::Sequence;
  v.items = std::move(items);
  return v;
}

TEST(ProjectYaml, ResolvesUnquotedDefaultScalars) {
  // Integers keep an integer kind as long as they fit: 18446744073709551615 is the largest
  // unsigned 64-bit value and one more becomes a double, as does one below INT64_MIN. Anything
  // that is not quite a number stays text: 007 for its leading zeros, 0X1F for its capital X, 0x
  // for its missing digits, and 1e999 because it overflows a double. Only true and false in their
  // spellings are booleans, so yes is text. Quotes or !!str force text.
  const DefaultCase cases[] = {
      {"true", YamlValue::of_bool(true)},
      {"FALSE", YamlValue::of_bool(false)},
      {"yes", YamlValue::of_string("yes")},
      {"\"true\"", YamlValue::of_string("true")},
      {"0", YamlValue::of_unsigned(0)},
      {"-0", YamlValue::of_unsigned(0)},
      {"+17", YamlValue::of_unsigned(17)},
      {"0x1F", YamlValue::of_unsigned(31)},
      {"0o17", YamlValue::of_unsigned(15)},
      {"0b101", YamlValue::of_unsigned(5)},
      {"-0x10", YamlValue::of_signed(-16)},
      {"0X1F", YamlValue::of_string("0X1F")},
      {"0x", YamlValue::of_string("0x")},
      {"007", YamlValue::of_string("007")},
      {"-007", YamlValue::of_string("-007")},
      {"'42'", YamlValue::of_string("42")},
      {"18446744073709551615", YamlValue::of_unsigned(18446744073709551615ull)},
      {"-9223372036854775808", YamlValue::of_signed(INT64_MIN)},
      {"18446744073709551616", YamlValue::of_double(18446744073709551616.0)},
      {"-9223372036854775809", YamlValue::of_double(-9223372036854775809.0)},
      {".5", YamlValue::of_double(0.5)},
      {"-1.5e3", YamlValue::of_double(-1500)},
      {"1e999", YamlValue::of_string("1e999")},
      {".inf", YamlValue::of_double(INFINITY)},
      {"-.Inf", YamlValue::of_double(-INFINITY)},
      {".NaN", YamlValue::of_double(NAN)},
      {"1_000", YamlValue::of_string("1_000")},
      {"abc", YamlValue::of_string("abc")},
      {"!!str 12", YamlValue::of_string("12")},
      {"[1, ~, x]", seq({YamlValue::of_unsigned(1), YamlValue::null(), YamlValue::of_string("x")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = parse_project_yaml(with_id(std::string("parameters:\n  p:\n    default: ") + c.yaml + "\n"));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    const auto& value = got->parameters.at("p").default_value;
    ASSERT_TRUE(value.has_value());
    // The .NaN row passes only because == on YamlValue treats NaN as equal to itself, unlike == on
    // double.
    EXPECT_EQ(*value, c.expected) << value->debug();
  }
}

// The empty text counts as null too. A custom tag such as !vault stays part of the value instead
// of being dropped.
TEST(ProjectYaml, NullDefaultsAreAbsentAndTagsAreKept) {
  for (const char* text : {"~", "null", "Null", "NULL", ""}) {
    auto got = parse_project_yaml(with_id(std::string("parameters:\n  p:\n    default: ") + text + "\n"));
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_FALSE(got->parameters.at("p").default_value.has_value()) << text;
  }
  auto got = parse_project_yaml(with_id("parameters:\n  p:\n    default: !vault secret/path\n"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->parameters.at("p").default_value->debug(),
            "TaggedValue { tag: !vault, value: String(\"secret/path\") }");
  // The top-level key anchors means nothing to the records, yet the anchor inside it is still
  // known when *v refers to it later.
  got = parse_project_yaml(with_id("anchors: &v {a: 1}\nparameters:\n  p:\n    default: *v\n"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->parameters.at("p").default_value->debug(), "Mapping {String(\"a\"): Number(1)}");
}

struct BadCase {
  const char* name;
  std::string yaml;
  const char* message;  // part of the reader's error
};

TEST(ProjectYaml, RefusesWhatDoesNotFitTheRecords) {
  // In "id twice" the added line falls inside the open project mapping, and the repeat is reported
  // although x is no UUID. "required yes" fails because yes is read as text. Variant names are
  // case-sensitive, so Int is unknown. The duplicate key sits inside a default value, where keys
  // are free-form and not fields of a record.
  const BadCase cases[] = {
      {"no project", "parameters: {}\n", "missing field `project`"},
      {"empty project", "project:\n", "missing field `id`"},
      {"project twice", with_id("project: {id: " + std::string(kId) + "}\n"), "duplicate field `project`"},
      {"id twice", with_id("  id: x\n"), "duplicate field `id`"},
      {"id 31 digits", "project: {id: 0b9c5f1e3a4d4e2f9a8b7c6d5e4f3a2}\n", "UUID parsing failed"},
      {"id as list", "project: {id: [1]}\n", "expected a formatted UUID string"},
      {"required yes", with_id("parameters: {p: {required: yes}}\n"), "expected a boolean"},
      {"required quoted", with_id("parameters: {p: {required: 'true'}}\n"), "expected a boolean"},
      {"type Int", with_id("parameters: {p: {type: Int}}\n"),
       "unknown variant `Int`, expected one of `str`, `int`, `float`, `bool`, `secret`, `vault`"},
      {"type as map", with_id("parameters: {p: {type: {a: 1}}}\n"), "expected variant identifier"},
      {"type twice", with_id("parameters: {p: {type: int, type: str}}\n"), "duplicate field `type`"},
      {"name as map", with_id("  name: {a: 1}\n"), "invalid type: map"},
      {"non-scalar field key", with_id("parameters: {p: {[a]: 1}}\n"), "expected field identifier"},
      {"parameter as list", with_id("parameters: {p: [1]}\n"), "expected struct ParameterDefault"},
      {"include_paths as map", with_id("include_paths: {a: 1}\n"), "invalid type: map"},
      {"include path as list", with_id("include_paths: [[a]]\n"), "invalid type: sequence"},
      {"duplicate key in default", with_id("parameters: {p: {default: {a: 1, a: 2}}}\n"), "duplicate entry"},
      {"top-level list", "- a\n", "expected struct ProjectFile"},
      {"no document", "", "EOF while parsing"},
      {"two documents", with_id("") + "---\n" + with_id(""), "more than one document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_project_yaml(c.yaml);
    ASSERT_FALSE(got.ok());
    // Looks for a part of the message only, so other text around it does not matter.
    EXPECT_NE(got.error().message.find(c.message), std::string::npos) << got.error().to_string();
  }
}

// Duplicate keys are found through an order of values, which must agree
// with == on every kind: NaN is one value, 0.0 and -0.0 are one, an integer
// and a float or a text of its digits are not.
TEST(ProjectYaml, DuplicateDefaultKeysAreThoseThatCompareEqual) {
  struct Case {
    const char* first;
    const char* second;
    bool duplicate;
  };
  const Case cases[] = {
      {"a", "a", true},         {"a", "b", false},          {".nan", ".NaN", true},      {".nan", ".inf", false},
      {"0.0", "-0.0", true},    {"1", "1.0", false},        {"1", "'1'", false},         {"-1", "-1", true},
      {"true", "True", true},   {"true", "'true'", false},  {"~", "null", true},         {"[a, b]", "[a, b]", true},
      {"[a]", "[a, b]", false}, {"{a: 1}", "{a: 1}", true}, {"{a: 1}", "{a: 2}", false}, {"{a: 1}", "{b: 1}", false},
      {"!t a", "!t a", true},   {"!t a", "!u a", false},    {"!t a", "a", false},        {"[]", "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    // Keys in between, so that the two are not neighbours in file order.
    auto yaml = with_id("parameters: {p: {default: {? " + std::string(c.first) + " : 1, k1: 2, k2: 3, ? " + c.second +
                        " : 4, k3: 5}}}\n");
    // The "? key : value" form allows lists and mappings as keys, which several of the pairs need.
    auto got = parse_project_yaml(yaml);
    if (c.duplicate) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message.find("duplicate entry"), std::string::npos) << got.error().to_string();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    const auto& entries = got->parameters.at("p").default_value->entries;
    ASSERT_EQ(entries.size(), 5u);
    // The entries keep file order, so the pair under test sits at 0 and 3 with k1 and k2 between.
    // This confirms that == agrees with the duplicate check, which let both keys through.
    EXPECT_FALSE(entries[0].first == entries[3].first);
  }
}

// A rendering is cut between characters, however much the value holds.
TEST(ProjectYaml, DebugRenderingIsCutWithAMarker) {
  std::string long_text;
  // 4000 bytes in characters of two bytes each, so a cut at an arbitrary byte could split one and
  // make the text invalid UTF-8.
  for (int i = 0; i < 2000; ++i) long_text += "\xC3\xA9";  // é
  auto got = parse_project_yaml(with_id("parameters: {p: {default: [" + long_text + ", x]}}\n"));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  std::string shown = got->parameters.at("p").default_value->debug();
  // "Sequence [" is 10 bytes, "String(" 7 and the quote 1, so 20 bytes end exactly after the first
  // two-byte character.
  EXPECT_EQ(shown.substr(0, 20), "Sequence [String(\"\xC3\xA9");
  // Without this, size() - 8 would wrap around for a shorter text and substr would throw.
  ASSERT_GE(shown.size(), 8u);
  EXPECT_EQ(shown.substr(shown.size() - 8), "...(cut)");
  // The limit covers the rendering itself; the 8 bytes of the marker come on top.
  EXPECT_LE(shown.size(), config::yaml::kQuotedTextLimit + 8);
  EXPECT_TRUE(config::yaml::valid_utf8(shown));

  // A value below the limit is rendered whole and carries no marker.
  auto short_value = parse_project_yaml(with_id("parameters: {p: {default: [\"\xC3\xA9\", x]}}\n"));
  ASSERT_TRUE(short_value.ok());
  EXPECT_EQ(short_value->parameters.at("p").default_value->debug(), "Sequence [String(\"\xC3\xA9\"), String(\"x\")]");
}

// Plain digits, hyphenated, in braces and as a URN all give the same id, and hyphenated() writes
// it in lower case whatever the input used.
TEST(ProjectYaml, AcceptsTheFourUuidForms) {
  const char* forms[] = {"0B9C5F1E3A4D4E2F9A8B7C6D5E4F3A2B", "0B9C5F1E-3A4D-4E2F-9A8B-7C6D5E4F3A2B",
                         "{0b9c5f1e-3a4d-4e2f-9a8b-7c6d5e4f3a2b}", "urn:uuid:0b9c5f1e-3a4d-4e2f-9a8b-7c6d5e4f3a2b"};
  for (const char* form : forms) {
    auto id = Uuid::parse(form);
    ASSERT_TRUE(id.has_value()) << form;
    EXPECT_EQ(id->hyphenated(), kId);
  }
  // The URN prefix must be lower case. The second text has the 36 characters of the hyphenated
  // form, but its last hyphen is in the wrong place. The third has a "g" among the hex digits, and
  // the fourth uses round brackets instead of braces.
  for (const char* bad : {"URN:UUID:0b9c5f1e-3a4d-4e2f-9a8b-7c6d5e4f3a2b", "0b9c5f1e-3a4d-4e2f-9a8b7c6d5e4f3a2b-",
                          "0b9c5f1e3a4d4e2f9a8b7c6d5e4f3a2g", "(0b9c5f1e-3a4d-4e2f-9a8b-7c6d5e4f3a2b)"}) {
    EXPECT_FALSE(Uuid::parse(bad).has_value()) << bad;
  }
}

class FindProjectFile : public korvane::testing::TempTreeTest {};

TEST_F(FindProjectFile, PicksTheOneFileOrReportsWhyNot) {
  const std::string yaml = with_id("");
  // A "{}" in error stands for the directory passed in, which is known only once the tree exists.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::pair<std::string, std::string>> links;
    std::string dir;    // below the tree
    const char* error;  // nullptr: found
  };
  // An existing path without a usable project file is reported as "no korvane_project.yaml found",
  // even if that path is a file itself; a directory that does not exist is a read error instead.
  // Two project files are refused even with equal content, so neither name takes precedence. A
  // dangling link counts as absent, but a directory bearing the project file's name does not.
  const Case cases[] = {
      {"yaml only", {{"p/korvane_project.yaml", yaml}}, {}, "p", nullptr},
      {"yml only", {{"p/korvane_project.yml", yaml}}, {}, "p", nullptr},
      {"both, even equal",
       {{"p/korvane_project.yml", yaml}, {"p/korvane_project.yaml", yaml}},
       {},
       "p",
       "both korvane_project.yml and .yaml found in {}; remove one to avoid ambiguity"},
      {"none", {{"p/other.yaml", yaml}}, {}, "p", "no korvane_project.yaml found in {}"},
      {"directory is a file", {{"p", yaml}}, {}, "p", "no korvane_project.yaml found in {}"},
      {"dangling link counts as absent",
       {{"p/x", ""}},
       {{"p/korvane_project.yml", "nowhere"}},
       "p",
       "no korvane_project.yaml found in {}"},
      {"missing directory", {}, {}, "absent", "failed to read project file"},
      {"not UTF-8", {{"p/korvane_project.yml", "project: {id: \xff}\n"}}, {}, "p", "failed to read project file"},
      {"bad YAML", {{"p/korvane_project.yml", "project: [\n"}}, {}, "p", "failed to parse project file"},
      {"project file is a directory", {{"p/korvane_project.yml/x", ""}}, {}, "p", "failed to read project file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    for (const auto& [path, content] : c.files) write(path, content);
    // Links are made after the files, so p is already there for the dangling one; p/x serves no
    // other purpose.
    for (const auto& [path, target] : c.links) link(path, target);
    std::string dir = (root_ / c.dir).string();
    auto got = find_project_file(dir);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_EQ(got->project.id.hyphenated(), kId);
      // In the cases that succeed, the first file listed is the one to be found, and the returned
      // path is canonical.
      EXPECT_EQ(got->file_path, std::filesystem::canonical(root_ / c.files[0].first).string());
      continue;
    }
    ASSERT_FALSE(got.ok());
    std::string expected = c.error;
    // Messages without a placeholder are compared as they stand.
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, dir);
    EXPECT_EQ(got.error().display(), expected);
  }
}

TEST_F(FindProjectFile, TakesTheNamedDirectoryAsRootAndRefusesAProjectFileLinkedFromOutsideIt) {
  // A row fills either root, when the file is to be found, or link, when it is to be refused; the
  // test branches on link being empty.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // path below the tree, target
    std::string dir;                                         // below the tree
    std::string file;                                        // the canonical file, below the tree
    std::string root;                                        // found: the canonical root; else empty
    std::string link;                                        // refused: the link reported
  };
  // The named directory sets the boundary after its own links are resolved: asking for q, a link
  // to p, gives p as root. A file one level above p/sub is outside even though it lies in p. In
  // the last case the path of p2 begins with the text of p's path, so a plain comparison of string
  // prefixes would wrongly let it in.
  const Case cases[] = {
      {"link to a file inside the project",
       {{"p/korvane_project.yaml", "conf/real.yaml"}},
       "p",
       "p/conf/real.yaml",
       "p",
       ""},
      {"the named directory is itself a link",
       {{"q", "p"}, {"p/korvane_project.yaml", "conf/real.yaml"}},
       "q",
       "p/conf/real.yaml",
       "p",
       ""},
      {"absolute link to another directory's project file",
       {{"p/korvane_project.yaml", "@/other/real.yaml"}},
       "p",
       "other/real.yaml",
       "",
       "p/korvane_project.yaml"},
      {"relative link up and out",
       {{"p/korvane_project.yaml", "../other/real.yaml"}},
       "p",
       "other/real.yaml",
       "",
       "p/korvane_project.yaml"},
      {"link to the parent directory's project file",
       {{"p/sub/korvane_project.yaml", "../korvane_project.yaml"}},
       "p/sub",
       "p/korvane_project.yaml",
       "",
       "p/sub/korvane_project.yaml"},
      {"chain that ends outside",
       {{"p/korvane_project.yaml", "hop.yaml"}, {"p/hop.yaml", "../other/real.yaml"}},
       "p",
       "other/real.yaml",
       "",
       "p/korvane_project.yaml"},
      {"a link named like the directory's prefix is still outside",
       {{"p/korvane_project.yaml", "../p2/real.yaml"}},
       "p",
       "p2/real.yaml",
       "",
       "p/korvane_project.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    write(c.file, with_id(""));
    mkdir("p");
    for (const auto& [path, target] : c.links) {
      // "@/" marks an absolute target below root_. Both characters are removed, because appending
      // a path that starts with "/" would discard root_. Other targets are stored as written and
      // resolve from the link's own directory.
      link(path, target.starts_with("@/") ? (root_ / target.substr(2)).string() : target);
    }
    auto got = find_project_file((root_ / c.dir).string());
    if (c.link.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().display();
      // The returned paths are canonical, so these comparisons hold only while root_ itself
      // contains no link.
      EXPECT_EQ(got->file_path, (root_ / c.file).string());
      EXPECT_EQ(got->root, (root_ / c.root).string());
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, ProjectError::Kind::SymlinkNotAllowed);
    // The message names the project file's own link and the final target. For the chain that is
    // p/korvane_project.yaml and other/real.yaml, with hop.yaml in between not mentioned.
    EXPECT_EQ(got.error().display(),
              "symlink not allowed: " + (root_ / c.link).string() + " points to " + (root_ / c.file).string());
  }
}

}  // namespace
}  // namespace korvane::project
