// ApiErrorKind and its 34 variant classes, which are its class attributes.
#include "python/catalogue.h"
#include "python/instance.h"

namespace korvane::python {

using ApiErrorKindRecord = Empty;

namespace {

using ErrorKindInstance = Instance<ApiErrorKindRecord>;

// Makes a new Python str from a NUL-terminated C string, which CPython decodes as UTF-8. Either
// the caller gets an owned object, or it gets the Python error as a value, so callers can return
// the result unchanged. The GIL must be held, as for the other CPython calls here.
PyResult<PyObj> new_str(const char* text) {
  PyObject* s = PyUnicode_FromString(text);
  // PyUnicode_FromString reports failure by returning null with a Python exception set. The
  // exception goes into the returned error, so the failure travels through the result and not
  // through a bare null.
  if (s == nullptr) return err(PyErr::fetch());
  // PyUnicode_FromString hands back a new reference that this function owns, so steal passes that
  // ownership on without adding a count. Using borrow here would leave one reference too many and
  // leak the string.
  return PyObj::steal(s);
}

// Builds a Python tuple of str in the order given, which the __match_args__ attributes below rely
// on. Python's class patterns require that attribute to be a real tuple whose items are str, so a
// list or a bare string would raise TypeError at match time. For {"input_ref", "catalog_ref"} it
// allocates two slots and fills slot 0, then slot 1. An empty list gives the empty tuple, because
// the loop body never runs.
PyResult<PyObj> new_str_tuple(std::initializer_list<const char*> items) {
  // The size is fixed at allocation and the loop fills exactly that many slots. The cast is needed
  // because size() is unsigned while PyTuple_New takes a signed Py_ssize_t.
  PyObj tuple = PyObj::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!tuple) return err(PyErr::fetch());
  Py_ssize_t i = 0;
  // List order becomes tuple order, and tuple order decides which positional sub-pattern goes with
  // which attribute name, so reordering a caller's list changes what Python code sees.
  for (const char* item : items) {
    PyObject* s = PyUnicode_FromString(item);
    // Leaving halfway is allowed: the slots not yet filled are still null, and CPython's tuple
    // deallocation skips null slots. The exception is fetched while building the return value,
    // which happens before the local tuple is destroyed, so that cleanup cannot disturb it.
    if (s == nullptr) return err(PyErr::fetch());
    // PyTuple_SET_ITEM steals the reference to s, so s needs no release afterwards and must not be
    // wrapped in an owning PyObj as well. The macro neither checks for errors nor releases an old
    // item, so it suits only a new tuple that no other code has seen yet. The index moves on only
    // after a string was made, so the filled slots stay contiguous.
    PyTuple_SET_ITEM(tuple.get(), i++, s);
  }
  // Each slot has been filled by now, so Python code never meets a null item in the tuple.
  return tuple;
}

// Turns a class definition into an argument-free function that returns its Python type object. The
// definition is a template argument, not a run-time parameter, so each variant gets its own plain
// function whose address fits in a constant table with no extra context. A reference template
// argument must name an object with static storage duration, which the namespace-scope ClassDef
// objects satisfy.
template <ClassDef& Cls>
PyResult<PyObj> class_attribute() {
  // The type object is asked for when the function runs, not when the table is built. This matters
  // because each variant names ApiErrorKind as its base, and Python cannot create a subclass
  // before its base exists. These functions must therefore run only once the ApiErrorKind type
  // object has been made.
  KORVANE_TRY(PyTypeObject * type, get_type_object(Cls));
  // The type is wrapped with borrow, unlike the freshly created objects above that use steal,
  // because this function has created no new reference to give away. The cast is valid since a
  // PyTypeObject begins with the ordinary PyObject header.
  return PyObj::borrow(reinterpret_cast<PyObject*>(type));
}

}  // namespace

// These declarations break a cycle: the ApiErrorKind table needs the variant definitions as
// template arguments, the variants need the address of the ApiErrorKind definition, and that
// definition needs the table. They must stay outside the unnamed namespace. Inside it they would
// declare different objects with internal linkage, and not the ones defined further down.
extern ClassDef bad_request_kind_class;
extern ClassDef invalid_ref_kind_class;
extern ClassDef not_a_branch_ref_kind_class;
extern ClassDef not_a_tag_ref_kind_class;
extern ClassDef not_a_write_branch_ref_kind_class;
extern ClassDef same_ref_kind_class;
extern ClassDef unauthorized_kind_class;
extern ClassDef forbidden_kind_class;
extern ClassDef create_branch_forbidden_kind_class;
extern ClassDef create_namespace_forbidden_kind_class;
extern ClassDef create_tag_forbidden_kind_class;
extern ClassDef delete_branch_forbidden_kind_class;
extern ClassDef delete_namespace_forbidden_kind_class;
extern ClassDef delete_table_forbidden_kind_class;
extern ClassDef delete_tag_forbidden_kind_class;
extern ClassDef merge_forbidden_kind_class;
extern ClassDef rename_branch_forbidden_kind_class;
extern ClassDef rename_tag_forbidden_kind_class;
extern ClassDef revert_table_forbidden_kind_class;
extern ClassDef branch_not_found_kind_class;
extern ClassDef namespace_not_found_kind_class;
extern ClassDef ref_not_found_kind_class;
extern ClassDef table_not_found_kind_class;
extern ClassDef tag_not_found_kind_class;
extern ClassDef branch_exists_kind_class;
extern ClassDef branch_head_changed_kind_class;
extern ClassDef merge_conflict_kind_class;
extern ClassDef namespace_exists_kind_class;
extern ClassDef namespace_is_not_empty_kind_class;
extern ClassDef namespace_unresolved_kind_class;
extern ClassDef revert_destination_table_exists_kind_class;
extern ClassDef revert_identical_table_kind_class;
extern ClassDef table_exists_kind_class;
extern ClassDef tag_exists_kind_class;

