// One declaration per Client method. A method is a struct with
//
//   name    its Python name;
//   params  its parameters in order (an array, or a reference to one that
//           methods with the same arguments share): how each is passed,
//           which kind of argument it takes, what it is when left out, and
//           its line of the doc;
//   doc     the doc prose;
//   returns or yields
//           what the method gives back, the doc's last section;
//   body    (optional) the operation, given the client and the converted
//           arguments; a method without a body checks its arguments and
//           raises NotImplementedError;
//   stub_returns
//           (optional) the stub's return type, where it is not the doc's
//           text (nor, for a method that yields, a paginator of it).
//
// Everything else is derived from it at compile time: the text signature at
// the head of the doc, the doc's "Parameters:" section, the parser's tables, the slot array, and the typed
// arguments, read by name (`args.get<"branch">()`), so that a misspelt or
// missing parameter is a compile error, not a wrong slot. The type stubs and
// the stored doc dump are generated from the same records
// (scripts/gen_stubs.py reads them through the test extension).
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/capi/args.h"
#include "python/capi/class_def.h"
#include "python/capi/entry.h"
#include "python/capi/instance.h"
#include "python/capi/plain_values.h"
#include "python/classes/arguments.h"
#include "python/classes/refs.h"
#include "python/client/client_class.h"
#include "python/client/method_record.h"
#include "python/client/method_table.h"

