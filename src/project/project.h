// A pipeline project: its project file, and the one error type of the
// project module (reading, archiving, parameter values).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "config/yaml.h"
#include "core/result.h"

namespace korvane::project {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 8-4-4-4-12 lower-case hexadecimal digits.
  std::string hyphenated() const;
  // 32 digits, hyphenated, braced or after "urn:uuid:"; digits in either case.
  static std::optional<Uuid> parse(std::string_view text);
  bool operator==(const Uuid&) const = default;
};

enum class ParameterType : std::uint8_t { Str, Int, Float, Bool, Secret, Vault };

std::string_view to_string(ParameterType type);

// A YAML value as the project file's `default` holds it.
struct YamlValue {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Sequence, Mapping, Tagged };
  enum class NumberKind : std::uint8_t { PosInt, NegInt, Float };

  Kind kind = Kind::Null;
  bool boolean = false;
  NumberKind number_kind = NumberKind::PosInt;
  std::uint64_t pos_int = 0;
  std::int64_t neg_int = 0;
  double real = 0;
  std::string text;                                      // String: the text; Tagged: the tag
  std::vector<YamlValue> items;                          // Sequence; Tagged: the one tagged value
  std::vector<std::pair<YamlValue, YamlValue>> entries;  // Mapping, in file order

  static YamlValue null() { return {}; }
  static YamlValue of_bool(bool b);
  static YamlValue of_unsigned(std::uint64_t v);
  static YamlValue of_signed(std::int64_t v);  // negative values only
  static YamlValue of_double(double v);
  static YamlValue of_string(std::string s);

  bool operator==(const YamlValue& other) const;

  // The debugging notation: Null, Bool(true), Number(3.5), String("x"),
  // Sequence [..], Mapping {..}, TaggedValue { tag: !t, value: .. }; cut
  // with a marker past config::yaml::kQuotedTextLimit bytes.
  std::string debug() const;

 private:
  static YamlValue number(NumberKind kind);
};

struct ParameterDefault {
  ParameterType type = ParameterType::Str;
  bool required = false;
  std::optional<YamlValue> default_value;
  std::optional<std::string> description;
  std::optional<std::string> key;
};

struct ProjectInfo {
  Uuid id;
  std::optional<std::string> name;
  std::optional<std::string> description;
};

struct ProjectFile {
  ProjectInfo project;
  std::map<std::string, ParameterDefault> parameters;  // byte order of the names
  std::vector<std::string> include_paths;
  std::string file_path;  // canonical path of the file read; empty when parsed from text
  // The canonical project directory when the file was found in one; the
  // archive is taken from here, not from wherever a linked file lies.
  std::string root;
};

struct ProjectError {
  enum class Kind : std::uint8_t {
    ProjectFileNotFound,
    AmbiguousProjectFile,
    ReadProjectFile,
    ParseProjectFile,
    CreateArchive,
    Encryption,
    InvalidGlob,
    ResolveIncludePaths,
    GlobNotAllowed,
    SymlinkNotAllowed,
    RelativePath,
    InvalidValue,
  };

  Kind kind;
  // ProjectFileNotFound, AmbiguousProjectFile: the directory; GlobNotAllowed:
  // the refused text; SymlinkNotAllowed: the link; InvalidValue: the value's
  // debugging notation; otherwise the carried error's own text.
  std::string subject;
  std::string target;                       // SymlinkNotAllowed: where the link points
  ParameterType type = ParameterType::Str;  // InvalidValue
  std::error_code io;                       // ReadProjectFile, ResolveIncludePaths, when an I/O error caused it

  static ProjectError of(Kind kind, std::string subject = {}) { return {kind, std::move(subject), {}, {}, {}}; }
  static ProjectError read_file(std::error_code io, std::string what = {});
  static ProjectError invalid_value(std::string rendering, ParameterType type);

  std::string display() const;
};

// A project file past this size is not read: "failed to read project file".
inline constexpr std::size_t kProjectFileLimit = 1024 * 1024;
// What a project file's YAML may stand for, each alias counted as the node
// it names; past it the file fails to parse. Far above any real project, and
// low enough that reading one costs a few tens of megabytes at most.
inline constexpr config::yaml::Limits kProjectYamlLimits{.nodes = 100'000, .text_bytes = 4 * 1024 * 1024};

inline constexpr std::string_view kProjectFileYml = "korvane_project.yml";
inline constexpr std::string_view kProjectFileYaml = "korvane_project.yaml";

// The one project file of `directory` (either name, never both), with
// `directory` as the project root: a file that resolves outside it is a link
// out of the project, SymlinkNotAllowed.
Result<ProjectFile, ProjectError> find_project_file(const std::string& directory);
Result<ProjectFile, ProjectError> read_project_file(const std::string& path);
Result<ProjectFile, config::yaml::Error> parse_project_yaml(std::string_view text);

}  // namespace korvane::project
