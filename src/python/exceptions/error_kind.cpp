// ApiErrorKind and its 34 variant classes, which are its class attributes.
// Every variant class is generated from the kind list of the catalog errors,
// so names, fields, signatures and match arguments cannot drift apart.
#include "python/exceptions/error_kind.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

#include "core/panic.h"
#include "python/capi/args.h"
#include "python/classes/catalogue.h"
#include "python/capi/plain_values.h"
#include "python/capi/instance.h"
#include "python/classes/records.h"
#include "python/classes/refs.h"

namespace korvane::python {
namespace {

using ErrorKindInstance = Instance<api::ApiErrorKind>;

// The field's C++ type picks the overload: kind_field reads through field_to_python, build_kind
// parses through field_from_python. A kind whose field has a new type needs a conversion in both
// directions before its generated class compiles.
PyResult<PyObj> field_to_python(const std::string& value) { return to_py(value); }
PyResult<PyObj> field_to_python(const api::CatalogRef& value) { return refs::catalog_ref_into_pyobject(value); }
// The unnamed pointer is only a tag. Functions cannot be overloaded on their return type, so the
// address of the target field selects the conversion, and nothing is read or written through it.
PyResult<std::string> field_from_python(PyObject* object, std::string*) { return extract_text(object); }
PyResult<api::CatalogRef> field_from_python(PyObject* object, api::CatalogRef*) {
  return refs::extract_catalog_ref(object);
}

// Position of T in the variant, found by trying each alternative from 0: a type in third place
// gives 2. The discarded branch ends the recursion at the match, and a type that is not an
// alternative fails to compile instead of giving a wrong index.
template <class T, std::size_t I = 0>
constexpr std::size_t kind_index() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, api::ApiErrorKind>, T>) return I;
  else return kind_index<T, I + 1>();
}

// The name list arrives with its own parentheses and becomes this call's argument list, so a kind
// without fields calls it with nothing and gets an array of size 0.
template <class... Names>
constexpr std::array<const char*, sizeof...(Names)> field_names(Names... names) {
  return {names...};
}

// Field F of an object of variant class I. The objects never change, so the
// read takes no borrow.
template <std::size_t I, std::size_t F>
PyResult<PyObj> kind_field(PyObject* self) {
  // The cast to the instance below is valid only once the object is known to be of this variant's
  // class.
  PyTypeObject* type = type_of(*api_error_kind_variant_classes[I]);
  if (!is_instance_of(self, type)) return err(class_check_failure(self, reinterpret_cast<PyObject*>(type)));
  // The class and the alternative it holds must agree. build_kind creates alternative I, and
  // api_error_kind_into_pyobject picks the class by the kind's index, so a mismatch is a broken
  // invariant and not a caller's error.
  const auto* kind = std::get_if<I>(&reinterpret_cast<ErrorKindInstance*>(self)->record);
  if (kind == nullptr) panic("wrong enum variant found in an ApiErrorKind variant class");
  return field_to_python(std::get<F>(kind->tie()));
}

// F indexes the names, the slots and tie() alike, so the three must list the fields in the same
// order. The alternative starts default-constructed and is filled field by field.
template <std::size_t I, const auto& Names, std::size_t... F>
PyResult<PyObj> build_kind(PyTypeObject* type, PyObject* const* slots, std::index_sequence<F...>) {
  std::variant_alternative_t<I, api::ApiErrorKind> value{};
  [[maybe_unused]] auto fields = value.tie();
  std::optional<PyErr> failure;
  // Once a field has failed, the later reads return at once, and the fold runs left to right, so
  // the leftmost bad argument is the one reported. With three fields and a bad second, the first
  // is converted and the third is never tried.
  [[maybe_unused]] auto read = [&](auto& field, const char* name, PyObject* slot) {
    if (failure) return;
    auto result = convert_argument(name, slot, [&](PyObject* o) { return field_from_python(o, &field); });
    if (result.ok()) field = std::move(result).value();
    else failure.emplace(std::move(result).error());
  };
  (read(std::get<F>(fields), Names[F], slots[F]), ...);
  if (failure) return err(std::move(*failure));
  return create_object_of_type<ErrorKindInstance>(type, api::ApiErrorKind(std::in_place_index<I>, std::move(value)));
}

