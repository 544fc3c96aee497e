// Refs between records and Python: the ref objects, and reading refs,
// branches and tags back from Python arguments.
#pragma once

#include <Python.h>

#include <string>

#include "api/types.h"
#include "python/capi/pyerr.h"
#include "python/classes/records.h"

namespace korvane::python::refs {

// The one RefType member object of a value.
PyResult<PyObj> ref_type_member(RefType type);

// A new Branch, Tag or DetachedRef, by the ref's variant.
PyResult<PyObj> catalog_ref_into_pyobject(api::CatalogRef ref);
PyResult<PyObj> branch_into_pyobject(api::Branch branch);
PyResult<PyObj> tag_into_pyobject(api::Tag tag);
// The ref an object of Ref (or a subclass) shows; a detached ref carries no name.
PyResult<api::CatalogRef> extract_catalog_ref(PyObject* object);
api::CatalogRef clone_catalog_ref(const api::CatalogRef& ref);
// "{name}@{hash}", nothing quoted.
std::string ref_to_string(const RefRecord& ref);

// A str unchanged; any Ref as "{name}@{hash}" ("@{hash}" for a detached ref).
PyResult<std::string> extract_ref_or_str(PyObject* object);
// A str, or a Branch's name.
PyResult<std::string> extract_branch_or_str(PyObject* object);
// A str, or a Tag's name.
PyResult<std::string> extract_tag_or_str(PyObject* object);

}  // namespace korvane::python::refs
