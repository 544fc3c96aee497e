// The exception classes of korvane.exceptions: the five native classes with
// their constructors, and the 51 plain classes made by the interpreter.
#include <Python.h>

#include <fmt/format.h>

#include <atomic>
#include <iterator>
#include <mutex>
#include <string>

#include "core/panic.h"
#include "python/classes/catalogue.h"
#include "python/exceptions/plain_classes.h"
#include "python/capi/entry.h"
#include "python/capi/gil.h"
#include "python/capi/args.h"
#include "python/exceptions/error_kind.h"
#include "python/exceptions/convert.h"
#include "python/capi/plain_values.h"
#include "python/capi/instance.h"

namespace korvane::python {

namespace {

using exceptions::HttpErrorArguments;
using exceptions::PlanApplyStatusArguments;
using exceptions::PlanStatusArguments;

using KorvaneErrorInstance = ExceptionInstance<Empty>;
using HttpErrorInstance = ExceptionInstance<HttpErrorArguments>;
using PlanStatusErrorInstance = ExceptionInstance<PlanStatusArguments>;
using PlanApplyStatusErrorInstance = ExceptionInstance<PlanApplyStatusArguments>;

// The instance comes from Exception's own creation routine, then the record
// is moved in; the interpreter's initialiser afterwards stores the call's
// arguments as `args`.
template <class I, class Record>
PyResult<PyObj> create_exception(PyTypeObject* type, Record record) {
  // Exception's creation routine gets an empty tuple, so the call's arguments play no part until
  // the initialiser runs.
  PyObj empty = PyObj::steal(PyTuple_New(0));
  if (!empty) return err(PyErr::fetch());
  // Passing type on, and not Exception itself, makes the allocation large enough for the borrow
  // counter and the record of the class being created, including a subclass.
  PyObject* object = reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_new(type, empty.get(), nullptr);
  if (object == nullptr) return err(PyErr::fetch());
  auto* instance = reinterpret_cast<I*>(object);
  // The allocation holds raw bytes, not C++ objects. Both members must be constructed in place
  // before a getter can borrow the record.
  new (&instance->borrow) std::atomic<std::uintptr_t>(0);
  new (&instance->record) decltype(instance->record)(std::move(record));
  return PyObj::steal(object);
}

// KorvaneError(*_args)
PyResult<PyObj> korvane_error_new(PyTypeObject* type, PyObject*, PyObject*) {
  // Nothing is parsed: KorvaneError("a", 1) gets an empty record, and its two values reach `args`
  // only through the initialiser.
  return create_exception<KorvaneErrorInstance>(type, Empty{});
}

constexpr const char* kHttpParams[] = {"code", "type", "message", "kind"};
// Three of the four parameters are required; kind may be left out.
constexpr ParamSpec kHttpSpec{"KorvaneHTTPError", "__new__", kHttpParams, 0, 3, {}};

// KorvaneHTTPError(code, type, message, kind=None)
PyResult<PyObj> http_error_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* slots[4];
  KORVANE_CHECK(parse_tuple_and_dict(kHttpSpec, args, kwargs, slots));
  // Arguments are converted in parameter order and the first failure returns, before any exception
  // object exists. A plain subclass of KorvaneHTTPError inherits this constructor and arrives here
  // with its own type.
  HttpErrorArguments record;
  KORVANE_TRY(record.code, convert_argument("code", slots[0], extract_u16));
  KORVANE_TRY(record.type, convert_argument("type", slots[1], extract_text));
  KORVANE_TRY(record.message, convert_argument("message", slots[2], extract_text));
  KORVANE_TRY(record.kind, convert_optional("kind", slots[3], extract_api_error_kind));
  return create_exception<HttpErrorInstance>(type, std::move(record));
}

constexpr ParamSpec kPlanErrorSpec{"TableCreatePlanError", "__new__", {}, 0, 0, {}};

// TableCreatePlanError()
PyResult<PyObj> plan_error_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Parsed only to refuse arguments: the spec names no parameters and there are no slots to fill.
  // KorvaneError, in contrast, accepts and ignores them.
  KORVANE_CHECK(parse_tuple_and_dict(kPlanErrorSpec, args, kwargs, {}));
  return create_exception<KorvaneErrorInstance>(type, Empty{});
}

constexpr const char* kStateParams[] = {"message", "state"};

