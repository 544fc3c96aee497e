// The plain part of a Client method's declaration: its parameters, the
// kinds of argument they take, and the record the stub generator reads.
// Nothing here touches Python; method.h derives the rest.
#pragma once

#include <cstdint>
#include <span>

namespace korvane::python {

// How one parameter of a Client method is converted.
enum class ArgKind : std::uint8_t {
  Text,
  RefOrStr,
  BranchOrStr,
  TagOrStr,
  TableOrStr,
  NamespaceOrStr,
  StrOrDatetime,
  AwareDatetime,
  U64,
  U32,
  I64,
  Bool,
  StrMap,
  StrList,
  Path,
  PathText,
  JobId,
  JobIds,
  JobKinds,
  JobStates,
  PlanOrStr,
  RunParameters,
};

// What a parameter is when it is left out. None also stands for a None
// argument; the other defaults apply only when the argument is missing.
struct Default {
  enum Kind : std::uint8_t { Required, None, False, True, Text } kind;
  const char* text = nullptr;  // Text: shown quoted in the signature
};
inline constexpr Default no_default{Default::Required};
inline constexpr Default none_default{Default::None};
inline constexpr Default false_default{Default::False};
inline constexpr Default true_default{Default::True};
constexpr Default text_default(const char* text) { return {Default::Text, text}; }

// The type a parameter of that kind takes, as the stubs write it.
constexpr const char* stub_type(ArgKind kind) {
  switch (kind) {
    using enum ArgKind;
    case Text: return "str";
    case RefOrStr: return "str | Ref";
    case BranchOrStr: return "str | Branch";
    case TagOrStr: return "str | Tag";
    case TableOrStr: return "str | Table";
    case NamespaceOrStr: return "str | Namespace";
    case StrOrDatetime: return "str | datetime.date";
    case AwareDatetime: return "datetime.datetime";
    case U64:
    case U32:
    case I64: return "int";
    case Bool: return "bool";
    case StrMap: return "dict[str, str]";
    case StrList: return "Sequence[str]";
    case Path: return "StrOrBytesPath";
    case PathText: return "str";
    case JobId: return "str | Job";
    case JobIds: return "_JobIds";
    case JobKinds: return "str | JobKind | list[str] | list[JobKind]";
    case JobStates: return "str | JobState | list[str] | list[JobState]";
    case PlanOrStr: return "TableCreatePlanState | str";
    case RunParameters: return "dict[str, _RunParameter]";
  }
  return nullptr;
}

struct Param {
  enum Passing : std::uint8_t { PositionalOnly, Positional, KeywordOnly };
  const char* name;
  ArgKind kind;
  Passing passing;
  Default fallback;
  const char* doc;  // "the namespace.": its line under "Parameters:"
  // The stub's type where the kind's is wider than what the call accepts
  // (a text that must be "on" or "off").
  const char* stub_type = nullptr;

  constexpr Param typed(const char* type) const {
    Param p = *this;
    p.stub_type = type;
    return p;
  }
};

constexpr Param positional_only(const char* name, ArgKind kind, const char* doc) {
  return {name, kind, Param::PositionalOnly, no_default, doc};
}
constexpr Param positional(const char* name, ArgKind kind, const char* doc) {
  return {name, kind, Param::Positional, no_default, doc};
}
constexpr Param positional(const char* name, ArgKind kind, Default fallback, const char* doc) {
  return {name, kind, Param::Positional, fallback, doc};
}
constexpr Param keyword(const char* name, ArgKind kind, Default fallback, const char* doc) {
  return {name, kind, Param::KeywordOnly, fallback, doc};
}

// What the stub generator reads of a method: its declaration, less the body.
struct MethodRecord {
  const char* name;
  std::span<const Param> params;
  const char* returns;  // the doc's "Returns:" text, or its "Yields:" one
  bool yields;
  const char* stub_returns;  // nullptr: derived from `returns`
};

}  // namespace korvane::python