namespace {
// Hangs each of the 34 variant classes on ApiErrorKind, so Python code reaches them as
// ApiErrorKind.BadRequest and so on. Every name here has to agree with the part after the dot in
// that variant's __qualname__ and with the name given to its class_spec. If "TagExists" were
// changed only here, the class would still call itself ApiErrorKind.TagExists, a path that no
// longer resolves. The compiler checks none of these strings.
constexpr ClassEntry api_error_kind_members[] = {
    {ClassEntry::ClassAttribute, "BadRequest", nullptr, 0, nullptr, &class_attribute<bad_request_kind_class>},
    {ClassEntry::ClassAttribute, "InvalidRef", nullptr, 0, nullptr, &class_attribute<invalid_ref_kind_class>},
    {ClassEntry::ClassAttribute, "NotABranchRef", nullptr, 0, nullptr, &class_attribute<not_a_branch_ref_kind_class>},
    {ClassEntry::ClassAttribute, "NotATagRef", nullptr, 0, nullptr, &class_attribute<not_a_tag_ref_kind_class>},
    {ClassEntry::ClassAttribute, "NotAWriteBranchRef", nullptr, 0, nullptr, &class_attribute<not_a_write_branch_ref_kind_class>},
    {ClassEntry::ClassAttribute, "SameRef", nullptr, 0, nullptr, &class_attribute<same_ref_kind_class>},
    {ClassEntry::ClassAttribute, "Unauthorized", nullptr, 0, nullptr, &class_attribute<unauthorized_kind_class>},
    {ClassEntry::ClassAttribute, "Forbidden", nullptr, 0, nullptr, &class_attribute<forbidden_kind_class>},
    {ClassEntry::ClassAttribute, "CreateBranchForbidden", nullptr, 0, nullptr, &class_attribute<create_branch_forbidden_kind_class>},
    {ClassEntry::ClassAttribute, "CreateNamespaceForbidden", nullptr, 0, nullptr, &class_attribute<create_namespace_forbidden_kind_class>},
    {ClassEntry::ClassAttribute, "CreateTagForbidden", nullptr, 0, nullptr, &class_attribute<create_tag_forbidden_kind_class>},
    {ClassEntry::ClassAttribute, "DeleteBranchForbidden", nullptr, 0, nullptr, &class_attribute<delete_branch_forbidden_kind_class>},
    {ClassEntry::ClassAttribute, "DeleteNamespaceForbidden", nullptr, 0, nullptr, &class_attribute<delete_namespace_forbidden_kind_class>},
    {ClassEntry::ClassAttribute, "DeleteTableForbidden", nullptr, 0, nullptr, &class_attribute<delete_table_forbidden_kind_class>},
    {ClassEntry::ClassAttribute, "DeleteTagForbidden", nullptr, 0, nullptr, &class_attribute<delete_tag_forbidden_kind_class>},
    {ClassEntry::ClassAttribute, "MergeForbidden", nullptr, 0, nullptr, &class_attribute<merge_forbidden_kind_class>},
    {ClassEntry::ClassAttribute, "RenameBranchForbidden", nullptr, 0, nullptr, &class_attribute<rename_branch_forbidden_kind_class>},
    {ClassEntry::ClassAttribute, "RenameTagForbidden", nullptr, 0, nullptr, &class_attribute<rename_tag_forbidden_kind_class>},
    {ClassEntry::ClassAttribute, "RevertTableForbidden", nullptr, 0, nullptr, &class_attribute<revert_table_forbidden_kind_class>},
    {ClassEntry::ClassAttribute, "BranchNotFound", nullptr, 0, nullptr, &class_attribute<branch_not_found_kind_class>},
    {ClassEntry::ClassAttribute, "NamespaceNotFound", nullptr, 0, nullptr, &class_attribute<namespace_not_found_kind_class>},
    {ClassEntry::ClassAttribute, "RefNotFound", nullptr, 0, nullptr, &class_attribute<ref_not_found_kind_class>},
    {ClassEntry::ClassAttribute, "TableNotFound", nullptr, 0, nullptr, &class_attribute<table_not_found_kind_class>},
    {ClassEntry::ClassAttribute, "TagNotFound", nullptr, 0, nullptr, &class_attribute<tag_not_found_kind_class>},
    {ClassEntry::ClassAttribute, "BranchExists", nullptr, 0, nullptr, &class_attribute<branch_exists_kind_class>},
    {ClassEntry::ClassAttribute, "BranchHeadChanged", nullptr, 0, nullptr, &class_attribute<branch_head_changed_kind_class>},
    {ClassEntry::ClassAttribute, "MergeConflict", nullptr, 0, nullptr, &class_attribute<merge_conflict_kind_class>},
    {ClassEntry::ClassAttribute, "NamespaceExists", nullptr, 0, nullptr, &class_attribute<namespace_exists_kind_class>},
    {ClassEntry::ClassAttribute, "NamespaceIsNotEmpty", nullptr, 0, nullptr, &class_attribute<namespace_is_not_empty_kind_class>},
    {ClassEntry::ClassAttribute, "NamespaceUnresolved", nullptr, 0, nullptr, &class_attribute<namespace_unresolved_kind_class>},
    {ClassEntry::ClassAttribute, "RevertDestinationTableExists", nullptr, 0, nullptr, &class_attribute<revert_destination_table_exists_kind_class>},
    {ClassEntry::ClassAttribute, "RevertIdenticalTable", nullptr, 0, nullptr, &class_attribute<revert_identical_table_kind_class>},
    {ClassEntry::ClassAttribute, "TableExists", nullptr, 0, nullptr, &class_attribute<table_exists_kind_class>},
    {ClassEntry::ClassAttribute, "TagExists", nullptr, 0, nullptr, &class_attribute<tag_exists_kind_class>},
};
// Only the first group is filled, with the variant classes; the second is left empty. ApiErrorKind
// gets no __match_args__ from this table, so each variant supplies its own.
constexpr ClassItems api_error_kind_items{api_error_kind_members, {}};
// The dotted form records that the class lives on ApiErrorKind and not directly in the module.
// Python tools that find a class by module and __qualname__, such as pickle, follow the path one
// attribute at a time: first ApiErrorKind, then BadRequest. A plain "BadRequest" would send them
// to the module itself.
PyResult<PyObj> bad_request_qualname() { return new_str("ApiErrorKind.BadRequest"); }
// An empty tuple means the class accepts no positional sub-patterns. The pattern
// ApiErrorKind.BadRequest() is allowed, while ApiErrorKind.BadRequest(x) raises TypeError in
// Python instead of quietly failing to match.
PyResult<PyObj> bad_request_match_args() { return new_str_tuple({}); }
// The entries hold function addresses, not Python objects, which is what lets the table be
// constexpr: nothing touches the interpreter until one of the functions is called. The same
// two-entry pattern repeats for every variant, and each table must point at its own pair of
// functions, since a pointer copied from a neighbour would still compile.
constexpr ClassEntry bad_request_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &bad_request_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &bad_request_match_args},
};
// The variants add nothing but the two class attributes; the second group is empty for each of
// them, as it is for the base.
constexpr ClassItems bad_request_items{bad_request_entries, {}};
PyResult<PyObj> invalid_ref_qualname() { return new_str("ApiErrorKind.InvalidRef"); }
// A one-item list yields the tuple ("input_ref",) and not a bare string. For a positional
// sub-pattern, Python takes the name at that position and looks it up as an attribute on the
// matched object, so position 0 here means input_ref.
PyResult<PyObj> invalid_ref_match_args() { return new_str_tuple({"input_ref"}); }
constexpr ClassEntry invalid_ref_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &invalid_ref_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &invalid_ref_match_args},
};
constexpr ClassItems invalid_ref_items{invalid_ref_entries, {}};
PyResult<PyObj> not_a_branch_ref_qualname() { return new_str("ApiErrorKind.NotABranchRef"); }
// Uses the same name at the same position as InvalidRef, so a positional pattern is written alike
// for both and only the class in the pattern tells them apart.
PyResult<PyObj> not_a_branch_ref_match_args() { return new_str_tuple({"input_ref"}); }
constexpr ClassEntry not_a_branch_ref_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &not_a_branch_ref_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &not_a_branch_ref_match_args},
};
constexpr ClassItems not_a_branch_ref_items{not_a_branch_ref_entries, {}};
PyResult<PyObj> not_a_tag_ref_qualname() { return new_str("ApiErrorKind.NotATagRef"); }
// Must stay in step with the signature text "NotATagRef(input_ref)" in the class definition below.
// The two are separate literals, and nothing ties them together at compile time.
PyResult<PyObj> not_a_tag_ref_match_args() { return new_str_tuple({"input_ref"}); }
constexpr ClassEntry not_a_tag_ref_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &not_a_tag_ref_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &not_a_tag_ref_match_args},
};
constexpr ClassItems not_a_tag_ref_items{not_a_tag_ref_entries, {}};
PyResult<PyObj> not_a_write_branch_ref_qualname() { return new_str("ApiErrorKind.NotAWriteBranchRef"); }
// The tuple is built afresh on each call and the caller owns the result, so this variant shares no
// tuple built here with others that list the same name.
PyResult<PyObj> not_a_write_branch_ref_match_args() { return new_str_tuple({"input_ref"}); }
constexpr ClassEntry not_a_write_branch_ref_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &not_a_write_branch_ref_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &not_a_write_branch_ref_match_args},
};
constexpr ClassItems not_a_write_branch_ref_items{not_a_write_branch_ref_entries, {}};
PyResult<PyObj> same_ref_qualname() { return new_str("ApiErrorKind.SameRef"); }
// The order is part of the Python interface: position 0 is input_ref and position 1 is
// catalog_ref. Swapping them would silently exchange the two names in every positional pattern,
// while keyword patterns such as SameRef(catalog_ref=x) would be unaffected.
PyResult<PyObj> same_ref_match_args() { return new_str_tuple({"input_ref", "catalog_ref"}); }
constexpr ClassEntry same_ref_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &same_ref_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &same_ref_match_args},
};
constexpr ClassItems same_ref_items{same_ref_entries, {}};
PyResult<PyObj> unauthorized_qualname() { return new_str("ApiErrorKind.Unauthorized"); }
// Starts a run of thirteen variants, from Unauthorized to RevertTableForbidden, that list no
// names. BadRequest is the only other variant with an empty tuple.
PyResult<PyObj> unauthorized_match_args() { return new_str_tuple({}); }
constexpr ClassEntry unauthorized_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &unauthorized_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &unauthorized_match_args},
};
constexpr ClassItems unauthorized_items{unauthorized_entries, {}};
PyResult<PyObj> forbidden_qualname() { return new_str("ApiErrorKind.Forbidden"); }
// Forbidden is a sibling of the more specific variants such as CreateBranchForbidden, not their
// base class: all of them derive directly from ApiErrorKind. A pattern for Forbidden therefore
// does not catch CreateBranchForbidden or the others.
PyResult<PyObj> forbidden_match_args() { return new_str_tuple({}); }
constexpr ClassEntry forbidden_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &forbidden_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &forbidden_match_args},
};
constexpr ClassItems forbidden_items{forbidden_entries, {}};
PyResult<PyObj> create_branch_forbidden_qualname() { return new_str("ApiErrorKind.CreateBranchForbidden"); }
PyResult<PyObj> create_branch_forbidden_match_args() { return new_str_tuple({}); }
constexpr ClassEntry create_branch_forbidden_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &create_branch_forbidden_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &create_branch_forbidden_match_args},
};
constexpr ClassItems create_branch_forbidden_items{create_branch_forbidden_entries, {}};
// The text after the dot is the Python name in mixed case, while the C++ identifiers use the
// snake_case form of the same words. The two are linked only by hand, so a renamed variant needs
// both kinds changed.
PyResult<PyObj> create_namespace_forbidden_qualname() { return new_str("ApiErrorKind.CreateNamespaceForbidden"); }
PyResult<PyObj> create_namespace_forbidden_match_args() { return new_str_tuple({}); }
constexpr ClassEntry create_namespace_forbidden_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &create_namespace_forbidden_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &create_namespace_forbidden_match_args},
};
constexpr ClassItems create_namespace_forbidden_items{create_namespace_forbidden_entries, {}};
PyResult<PyObj> create_tag_forbidden_qualname() { return new_str("ApiErrorKind.CreateTagForbidden"); }
PyResult<PyObj> create_tag_forbidden_match_args() { return new_str_tuple({}); }
constexpr ClassEntry create_tag_forbidden_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &create_tag_forbidden_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &create_tag_forbidden_match_args},
};
constexpr ClassItems create_tag_forbidden_items{create_tag_forbidden_entries, {}};
PyResult<PyObj> delete_branch_forbidden_qualname() { return new_str("ApiErrorKind.DeleteBranchForbidden"); }
PyResult<PyObj> delete_branch_forbidden_match_args() { return new_str_tuple({}); }
constexpr ClassEntry delete_branch_forbidden_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &delete_branch_forbidden_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &delete_branch_forbidden_match_args},
};
constexpr ClassItems delete_branch_forbidden_items{delete_branch_forbidden_entries, {}};
PyResult<PyObj> delete_namespace_forbidden_qualname() { return new_str("ApiErrorKind.DeleteNamespaceForbidden"); }
PyResult<PyObj> delete_namespace_forbidden_match_args() { return new_str_tuple({}); }
constexpr ClassEntry delete_namespace_forbidden_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &delete_namespace_forbidden_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &delete_namespace_forbidden_match_args},
};
constexpr ClassItems delete_namespace_forbidden_items{delete_namespace_forbidden_entries, {}};
PyResult<PyObj> delete_table_forbidden_qualname() { return new_str("ApiErrorKind.DeleteTableForbidden"); }
PyResult<PyObj> delete_table_forbidden_match_args() { return new_str_tuple({}); }
constexpr ClassEntry delete_table_forbidden_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &delete_table_forbidden_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &delete_table_forbidden_match_args},
};
constexpr ClassItems delete_table_forbidden_items{delete_table_forbidden_entries, {}};
PyResult<PyObj> delete_tag_forbidden_qualname() { return new_str("ApiErrorKind.DeleteTagForbidden"); }
PyResult<PyObj> delete_tag_forbidden_match_args() { return new_str_tuple({}); }
constexpr ClassEntry delete_tag_forbidden_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &delete_tag_forbidden_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &delete_tag_forbidden_match_args},
};
constexpr ClassItems delete_tag_forbidden_items{delete_tag_forbidden_entries, {}};
// MergeForbidden and MergeConflict are separate classes with different shapes: this one lists no
// names, while MergeConflict lists two.
PyResult<PyObj> merge_forbidden_qualname() { return new_str("ApiErrorKind.MergeForbidden"); }
PyResult<PyObj> merge_forbidden_match_args() { return new_str_tuple({}); }
constexpr ClassEntry merge_forbidden_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &merge_forbidden_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &merge_forbidden_match_args},
};
constexpr ClassItems merge_forbidden_items{merge_forbidden_entries, {}};
PyResult<PyObj> rename_branch_forbidden_qualname() { return new_str("ApiErrorKind.RenameBranchForbidden"); }
PyResult<PyObj> rename_branch_forbidden_match_args() { return new_str_tuple({}); }
constexpr ClassEntry rename_branch_forbidden_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &rename_branch_forbidden_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &rename_branch_forbidden_match_args},
};
constexpr ClassItems rename_branch_forbidden_items{rename_branch_forbidden_entries, {}};
PyResult<PyObj> rename_tag_forbidden_qualname() { return new_str("ApiErrorKind.RenameTagForbidden"); }
PyResult<PyObj> rename_tag_forbidden_match_args() { return new_str_tuple({}); }
constexpr ClassEntry rename_tag_forbidden_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &rename_tag_forbidden_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &rename_tag_forbidden_match_args},
};
constexpr ClassItems rename_tag_forbidden_items{rename_tag_forbidden_entries, {}};
PyResult<PyObj> revert_table_forbidden_qualname() { return new_str("ApiErrorKind.RevertTableForbidden"); }
// Last of the variants without names; each one after it lists at least one.
PyResult<PyObj> revert_table_forbidden_match_args() { return new_str_tuple({}); }
constexpr ClassEntry revert_table_forbidden_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &revert_table_forbidden_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &revert_table_forbidden_match_args},
};
constexpr ClassItems revert_table_forbidden_items{revert_table_forbidden_entries, {}};
PyResult<PyObj> branch_not_found_qualname() { return new_str("ApiErrorKind.BranchNotFound"); }
// Gives the missing item by branch_name alone, whereas NamespaceNotFound and TableNotFound also
// list two refs after the name.
PyResult<PyObj> branch_not_found_match_args() { return new_str_tuple({"branch_name"}); }
constexpr ClassEntry branch_not_found_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &branch_not_found_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &branch_not_found_match_args},
};
constexpr ClassItems branch_not_found_items{branch_not_found_entries, {}};
PyResult<PyObj> namespace_not_found_qualname() { return new_str("ApiErrorKind.NamespaceNotFound"); }
// Three names, so up to three positional sub-patterns are accepted: 0 is namespace_name, 1 is
// input_ref and 2 is catalog_ref. A pattern may give fewer, so NamespaceNotFound(n) looks only at
// namespace_name, but a fourth raises TypeError.
PyResult<PyObj> namespace_not_found_match_args() { return new_str_tuple({"namespace_name", "input_ref", "catalog_ref"}); }
constexpr ClassEntry namespace_not_found_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &namespace_not_found_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &namespace_not_found_match_args},
};
constexpr ClassItems namespace_not_found_items{namespace_not_found_entries, {}};
PyResult<PyObj> ref_not_found_qualname() { return new_str("ApiErrorKind.RefNotFound"); }
// Here input_ref stands at position 0, while in NamespaceNotFound and TableNotFound it stands at
// position 1. Code that handles several of these variants should use keyword patterns or match the
// positions for each class separately.
PyResult<PyObj> ref_not_found_match_args() { return new_str_tuple({"input_ref"}); }
constexpr ClassEntry ref_not_found_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &ref_not_found_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &ref_not_found_match_args},
};
constexpr ClassItems ref_not_found_items{ref_not_found_entries, {}};
PyResult<PyObj> table_not_found_qualname() { return new_str("ApiErrorKind.TableNotFound"); }
// Follows NamespaceNotFound, with only the first name different, so the refs keep positions 1 and
// 2 in both.
PyResult<PyObj> table_not_found_match_args() { return new_str_tuple({"table_name", "input_ref", "catalog_ref"}); }
constexpr ClassEntry table_not_found_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &table_not_found_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &table_not_found_match_args},
};
constexpr ClassItems table_not_found_items{table_not_found_entries, {}};
PyResult<PyObj> tag_not_found_qualname() { return new_str("ApiErrorKind.TagNotFound"); }
// The tag counterpart of BranchNotFound: one name, with no ref beside it.
PyResult<PyObj> tag_not_found_match_args() { return new_str_tuple({"tag_name"}); }
constexpr ClassEntry tag_not_found_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &tag_not_found_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &tag_not_found_match_args},
};
constexpr ClassItems tag_not_found_items{tag_not_found_entries, {}};
PyResult<PyObj> branch_exists_qualname() { return new_str("ApiErrorKind.BranchExists"); }
// The name comes first and catalog_ref last. NamespaceExists, TableExists and TagExists keep the
// same order, so a new variant of this family should too.
PyResult<PyObj> branch_exists_match_args() { return new_str_tuple({"branch_name", "catalog_ref"}); }
constexpr ClassEntry branch_exists_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &branch_exists_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &branch_exists_match_args},
};
constexpr ClassItems branch_exists_items{branch_exists_entries, {}};
PyResult<PyObj> branch_head_changed_qualname() { return new_str("ApiErrorKind.BranchHeadChanged"); }
// Both names are refs, so a swap would raise no type error and would be hard to notice: input_ref
// is position 0 and head_ref is position 1.
PyResult<PyObj> branch_head_changed_match_args() { return new_str_tuple({"input_ref", "head_ref"}); }
constexpr ClassEntry branch_head_changed_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &branch_head_changed_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &branch_head_changed_match_args},
};
constexpr ClassItems branch_head_changed_items{branch_head_changed_entries, {}};
PyResult<PyObj> merge_conflict_qualname() { return new_str("ApiErrorKind.MergeConflict"); }
// Source comes before destination, the same direction as in the two revert variants that list
// table names.
PyResult<PyObj> merge_conflict_match_args() { return new_str_tuple({"source_ref", "destination_ref"}); }
constexpr ClassEntry merge_conflict_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &merge_conflict_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &merge_conflict_match_args},
};
constexpr ClassItems merge_conflict_items{merge_conflict_entries, {}};
PyResult<PyObj> namespace_exists_qualname() { return new_str("ApiErrorKind.NamespaceExists"); }
PyResult<PyObj> namespace_exists_match_args() { return new_str_tuple({"namespace_name", "catalog_ref"}); }
constexpr ClassEntry namespace_exists_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &namespace_exists_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &namespace_exists_match_args},
};
constexpr ClassItems namespace_exists_items{namespace_exists_entries, {}};
PyResult<PyObj> namespace_is_not_empty_qualname() { return new_str("ApiErrorKind.NamespaceIsNotEmpty"); }
// The second name is branch_name, not the catalog_ref used by NamespaceExists, so the two classes
// differ at position 1 although both start with namespace_name.
PyResult<PyObj> namespace_is_not_empty_match_args() { return new_str_tuple({"namespace_name", "branch_name"}); }
constexpr ClassEntry namespace_is_not_empty_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &namespace_is_not_empty_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &namespace_is_not_empty_match_args},
};
constexpr ClassItems namespace_is_not_empty_items{namespace_is_not_empty_entries, {}};
PyResult<PyObj> namespace_unresolved_qualname() { return new_str("ApiErrorKind.NamespaceUnresolved"); }
// Here namespace_name is at position 1, behind table_name, while in the other variants that list
// it, it comes first.
PyResult<PyObj> namespace_unresolved_match_args() { return new_str_tuple({"table_name", "namespace_name"}); }
constexpr ClassEntry namespace_unresolved_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &namespace_unresolved_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &namespace_unresolved_match_args},
};
constexpr ClassItems namespace_unresolved_items{namespace_unresolved_entries, {}};
PyResult<PyObj> revert_destination_table_exists_qualname() { return new_str("ApiErrorKind.RevertDestinationTableExists"); }
// RevertIdenticalTable lists exactly the same two names, so only the class, never the shape of the
// pattern, separates these two variants.
PyResult<PyObj> revert_destination_table_exists_match_args() { return new_str_tuple({"source_table_name", "destination_table_name"}); }
constexpr ClassEntry revert_destination_table_exists_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &revert_destination_table_exists_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &revert_destination_table_exists_match_args},
};
constexpr ClassItems revert_destination_table_exists_items{revert_destination_table_exists_entries, {}};
PyResult<PyObj> revert_identical_table_qualname() { return new_str("ApiErrorKind.RevertIdenticalTable"); }
PyResult<PyObj> revert_identical_table_match_args() { return new_str_tuple({"source_table_name", "destination_table_name"}); }
constexpr ClassEntry revert_identical_table_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &revert_identical_table_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &revert_identical_table_match_args},
};
constexpr ClassItems revert_identical_table_items{revert_identical_table_entries, {}};
PyResult<PyObj> table_exists_qualname() { return new_str("ApiErrorKind.TableExists"); }
PyResult<PyObj> table_exists_match_args() { return new_str_tuple({"table_name", "catalog_ref"}); }
constexpr ClassEntry table_exists_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &table_exists_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &table_exists_match_args},
};
constexpr ClassItems table_exists_items{table_exists_entries, {}};
PyResult<PyObj> tag_exists_qualname() { return new_str("ApiErrorKind.TagExists"); }
// The tuple's length is taken from the list, so adding a name needs no separate count, only the
// matching change in the signature text of the class definition.
PyResult<PyObj> tag_exists_match_args() { return new_str_tuple({"tag_name", "catalog_ref"}); }
constexpr ClassEntry tag_exists_entries[] = {
    {ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &tag_exists_qualname},
    {ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &tag_exists_match_args},
};
constexpr ClassItems tag_exists_items{tag_exists_entries, {}};
}  // namespace