// TableCreatePlanStatusError(message, state), TableCreatePlanApplyStatusError(message, state)
template <class I, const ParamSpec& Spec>
PyResult<PyObj> plan_status_error_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* slots[2];
  KORVANE_CHECK(parse_tuple_and_dict(Spec, args, kwargs, slots));
  // The instance type decides the record, and through it which state class the second argument
  // must be.
  decltype(I::record) record;
  KORVANE_TRY(record.message, convert_argument("message", slots[0], extract_text));
  // The state's own static extract is chosen by the field's type, so one body serves both errors.
  KORVANE_TRY(record.state, convert_argument("state", slots[1], &decltype(record.state)::extract));
  return create_exception<I>(type, std::move(record));
}
// One spec per class, though the parameters are the same, so that each carries its own class name.
// They stand at namespace scope because a reference template argument needs static storage.
constexpr ParamSpec kPlanStatusSpec{"TableCreatePlanStatusError", "__new__", kStateParams, 0, 2, {}};
constexpr ParamSpec kPlanApplyStatusSpec{"TableCreatePlanApplyStatusError", "__new__", kStateParams, 0, 2, {}};

}  // namespace

namespace {

// The attributes: each read copies one field under the shared borrow.
PyResult<PyObj> http_code(PyObject* self) {
  // The borrow lasts until the function returns, so the record stays readable while the field is
  // copied.
  KORVANE_TRY(auto error, downcast_and_borrow<HttpErrorInstance>(self, korvane_http_error_class));
  return PyObj::steal(PyLong_FromUnsignedLong(error->code));
}

PyResult<PyObj> http_type(PyObject* self) {
  KORVANE_TRY(auto error, downcast_and_borrow<HttpErrorInstance>(self, korvane_http_error_class));
  return to_py(error->type);
}

PyResult<PyObj> http_message(PyObject* self) {
  KORVANE_TRY(auto error, downcast_and_borrow<HttpErrorInstance>(self, korvane_http_error_class));
  return to_py(error->message);
}

PyResult<PyObj> http_kind(PyObject* self) {
  KORVANE_TRY(auto error, downcast_and_borrow<HttpErrorInstance>(self, korvane_http_error_class));
  if (!error->kind) return PyObj::borrow(Py_None);
  // Each read copies the kind into a new object, so two reads of `kind` give equal contents but
  // not the same object.
  return api_error_kind_into_pyobject(*error->kind);
}

// `message` of both plan errors.
PyResult<PyObj> plan_message(PyObject* self) {
  // The two errors hold different record types, so the class must be known before the object is
  // cast. Neither class derives from the other, so the order of the tests does not matter; an
  // object of neither class fails in the downcast below.
  if (is_instance_of(self, type_of(table_create_plan_apply_status_error_class))) {
    KORVANE_TRY(auto error, Borrowed<PlanApplyStatusErrorInstance>::take(self));
    return to_py(error->message);
  }
  KORVANE_TRY(auto error, downcast_and_borrow<PlanStatusErrorInstance>(self, table_create_plan_status_error_class));
  return to_py(error->message);
}

PyResult<PyObj> plan_status_state(PyObject* self) {
  KORVANE_TRY(auto error, downcast_and_borrow<PlanStatusErrorInstance>(self, table_create_plan_status_error_class));
  // The exception keeps its own state, and the Python object gets a clone of it.
  return create_object_of_table_create_plan_state(error->state.clone());
}

PyResult<PyObj> plan_apply_status_state(PyObject* self) {
  KORVANE_TRY(auto error,
              downcast_and_borrow<PlanApplyStatusErrorInstance>(self, table_create_plan_apply_status_error_class));
  return create_object_of_table_create_plan_apply_state(error->state);
}

// getter_entry and new_entry adapt a body that returns PyResult to the C function the interpreter
// calls.
#define KORVANE_ATTRIBUTE(Name, Body) {ClassEntry::Getter, Name, nullptr, 0, &getter_entry<&Body>, nullptr, nullptr}
#define KORVANE_NEW(Body) {Py_tp_new, reinterpret_cast<void*>(&new_entry<&Body>)}

const PyType_Slot korvane_error_slots[] = {KORVANE_NEW(korvane_error_new)};
const ClassItems korvane_error_items{{}, korvane_error_slots};

constexpr ClassEntry http_error_entries[] = {
    KORVANE_ATTRIBUTE("code", http_code),
    KORVANE_ATTRIBUTE("type", http_type),
    KORVANE_ATTRIBUTE("message", http_message),
    KORVANE_ATTRIBUTE("kind", http_kind),
};
const PyType_Slot http_error_slots[] = {KORVANE_NEW(http_error_new)};
const ClassItems http_error_items{http_error_entries, http_error_slots};

const PyType_Slot plan_error_slots[] = {KORVANE_NEW(plan_error_new)};
const ClassItems plan_error_items{{}, plan_error_slots};

constexpr ClassEntry plan_status_error_entries[] = {
    KORVANE_ATTRIBUTE("message", plan_message),
    KORVANE_ATTRIBUTE("state", plan_status_state),
};
// The doubled parentheses keep the comma between the template arguments from splitting the macro
// argument.
const PyType_Slot plan_status_error_slots[] = {
    KORVANE_NEW((plan_status_error_new<PlanStatusErrorInstance, kPlanStatusSpec>))};
const ClassItems plan_status_error_items{plan_status_error_entries, plan_status_error_slots};

constexpr ClassEntry plan_apply_status_error_entries[] = {
    KORVANE_ATTRIBUTE("message", plan_message),
    KORVANE_ATTRIBUTE("state", plan_apply_status_state),
};
const PyType_Slot plan_apply_status_error_slots[] = {
    KORVANE_NEW((plan_status_error_new<PlanApplyStatusErrorInstance, kPlanApplyStatusSpec>))};
const ClassItems plan_apply_status_error_items{plan_apply_status_error_entries, plan_apply_status_error_slots};

#undef KORVANE_ATTRIBUTE
#undef KORVANE_NEW

}  // namespace