// Names and ClassName are references to named constants because a string literal cannot be a
// template argument.
template <std::size_t I, const auto& Names, const char* ClassName>
struct KindClass {
  static constexpr std::size_t N = Names.size();

  // Pickle finds a class by its module and qualified name. The dotted form leads it to the
  // attribute of ApiErrorKind, which kind_reduce depends on.
  static PyResult<PyObj> qualname() { return to_py(fmt::format("ApiErrorKind.{}", api::api_error_kinds()[I].name)); }

  template <std::size_t... F>
  static PyResult<PyObj> match_args_of(std::index_sequence<F...>) {
    return tuple_of(PyObj::steal(PyUnicode_FromString(Names[F]))...);
  }
  static PyResult<PyObj> match_args() {
    PyResult<PyObj> tuple = match_args_of(std::make_index_sequence<N>{});
    if (tuple.ok()) {
      // The strings go into the tuple unchecked, so one that could not be made shows up here as a
      // null item and its pending exception is returned.
      for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(N); ++i) {
        if (PyTuple_GET_ITEM(tuple->get(), i) == nullptr) return err(PyErr::fetch());
      }
    }
    return tuple;
  }

  static PyResult<PyObj> create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr ParamSpec spec{ClassName, "__new__", Names, 0, static_cast<int>(N), {}};
    // The extra slot gives the array storage even when N is 0; the span shows the parser only the
    // first N.
    std::array<PyObject*, N + 1> slots{};
    KORVANE_CHECK(parse_tuple_and_dict(spec, args, kwargs, std::span<PyObject*>(slots.data(), N)));
    return build_kind<I, Names>(type, slots.data(), std::make_index_sequence<N>{});
  }

  // Two class attributes plus one getter per field: a kind with two fields has four entries.
  template <std::size_t... F>
  static constexpr std::array<ClassEntry, N + 2> make_entries(std::index_sequence<F...>) {
    return {ClassEntry{ClassEntry::ClassAttribute, "__qualname__", nullptr, 0, nullptr, &qualname},
            ClassEntry{ClassEntry::ClassAttribute, "__match_args__", nullptr, 0, nullptr, &match_args},
            ClassEntry{ClassEntry::Getter, Names[F], nullptr, 0, &getter_entry<&kind_field<I, F>>, nullptr}...};
  }
  static constexpr std::array<ClassEntry, N + 2> entries = make_entries(std::make_index_sequence<N>{});
  static inline const PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void*>(&new_entry<&create>)}};
  static inline const ClassItems items{entries, slots};
};

// The entry's function takes no arguments, so the class it returns has to be a template parameter.
template <ClassDef& Cls>
PyResult<PyObj> class_attribute() {
  KORVANE_TRY(PyTypeObject * type, get_type_object(Cls));
  return PyObj::borrow(reinterpret_cast<PyObject*>(type));
}

}  // namespace

// One variant class per kind: its index, field names, items and ClassDef.
#define KORVANE_KIND_CLASS(Name, Names, Signature)                                                                 \
  namespace {                                                                                                      \
  constexpr std::size_t Name##_index = kind_index<api::error_kind::Name>();                                        \
  constexpr auto Name##_fields = field_names Names;                                                                \
  constexpr char Name##_name[] = #Name;                                                                            \
  }                                                                                                                \
  constinit ClassDef Name##_kind_class{class_spec<ErrorKindInstance>(                                              \
      #Name, "korvane.exceptions", ClassSpec::Base::Class, &api_error_kind_class, #Name "(" Signature ")\n--\n\n", \
      false, &KindClass<Name##_index, Name##_fields, Name##_name>::items)};