// Root of the hierarchy and the one class here based directly on object. constinit makes the
// compiler reject any initializer that would have to run at start-up, so the definition is
// complete before other static initializers can read it. Unlike constexpr it leaves the object
// modifiable. All 35 definitions use the same ErrorKindInstance, so a variant has the same
// instance type as its base and differs by its class, not by a record of its own.
constinit ClassDef api_error_kind_class{class_spec<ErrorKindInstance>("ApiErrorKind", "korvane.exceptions", ClassSpec::Base::Object, nullptr,
    "A typed API error kind, deserialized from the `type` and `context` fields\nof an error response.", true, &api_error_kind_items)};
// The address of the base definition is a constant, so it can be used under constinit although no
// Python type exists yet. The text has the form CPython uses for signatures: the class name, the
// argument list, then a line with two dashes and a blank line. CPython exposes such a prefix as
// __text_signature__ and leaves it out of __doc__, so the marker must be kept exactly as written.
constinit ClassDef bad_request_kind_class{class_spec<ErrorKindInstance>("BadRequest", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "BadRequest()\n--\n\n", false, &bad_request_items)};
// The text must begin with the same name as the first argument, because CPython accepts the prefix
// as a signature only if it starts with the type's own name followed by an opening bracket.
constinit ClassDef invalid_ref_kind_class{class_spec<ErrorKindInstance>("InvalidRef", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "InvalidRef(input_ref)\n--\n\n", false, &invalid_ref_items)};
constinit ClassDef not_a_branch_ref_kind_class{class_spec<ErrorKindInstance>("NotABranchRef", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "NotABranchRef(input_ref)\n--\n\n", false, &not_a_branch_ref_items)};
constinit ClassDef not_a_tag_ref_kind_class{class_spec<ErrorKindInstance>("NotATagRef", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "NotATagRef(input_ref)\n--\n\n", false, &not_a_tag_ref_items)};
constinit ClassDef not_a_write_branch_ref_kind_class{class_spec<ErrorKindInstance>("NotAWriteBranchRef", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "NotAWriteBranchRef(input_ref)\n--\n\n", false, &not_a_write_branch_ref_items)};
// The signature lists the names in the same order as same_ref_match_args: input_ref, then
// catalog_ref. Change both together, or help text and pattern matching will disagree.
constinit ClassDef same_ref_kind_class{class_spec<ErrorKindInstance>("SameRef", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "SameRef(input_ref, catalog_ref)\n--\n\n", false, &same_ref_items)};
constinit ClassDef unauthorized_kind_class{class_spec<ErrorKindInstance>("Unauthorized", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "Unauthorized()\n--\n\n", false, &unauthorized_items)};
// The base is api_error_kind_class, as for every variant, which keeps the hierarchy one level
// deep. Making this the base of the more specific forbidden variants would change which patterns
// and isinstance checks accept them.
constinit ClassDef forbidden_kind_class{class_spec<ErrorKindInstance>("Forbidden", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "Forbidden()\n--\n\n", false, &forbidden_items)};
constinit ClassDef create_branch_forbidden_kind_class{class_spec<ErrorKindInstance>("CreateBranchForbidden", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "CreateBranchForbidden()\n--\n\n", false, &create_branch_forbidden_items)};
constinit ClassDef create_namespace_forbidden_kind_class{class_spec<ErrorKindInstance>("CreateNamespaceForbidden", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "CreateNamespaceForbidden()\n--\n\n", false, &create_namespace_forbidden_items)};
constinit ClassDef create_tag_forbidden_kind_class{class_spec<ErrorKindInstance>("CreateTagForbidden", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "CreateTagForbidden()\n--\n\n", false, &create_tag_forbidden_items)};
constinit ClassDef delete_branch_forbidden_kind_class{class_spec<ErrorKindInstance>("DeleteBranchForbidden", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "DeleteBranchForbidden()\n--\n\n", false, &delete_branch_forbidden_items)};
constinit ClassDef delete_namespace_forbidden_kind_class{class_spec<ErrorKindInstance>("DeleteNamespaceForbidden", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "DeleteNamespaceForbidden()\n--\n\n", false, &delete_namespace_forbidden_items)};
constinit ClassDef delete_table_forbidden_kind_class{class_spec<ErrorKindInstance>("DeleteTableForbidden", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "DeleteTableForbidden()\n--\n\n", false, &delete_table_forbidden_items)};
constinit ClassDef delete_tag_forbidden_kind_class{class_spec<ErrorKindInstance>("DeleteTagForbidden", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "DeleteTagForbidden()\n--\n\n", false, &delete_tag_forbidden_items)};
constinit ClassDef merge_forbidden_kind_class{class_spec<ErrorKindInstance>("MergeForbidden", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "MergeForbidden()\n--\n\n", false, &merge_forbidden_items)};
constinit ClassDef rename_branch_forbidden_kind_class{class_spec<ErrorKindInstance>("RenameBranchForbidden", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "RenameBranchForbidden()\n--\n\n", false, &rename_branch_forbidden_items)};
constinit ClassDef rename_tag_forbidden_kind_class{class_spec<ErrorKindInstance>("RenameTagForbidden", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "RenameTagForbidden()\n--\n\n", false, &rename_tag_forbidden_items)};
constinit ClassDef revert_table_forbidden_kind_class{class_spec<ErrorKindInstance>("RevertTableForbidden", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "RevertTableForbidden()\n--\n\n", false, &revert_table_forbidden_items)};
constinit ClassDef branch_not_found_kind_class{class_spec<ErrorKindInstance>("BranchNotFound", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "BranchNotFound(branch_name)\n--\n\n", false, &branch_not_found_items)};
// This three-name signature must match namespace_not_found_match_args; the items argument is what
// connects the class to that function, through its entry table.
constinit ClassDef namespace_not_found_kind_class{class_spec<ErrorKindInstance>("NamespaceNotFound", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "NamespaceNotFound(namespace_name, input_ref, catalog_ref)\n--\n\n", false, &namespace_not_found_items)};
constinit ClassDef ref_not_found_kind_class{class_spec<ErrorKindInstance>("RefNotFound", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "RefNotFound(input_ref)\n--\n\n", false, &ref_not_found_items)};
constinit ClassDef table_not_found_kind_class{class_spec<ErrorKindInstance>("TableNotFound", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "TableNotFound(table_name, input_ref, catalog_ref)\n--\n\n", false, &table_not_found_items)};
constinit ClassDef tag_not_found_kind_class{class_spec<ErrorKindInstance>("TagNotFound", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "TagNotFound(tag_name)\n--\n\n", false, &tag_not_found_items)};
constinit ClassDef branch_exists_kind_class{class_spec<ErrorKindInstance>("BranchExists", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "BranchExists(branch_name, catalog_ref)\n--\n\n", false, &branch_exists_items)};
constinit ClassDef branch_head_changed_kind_class{class_spec<ErrorKindInstance>("BranchHeadChanged", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "BranchHeadChanged(input_ref, head_ref)\n--\n\n", false, &branch_head_changed_items)};
constinit ClassDef merge_conflict_kind_class{class_spec<ErrorKindInstance>("MergeConflict", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "MergeConflict(source_ref, destination_ref)\n--\n\n", false, &merge_conflict_items)};
constinit ClassDef namespace_exists_kind_class{class_spec<ErrorKindInstance>("NamespaceExists", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "NamespaceExists(namespace_name, catalog_ref)\n--\n\n", false, &namespace_exists_items)};
constinit ClassDef namespace_is_not_empty_kind_class{class_spec<ErrorKindInstance>("NamespaceIsNotEmpty", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "NamespaceIsNotEmpty(namespace_name, branch_name)\n--\n\n", false, &namespace_is_not_empty_items)};
constinit ClassDef namespace_unresolved_kind_class{class_spec<ErrorKindInstance>("NamespaceUnresolved", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "NamespaceUnresolved(table_name, namespace_name)\n--\n\n", false, &namespace_unresolved_items)};
// Takes the same argument names as RevertIdenticalTable, so the items pointer needs care when
// editing: passing the neighbour's would still compile, and only the __qualname__ would show the
// mix-up.
constinit ClassDef revert_destination_table_exists_kind_class{class_spec<ErrorKindInstance>("RevertDestinationTableExists", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "RevertDestinationTableExists(source_table_name, destination_table_name)\n--\n\n", false, &revert_destination_table_exists_items)};
constinit ClassDef revert_identical_table_kind_class{class_spec<ErrorKindInstance>("RevertIdenticalTable", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "RevertIdenticalTable(source_table_name, destination_table_name)\n--\n\n", false, &revert_identical_table_items)};
constinit ClassDef table_exists_kind_class{class_spec<ErrorKindInstance>("TableExists", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "TableExists(table_name, catalog_ref)\n--\n\n", false, &table_exists_items)};
constinit ClassDef tag_exists_kind_class{class_spec<ErrorKindInstance>("TagExists", "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class,
    "TagExists(tag_name, catalog_ref)\n--\n\n", false, &tag_exists_items)};