constinit ClassDef korvane_error_class{class_spec<KorvaneErrorInstance>(
    "KorvaneError", "korvane.exceptions", ClassSpec::Base::Exception, nullptr,
    "KorvaneError(*_args)\n--\n\nBase class for all korvane SDK exceptions.", true, &korvane_error_items)};
constinit ClassDef korvane_http_error_class{class_spec<HttpErrorInstance>(
    "KorvaneHTTPError", "korvane.exceptions", ClassSpec::Base::Class, &korvane_error_class,
    "KorvaneHTTPError(code, type, message, kind=None)\n--\n\nAn HTTP error from the API.", true, &http_error_items)};
constinit ClassDef table_create_plan_error_class{class_spec<KorvaneErrorInstance>(
    "TableCreatePlanError", "korvane.exceptions", ClassSpec::Base::Class, &korvane_error_class,
    "TableCreatePlanError()\n--\n\nBase class for errors raised during a table-create plan workflow.", true,
    &plan_error_items)};
constinit ClassDef table_create_plan_status_error_class{class_spec<PlanStatusErrorInstance>(
    "TableCreatePlanStatusError", "korvane.exceptions", ClassSpec::Base::Class, &table_create_plan_error_class,
    "TableCreatePlanStatusError(message, state)\n--\n\nRaised when a table-create plan job finishes in a non-success "
    "state.",
    false, &plan_status_error_items)};
// Derives directly from KorvaneError, so a handler for TableCreatePlanError catches
// TableCreatePlanStatusError but not this one.
constinit ClassDef table_create_plan_apply_status_error_class{class_spec<PlanApplyStatusErrorInstance>(
    "TableCreatePlanApplyStatusError", "korvane.exceptions", ClassSpec::Base::Class, &korvane_error_class,
    "TableCreatePlanApplyStatusError(message, state)\n--\n\nRaised when a table-create plan apply job finishes in a "
    "non-success state.",
    false, &plan_apply_status_error_items)};