namespace korvane::python {

// Parameter lists joined in order, for methods that share a run of options.
template <std::size_t... N>
consteval auto join_params(const Param (&... lists)[N]) {
  std::array<Param, (N + ...)> joined{};
  std::size_t at = 0;
  ((std::copy(lists, lists + N, joined.begin() + at), at += N), ...);
  return joined;
}

// A parameter's name as a template argument: `args.get<"branch">()`.
template <std::size_t N>
struct ParamName {
  char text[N]{};
  consteval ParamName(const char (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
};

namespace method_detail {

template <ArgKind K>
constexpr auto converter() {
  using enum ArgKind;
  if constexpr (K == Text) return &extract_text;
  else if constexpr (K == RefOrStr) return &refs::extract_ref_or_str;
  else if constexpr (K == BranchOrStr) return &refs::extract_branch_or_str;
  else if constexpr (K == TagOrStr) return &refs::extract_tag_or_str;
  else if constexpr (K == TableOrStr) return &table::extract_table_or_str;
  else if constexpr (K == NamespaceOrStr) return &extract_namespace_or_str;
  else if constexpr (K == StrOrDatetime) return &extract_str_or_datetime;
  else if constexpr (K == AwareDatetime) return &timestamp_from_datetime;
  else if constexpr (K == U64) return &extract_u64;
  else if constexpr (K == U32) return &extract_u32;
  else if constexpr (K == I64) return &extract_i64;
  else if constexpr (K == Bool) return &extract_bool;
  else if constexpr (K == StrMap) return &extract_str_map;
  else if constexpr (K == StrList) return &extract_str_list;
  else if constexpr (K == Path) return &extract_path;
  else if constexpr (K == PathText) return &extract_path_text;
  else if constexpr (K == JobId) return &job::extract_job_id;
  else if constexpr (K == JobIds) return &job::extract_job_ids;
  else if constexpr (K == JobKinds) return &job::extract_job_kinds;
  else if constexpr (K == JobStates) return &job::extract_job_states;
  else if constexpr (K == PlanOrStr) return &extract_plan_or_str;
  else if constexpr (K == RunParameters) return &extract_run_parameters;
}

template <ArgKind K>
using KindValue = std::decay_t<decltype(*converter<K>()(nullptr))>;

// A parameter that None leaves out holds an optional; every other one a value.
template <class M, std::size_t I>
using Stored = std::conditional_t<M::params[I].fallback.kind == Default::None,
                                  std::optional<KindValue<M::params[I].kind>>, KindValue<M::params[I].kind>>;

template <class M, class Indices = std::make_index_sequence<std::size(M::params)>>
struct Values;
template <class M, std::size_t... I>
struct Values<M, std::index_sequence<I...>> {
  using type = std::tuple<Stored<M, I>...>;
};

constexpr bool same_text(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

template <class M>
constexpr std::size_t param_index(const char* name) {
  for (std::size_t i = 0; i < std::size(M::params); ++i) {
    if (same_text(M::params[i].name, name)) return i;
  }
  return std::size(M::params);
}

template <class M>
constexpr std::size_t count_passed(Param::Passing passing) {
  std::size_t n = 0;
  for (const Param& p : M::params) n += p.passing == passing;
  return n;
}

// Positional-only, then positional, then keyword-only; no required
// positional after a defaulted one; True and False for flags only, a text
// default for texts only; a doc line for every parameter.
template <class M>
constexpr bool well_formed() {
  Param::Passing last = Param::PositionalOnly;
  bool defaulted_positional = false;
  for (const Param& p : M::params) {
    if (p.passing < last) return false;
    last = p.passing;
    if (p.passing != Param::KeywordOnly) {
      if (p.fallback.kind == Default::Required && defaulted_positional) return false;
      defaulted_positional = p.fallback.kind != Default::Required;
    }
    bool flag_default = p.fallback.kind == Default::False || p.fallback.kind == Default::True;
    if (flag_default && p.kind != ArgKind::Bool) return false;
    if (p.fallback.kind == Default::Text && (p.kind != ArgKind::Text || p.fallback.text == nullptr)) return false;
    if (p.doc == nullptr || *p.doc == '\0') return false;
    if (stub_type(p.kind) == nullptr) return false;
  }
  return true;
}

template <class M>
concept Yields = requires { M::yields; };
template <class M>
concept StubReturns = requires { M::stub_returns; };

// "name($self, a, /, b, *, c=None, d=False)\n--\n\n", the prose, one line
// per parameter under "Parameters:", then "Returns:" or "Yields:"; writes
// through `out` when it is given, and returns the length.
template <class M>
constexpr std::size_t write_doc(char* out) {
  std::size_t n = 0;
  auto put = [&](std::string_view text) {
    for (char c : text) {
      if (out != nullptr) out[n] = c;
      ++n;
    }
  };
  constexpr std::size_t count = std::size(M::params);
  put(M::name);
  put("($self");
  bool star = false;
  for (std::size_t i = 0; i < count; ++i) {
    const Param& p = M::params[i];
    if (p.passing == Param::KeywordOnly && !star) {
      put(", *");
      star = true;
    }
    put(", ");
    put(p.name);
    switch (p.fallback.kind) {
      case Default::Required: break;
      case Default::None: put("=None"); break;
      case Default::False: put("=False"); break;
      case Default::True: put("=True"); break;
      case Default::Text:
        put("=\"");
        put(p.fallback.text);
        put("\"");
        break;
    }
    if (p.passing == Param::PositionalOnly && (i + 1 == count || M::params[i + 1].passing != Param::PositionalOnly)) {
      put(", /");
    }
  }
  put(")\n--\n\n");
  put(M::doc);
  if (count > 0) put("\n\nParameters:");
  for (const Param& p : M::params) {
    put("\n    ");
    put(p.name);
    put(": ");
    put(p.doc);
  }
  if constexpr (Yields<M>) {
    put("\n\nYields:\n    ");
    put(M::yields);
  } else {
    put("\n\nReturns:\n    ");
    put(M::returns);
  }
  return n;
}

template <class M>
inline constexpr auto doc_text = [] {
  std::array<char, write_doc<M>(nullptr) + 1> text{};
  write_doc<M>(text.data());
  return text;
}();

// The parser's view of the declaration.
template <class M>
struct Tables {
  static constexpr std::size_t count = std::size(M::params);
  static constexpr std::size_t keyword_count = count_passed<M>(Param::KeywordOnly);
  static constexpr std::size_t positional_count = count - keyword_count;
  static constexpr std::array<const char*, positional_count> positional = [] {
    std::array<const char*, positional_count> names{};
    for (std::size_t i = 0; i < positional_count; ++i) names[i] = M::params[i].name;
    return names;
  }();
  static constexpr std::array<KeywordParam, keyword_count> keyword_only = [] {
    std::array<KeywordParam, keyword_count> names{};
    for (std::size_t i = 0; i < keyword_count; ++i) {
      const Param& p = M::params[positional_count + i];
      names[i] = KeywordParam{p.name, p.fallback.kind == Default::Required};
    }
    return names;
  }();
  static constexpr int required_positional = [] {
    int n = 0;
    for (std::size_t i = 0; i < positional_count; ++i) n += M::params[i].fallback.kind == Default::Required;
    return n;
  }();
  static constexpr ParamSpec spec{
      "Client",    M::name, positional, static_cast<int>(count_passed<M>(Param::PositionalOnly)), required_positional,
      keyword_only};
};

template <class M, std::size_t I>
PyStatus convert_one(PyObject* slot, Stored<M, I>& out) {
  constexpr Param p = M::params[I];
  constexpr auto convert = converter<p.kind>();
  if constexpr (p.fallback.kind == Default::None) {
    if (slot == nullptr || slot == Py_None) return {};
  } else if constexpr (p.fallback.kind != Default::Required) {
    if (slot == nullptr) {
      if constexpr (p.fallback.kind == Default::Text) out = p.fallback.text;
      else out = p.fallback.kind == Default::True;
      return {};
    }
  }
  auto converted = convert_argument(p.name, slot, convert);
  if (!converted.ok()) return err(std::move(converted).error());
  out = std::move(converted).value();
  return {};
}

PyErr not_built_error(const char* method_name);

}  // namespace method_detail

// The arguments of one call, converted in declaration order.
template <class M>
struct Arguments {
  typename method_detail::Values<M>::type values;

  template <ParamName N>
  auto& get() {
    constexpr std::size_t i = method_detail::param_index<M>(N.text);
    static_assert(i < std::size(M::params), "the method has no parameter of that name");
    return std::get<i>(values);
  }
};

namespace method_detail {

template <class M>
PyResult<Arguments<M>> convert_arguments(std::span<PyObject* const> slots) {
  Arguments<M> arguments;
  std::optional<PyErr> failure;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto step = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      PyStatus status = convert_one<M, J>(slots[J], std::get<J>(arguments.values));
      if (status.ok()) return true;
      failure.emplace(std::move(status).error());
      return false;
    };
    (step(std::integral_constant<std::size_t, I>{}) && ...);
  }(std::make_index_sequence<std::size(M::params)>{});
  if (failure) return err(std::move(*failure));
  return arguments;
}

// A method that names a body must give it this signature; one that does not
// is not built yet.
template <class M>
concept HasBody = requires { &M::body; };
template <class M>
concept BodyFits = std::same_as<decltype(&M::body), PyResult<PyObj> (*)(const ClientRecord&, Arguments<M>)>;

// Parses, checks the receiver and borrows it for the whole call, converts
// every argument, then runs the body.
template <class M>
PyResult<PyObj> dispatch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static_assert(well_formed<M>(),
                "parameters out of order, a default that does not fit its kind, or a parameter without its doc line");
  if constexpr (HasBody<M>)
    static_assert(BodyFits<M>, "body must be PyResult<PyObj>(const ClientRecord&, Arguments<M>)");
  std::array<PyObject*, Tables<M>::count> slots{};
  KORVANE_CHECK(parse_fastcall(Tables<M>::spec, args, nargs, kwnames, slots));
  KORVANE_TRY(auto client, downcast_and_borrow<ClientInstance>(self, client_class));
  KORVANE_TRY(Arguments<M> arguments, convert_arguments<M>(slots));
  if constexpr (HasBody<M>) return M::body(client.record(), std::move(arguments));
  else return err(not_built_error(M::name));
}

template <class M>
ClassEntry method_entry() {
  // Through void(*)(): the entry's real type is the fastcall one its flags name.
  auto entry = reinterpret_cast<void (*)()>(&fastcall_entry<&dispatch<M>>);
  return ClassEntry{ClassEntry::Method,
                    M::name,
                    reinterpret_cast<PyCFunction>(entry),
                    METH_FASTCALL | METH_KEYWORDS,
                    nullptr,
                    nullptr,
                    doc_text<M>.data()};
}

template <class M>
constexpr MethodRecord method_record() {
  MethodRecord record{M::name, M::params, nullptr, false, nullptr};
  if constexpr (Yields<M>) {
    record.returns = M::yields;
    record.yields = true;
  } else {
    record.returns = M::returns;
  }
  if constexpr (StubReturns<M>) record.stub_returns = M::stub_returns;
  return record;
}

}  // namespace method_detail

// The method entries of a group, in the order given, and their records.
template <class... M>
MethodGroup method_group() {
  static const ClassEntry entries[] = {method_detail::method_entry<M>()...};
  static constexpr MethodRecord records[] = {method_detail::method_record<M>()...};
  return {entries, records};
}

}  // namespace korvane::python