// Lists the definitions in the same order as api_error_kind_members, so index 0 is BadRequest, 5
// is SameRef and 33 is TagExists. A new variant needs an entry in both tables. With the size fixed
// at 34, a 35th pointer fails to compile until the size is raised, but removing one without
// lowering the size leaves a null pointer at the end. The pointers are const while the definitions
// they point to are not. A const array has internal linkage unless an earlier declaration makes it
// extern.
ClassDef* const api_error_kind_variant_classes[34] = {
    &bad_request_kind_class,
    &invalid_ref_kind_class,
    &not_a_branch_ref_kind_class,
    &not_a_tag_ref_kind_class,
    &not_a_write_branch_ref_kind_class,
    &same_ref_kind_class,
    &unauthorized_kind_class,
    &forbidden_kind_class,
    &create_branch_forbidden_kind_class,
    &create_namespace_forbidden_kind_class,
    &create_tag_forbidden_kind_class,
    &delete_branch_forbidden_kind_class,
    &delete_namespace_forbidden_kind_class,
    &delete_table_forbidden_kind_class,
    &delete_tag_forbidden_kind_class,
    &merge_forbidden_kind_class,
    &rename_branch_forbidden_kind_class,
    &rename_tag_forbidden_kind_class,
    &revert_table_forbidden_kind_class,
    &branch_not_found_kind_class,
    &namespace_not_found_kind_class,
    &ref_not_found_kind_class,
    &table_not_found_kind_class,
    &tag_not_found_kind_class,
    &branch_exists_kind_class,
    &branch_head_changed_kind_class,
    &merge_conflict_kind_class,
    &namespace_exists_kind_class,
    &namespace_is_not_empty_kind_class,
    &namespace_unresolved_kind_class,
    &revert_destination_table_exists_kind_class,
    &revert_identical_table_kind_class,
    &table_exists_kind_class,
    &tag_exists_kind_class
};

}  // namespace korvane::python