namespace {

// A plain class as made by the interpreter, and the once-cell of its type.
struct PlainExceptionDef {
  const char* name;
  const char* doc;
  ClassDef* native_base;      // KorvaneError or KorvaneHTTPError, else null
  PlainException plain_base;  // when native_base is null
};

// The pointer serves the lock-free fast path, the flag lets one thread create the class while
// others wait. The cell keeps its reference for the life of the process.
struct TypeCell {
  std::atomic<PyObject*> type{nullptr};
  std::once_flag once;
};

// An entry names either a native base or a plain one. Under a native base plain_base is only a
// default value and must not be read.
#define KORVANE_UNDER_NATIVE(Name, Base, Doc) {#Name, Doc, &Base, {}},
#define KORVANE_UNDER_PLAIN(Name, Base, Doc) {#Name, Doc, nullptr, PlainException::Base},
constexpr PlainExceptionDef kPlainExceptions[] = {KORVANE_PLAIN_EXCEPTIONS(KORVANE_UNDER_NATIVE, KORVANE_UNDER_PLAIN)};
#undef KORVANE_UNDER_NATIVE
#undef KORVANE_UNDER_PLAIN
// Entries are found by enumerator value. This catches a missing or extra entry, but not two in the
// wrong order.
static_assert(std::size(kPlainExceptions) == kPlainExceptionCount);

constexpr std::size_t index_of(PlainException which) { return static_cast<std::size_t>(which); }

// Every chain of plain bases ends at a native class: a cycle would make the
// first use wait on its own creation.
constexpr bool reaches_a_native_base(std::size_t i) {
  // A chain without repeats has at most kPlainExceptionCount members, so running out of steps
  // means a cycle. A class whose plain base sits under KorvaneError moves to that base in step 0
  // and returns true in step 1.
  for (std::size_t steps = 0; steps < kPlainExceptionCount; ++steps) {
    if (kPlainExceptions[i].native_base != nullptr) return true;
    i = index_of(kPlainExceptions[i].plain_base);
  }
  return false;
}
constexpr bool every_base_chain_ends() {
  for (std::size_t i = 0; i < kPlainExceptionCount; ++i)
    if (!reaches_a_native_base(i)) return false;
  return true;
}
static_assert(every_base_chain_ends());

TypeCell type_cells[kPlainExceptionCount];

// Runs with the interpreter lock held, inside the cell's call_once.
void create_plain_exception(PlainException which, TypeCell& cell) {
  const PlainExceptionDef& def = kPlainExceptions[index_of(which)];
  // The base must exist first. A plain base goes back through plain_exception_type with its own
  // cell and flag, and the checked chains guarantee that this recursion ends.
  PyObject* base =
      def.native_base ? reinterpret_cast<PyObject*>(type_of(*def.native_base)) : plain_exception_type(def.plain_base);
  // The interpreter requires the "module.class" form and takes the part before the last dot as the
  // class's module.
  std::string dotted = fmt::format("korvane.exceptions.{}", def.name);
  PyObject* type = PyErr_NewExceptionWithDoc(dotted.c_str(), def.doc, base, nullptr);
  if (type == nullptr) {
    // The cell stays empty, so a later use tries again.
    PyObj error = std::move(PyErr::fetch()).into_value();
    PyObj text = PyObj::steal(PyObject_Str(error.get()));
    const char* described = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    // Turning the error into text can itself raise; that second exception is cleared so that it
    // does not stay pending.
    if (described == nullptr) discard_raised_exception();
    panic(fmt::format("Failed to initialize new exception type.: {}", described ? described : "<unprintable error>"));
  }
  // Pairs with the acquire loads in plain_exception_type: a thread that sees the pointer also sees
  // the finished class.
  cell.type.store(type, std::memory_order_release);
}

}  // namespace

// Reads only the constant table, so it creates no class and does not need the interpreter lock.
const char* plain_exception_name(PlainException which) { return kPlainExceptions[index_of(which)].name; }

// The caller must hold the interpreter lock, since the slow path begins by giving it up. The
// result is a borrowed reference owned by the cell.
PyObject* plain_exception_type(PlainException which) {
  TypeCell& cell = type_cells[index_of(which)];
  if (PyObject* done = cell.type.load(std::memory_order_acquire)) return done;
  // Wait without the interpreter lock: the creating thread needs it.
  PyThreadState* state = PyEval_SaveThread();
  std::call_once(cell.once, [&] {
    // Creating the class calls the interpreter, so the lock is taken back for that step only. If
    // creation leaves by an exception, call_once leaves the flag unset for another try, and this
    // thread holds the lock again, as its caller expects.
    take_lock_back(state);
    create_plain_exception(which, cell);
    // Released once more so that the creating thread and the waiting ones leave call_once in the
    // same condition, each with a saved state for the take_lock_back that follows.
    state = PyEval_SaveThread();
  });
  take_lock_back(state);
  PyObject* type = cell.type.load(std::memory_order_acquire);
  if (type == nullptr) panic("Failed to initialize new exception type.");
  return type;
}

}  // namespace korvane::python