// These forms differ in the number of fields. They drop what the class does not need and pass the
// field names on twice, as strings for the parser and as signature text: fields a and b give
// "Name(a, b)".
#define KORVANE_KIND0(Name, Wire) KORVANE_KIND_CLASS(Name, (), "")
#define KORVANE_KIND1(Name, Wire, T1, F1, J1) KORVANE_KIND_CLASS(Name, (#F1), #F1)
#define KORVANE_KIND2(Name, Wire, T1, F1, J1, T2, F2, J2) KORVANE_KIND_CLASS(Name, (#F1, #F2), #F1 ", " #F2)
#define KORVANE_KIND3(Name, Wire, T1, F1, J1, T2, F2, J2, T3, F3, J3) \
  KORVANE_KIND_CLASS(Name, (#F1, #F2, #F3), #F1 ", " #F2 ", " #F3)
// Must come before the member and pointer tables, which refer to the ClassDefs defined here.
KORVANE_API_ERROR_KINDS(KORVANE_KIND0, KORVANE_KIND1, KORVANE_KIND2, KORVANE_KIND3)
#undef KORVANE_KIND0
#undef KORVANE_KIND1
#undef KORVANE_KIND2
#undef KORVANE_KIND3
#undef KORVANE_KIND_CLASS

#define KORVANE_KIND_MEMBER(Name, ...) \
  {ClassEntry::ClassAttribute, #Name, nullptr, 0, nullptr, &class_attribute<Name##_kind_class>},
#define KORVANE_KIND_POINTER(Name, ...) &Name##_kind_class,

namespace {

// (class, fields): a kind is made again by its class from its fields, in
// the order of its match arguments, so that it crosses a process boundary
// (a process pool's worker raising a catalog error) as itself.
PyResult<PyObj> kind_reduce(PyObject* self) {
  PyTypeObject* base = type_of(api_error_kind_class);
  if (!is_instance_of(self, base)) return err(class_check_failure(self, reinterpret_cast<PyObject*>(base)));
  // The object's own class, not the base: only a variant class can rebuild the kind from its
  // fields.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
  PyObj names = PyObj::steal(PyObject_GetAttrString(type, "__match_args__"));
  if (!names) return err(PyErr::fetch());
  if (!PyTuple_Check(names.get())) return err(PyErr::new_err(PyExc_TypeError, "__match_args__ is not a tuple"));
  const Py_ssize_t n = PyTuple_GET_SIZE(names.get());
  PyObj fields = PyObj::steal(PyTuple_New(n));
  if (!fields) return err(PyErr::fetch());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* value = PyObject_GetAttr(self, PyTuple_GET_ITEM(names.get(), i));
    if (value == nullptr) return err(PyErr::fetch());
    // Takes over the reference from PyObject_GetAttr, so value needs no release. On an early
    // return the tuple frees the items set so far and skips the null ones.
    PyTuple_SET_ITEM(fields.get(), i, value);
  }
  return tuple_of(PyObj::borrow(type), std::move(fields));
}

const ClassEntry api_error_kind_members[] = {
    KORVANE_API_ERROR_KINDS(KORVANE_KIND_MEMBER, KORVANE_KIND_MEMBER, KORVANE_KIND_MEMBER, KORVANE_KIND_MEMBER){
        ClassEntry::Method, "__reduce__", reinterpret_cast<PyCFunction>(&noargs_entry<&kind_reduce>), METH_NOARGS,
        nullptr, nullptr, nullptr}};
const ClassItems api_error_kind_items{api_error_kind_members, {}};
}  // namespace

constinit ClassDef api_error_kind_class{class_spec<ErrorKindInstance>(
    "ApiErrorKind", "korvane.exceptions", ClassSpec::Base::Object, nullptr,
    "A typed API error kind, deserialized from the `type` and `context` fields\nof an error response.", true,
    &api_error_kind_items)};

// Indexed by the variant's index, so the kind list must keep the order of the variant's
// alternatives. The size is fixed: a longer list does not compile, a shorter one leaves null
// pointers at the end.
ClassDef* const api_error_kind_variant_classes[34] = {
    KORVANE_API_ERROR_KINDS(KORVANE_KIND_POINTER, KORVANE_KIND_POINTER, KORVANE_KIND_POINTER, KORVANE_KIND_POINTER)};

#undef KORVANE_KIND_MEMBER
#undef KORVANE_KIND_POINTER

PyResult<PyObj> api_error_kind_into_pyobject(api::ApiErrorKind kind) {
  // The class is looked up before the next line moves the kind away.
  ClassDef& cls = *api_error_kind_variant_classes[kind.index()];
  return create_object<ErrorKindInstance>(cls, std::move(kind));
}

PyResult<api::ApiErrorKind> extract_api_error_kind(PyObject* object) {
  // Checking against the base accepts an object of any variant class.
  PyTypeObject* base = type_of(api_error_kind_class);
  if (!is_instance_of(object, base)) return err(class_check_failure(object, reinterpret_cast<PyObject*>(base)));
  return api::ApiErrorKind(reinterpret_cast<ErrorKindInstance*>(object)->record);
}

}  // namespace korvane::python
