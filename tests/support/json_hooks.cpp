// json_read: the JSON readers' value of a text, for the tests that hold them
// to Python's own json module.
#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json/chunks.h"
#include "core/json/json.h"
#include "python/capi/args.h"
#include "python/capi/entry.h"
#include "python/capi/plain_values.h"

namespace korvane::python {
namespace {

// Arrays as lists, objects as tuples of (key, value) pairs in document
// order with their repeats, numbers as int or float as they were read.
PyResult<PyObj> value_to_py(json::Value v) {
  switch (v.kind()) {
    case json::Kind::Null: return PyObj::borrow(Py_None);
    case json::Kind::Bool: return to_py(v.as_bool());
    case json::Kind::UInt: return to_py(v.as_uint());
    case json::Kind::NegInt: return to_py(v.as_negint());
    case json::Kind::Float: return to_py(v.as_float());
    case json::Kind::String: return to_py(v.as_string());
    case json::Kind::Array: {
      PyObj list = checked_value(PyList_New(0));
      for (json::Value e : json::Elements(v)) {
        KORVANE_TRY(PyObj item, value_to_py(e));
        if (PyList_Append(list.get(), item.get()) < 0) return err(PyErr::fetch());
      }
      return list;
    }
    case json::Kind::Object: {
      PyObj pairs = checked_value(PyTuple_New(v.size()));
      Py_ssize_t at = 0;
      for (json::Member m : json::Members(v)) {
        KORVANE_TRY(PyObj key, to_py(m.key));
        KORVANE_TRY(PyObj value, value_to_py(m.value));
        PyTuple_SET_ITEM(pairs.get(), at++, checked_value(PyTuple_Pack(2, key.get(), value.get())).release());
      }
      return pairs;
    }
  }
  return PyObj::borrow(Py_None);
}

constexpr const char* kReadPositional[] = {"text", "cuts"};
constexpr ParamSpec kReadParams{"_korvane_testing", "json_read", kReadPositional, 0, 2, {}};

// json_read(text, cuts): the value of `text` (bytes) read whole by the
// one-pass reader when `cuts` is None, else by the piece-by-piece reader in
// the pieces that begin at `cuts`; a failure or trailing text raises
// ValueError with its text and position.
PyResult<PyObj> json_read(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[2];
  KORVANE_CHECK(parse_fastcall(kReadParams, args, nargs, kwnames, slots));
  if (!PyBytes_Check(slots[0])) return type_error("text must be bytes");
  const std::string_view text(PyBytes_AS_STRING(slots[0]), static_cast<std::size_t>(PyBytes_GET_SIZE(slots[0])));
  auto refuse = [](const json::JsonError& e) { return value_error(e.display()); };
  if (slots[1] == Py_None) {
    auto doc = json::Document::parse(std::string(text));
    if (!doc.ok()) return refuse(doc.error());
    if (const json::JsonError* t = (*doc)->trailing()) return refuse(*t);
    return value_to_py((*doc)->root());
  }
  std::vector<std::size_t> cuts;
  for (Py_ssize_t k = 0, n = PySequence_Size(slots[1]); k < n; ++k) {
    PyObj cut = PyObj::steal(PySequence_GetItem(slots[1], k));
    if (!cut) return err(PyErr::fetch());
    const std::size_t at = PyLong_AsSize_t(cut.get());
    if (PyErr_Occurred()) return err(PyErr::fetch());
    cuts.push_back(at);
  }
  json::DocumentBuilder builder;
  json::ChunkReader reader(builder);
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    if (cut < from || cut > text.size()) return value_error("cuts must rise within the text");
    reader.take(text.substr(from, cut - from));
    from = cut;
  }
  reader.take(text.substr(from));
  json::JsonError error;
  if (!reader.finish(error)) return refuse(error);
  if (const json::JsonError* t = reader.trailing()) return refuse(*t);
  std::shared_ptr<const json::Document> doc = builder.take();
  return value_to_py(doc->root());
}

PyMethodDef methods[] = {
    {"json_read", reinterpret_cast<PyCFunction>(&fastcall_entry<json_read>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace
}  // namespace korvane::python

PyMethodDef* korvane_testing_json_methods() { return korvane::python::methods; }
