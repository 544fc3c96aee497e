/*
 * Converts plain values between C++ and Python: times, UUIDs, text maps, lists and paths going
 * out, and str, sequences and datetimes coming in. Python failures mostly travel back as the error
 * side of a PyResult, taken from the raised exception, so callers must hold the interpreter lock.
 * The datetime C API and the UUID class are looked up at first use and kept in static cells. The
 * dict builders share one fill helper, and both timestamp overloads end in the same datetime
 * constructor call.
 */
#include "python/capi/plain_values.h"

#include <datetime.h>

#include <atomic>
#include <climits>
#include <limits>

#include "core/civil_date.h"
#include "core/quoted.h"
#include "python/capi/args.h"
#include "python/capi/class_def.h"
#include "python/capi/gil.h"

namespace korvane::python {
namespace {

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Threads that race here import the same capsule, so the later store changes nothing. A failed
// import leaves the cell empty and the next call tries again. Code here goes through the returned
// pointer, since the header's own PyDateTimeAPI variable is not set in this file.
PyResult<const PyDateTime_CAPI*> datetime_api() {
  static std::atomic<const PyDateTime_CAPI*> cell{nullptr};
  if (const PyDateTime_CAPI* api = cell.load(std::memory_order_acquire)) return api;
  auto* api = static_cast<const PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
  if (api == nullptr) return err(PyErr::fetch());
  cell.store(api, std::memory_order_release);
  return api;
}

PyResult<PyObject*> uuid_class() {
  static std::atomic<PyObject*> cell{nullptr};
  return import_class(cell, "uuid", "UUID");
}

// `insert` gets a borrowed pointer. If it fails, the partly filled dict is released and only the
// error leaves.
template <class Insert>
PyResult<PyObj> fill_dict(Insert insert) {
  PyObj dict = checked_value(PyDict_New());
  KORVANE_CHECK(insert(dict.get()));
  return dict;
}

// Takes results rather than values so that callers can pass conversions straight in; a failed key
// is reported before a failed value. PyDict_SetItem takes its own references, so those held by the
// parameters are released as usual.
PyStatus dict_set(PyObject* dict, PyResult<PyObj> key, PyResult<PyObj> value) {
  if (!key.ok()) return err(std::move(key).error());
  if (!value.ok()) return err(std::move(value).error());
  if (PyDict_SetItem(dict, key->get(), value->get()) < 0) return err(PyErr::fetch());
  return {};
}

}  // namespace

void fail_value_creation() {
  PyErr_WriteUnraisable(nullptr);
  panic("the interpreter could not create a value");
}

PyResult<PyObj> datetime_from_timestamp(const jobs::DateTime& t) {
  KORVANE_TRY(const PyDateTime_CAPI* api, datetime_api());
  // A leap second arrives as a nanosecond count of one whole second or more: second 59 with
  // 1,500,000,000 ns becomes 59.5 s, passed on as 500,000 microseconds. Digits below a microsecond
  // are cut off, not rounded.
  const bool leap = t.nanosecond >= kNanosPerSecond;
  const std::uint32_t nanos = leap ? t.nanosecond - kNanosPerSecond : t.nanosecond;
  PyObject* value =
      api->DateTime_FromDateAndTimeAndFold(t.year, t.month, t.day, t.hour, t.minute, t.second,
                                           static_cast<int>(nanos / 1000), api->TimeZone_UTC, 0, api->DateTimeType);
  if (value == nullptr) return err(PyErr::fetch());
  PyObj datetime = PyObj::steal(value);
  // The call is negative when the warning filters turn the warning into an exception. That is
  // reported as unraisable, and the datetime is still returned.
  if (leap && PyErr_WarnEx(PyExc_UserWarning, "ignored leap-second, `datetime` does not support leap-seconds", 0) < 0) {
    write_unraisable(datetime.get());
  }
  return datetime;
}

PyResult<PyObj> datetime_from_timestamp(const api::UtcDateTime& t) {
  if (std::optional<jobs::DateTime> civil =
          jobs::date_time_from_timestamp(t.seconds, static_cast<std::int32_t>(t.nanos))) {
    return datetime_from_timestamp(*civil);
  }
  // Far outside any year the interpreter holds: let its constructor refuse.
  jobs::DateTime far{t.seconds, 0, t.seconds < 0 ? INT_MIN : INT_MAX, 1, 1, 0, 0, 0};
  return datetime_from_timestamp(far);
}

PyResult<PyObj> uuid_from_id(const api::Uuid& id) {
  KORVANE_TRY(PyObject * cls, uuid_class());
  // The first byte is the most significant. Without the unsigned flag, an id starting with 0x80 or
  // more would become a negative integer, which UUID refuses.
  PyObj number = checked_value(PyLong_FromNativeBytes(id.bytes.data(), id.bytes.size(),
                                                      Py_ASNATIVEBYTES_BIG_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER));
  // UUID's positional parameters are hex, bytes, bytes_le, fields and int, so the number goes
  // fifth.
  PyObject* args[] = {Py_None, Py_None, Py_None, Py_None, number.get()};
  PyObject* value = PyObject_Vectorcall(cls, args, 5, nullptr);
  if (value == nullptr) return err(PyErr::fetch());
  return PyObj::steal(value);
}

// A Python dict keeps insertion order, so the keys come out sorted as in the map.
PyResult<PyObj> dict_from_ordered_text_map(const std::map<std::string, std::string>& map) {
  return fill_dict([&](PyObject* dict) -> PyStatus {
    for (const auto& [k, v] : map) KORVANE_CHECK(dict_set(dict, to_py(k), to_py(v)));
    return {};
  });
}

PyResult<PyObj> dict_from_text_map(const std::unordered_map<std::string, std::string>& map) {
  return fill_dict([&](PyObject* dict) -> PyStatus {
    for (const auto& [k, v] : map) KORVANE_CHECK(dict_set(dict, to_py(k), to_py(v)));
    return {};
  });
}

PyResult<PyObj> dict_from_timestamp_map(const std::unordered_map<std::string, jobs::DateTime>& map) {
  return fill_dict([&](PyObject* dict) -> PyStatus {
    for (const auto& [k, v] : map) {
      // Converted ahead of the key, so a date that Python refuses ends the whole conversion.
      KORVANE_TRY(PyObj value, datetime_from_timestamp(v));
      KORVANE_CHECK(dict_set(dict, to_py(k), std::move(value)));
    }
    return {};
  });
}

PyResult<PyObj> new_list_of_strings(const std::vector<std::string>& texts) {
  return new_list_of(texts.size(), [&](std::size_t i) { return to_py(texts[i]); });
}

PyResult<PyObj> path_to_pathlib(const std::filesystem::path& path) {
  // Bytes that are not UTF-8 are decoded with the filesystem encoding and its error handler, which
  // on POSIX keeps undecodable bytes as lone surrogates that os.fsencode can turn back.
  const std::string& bytes = path.native();
  PyObj text =
      is_utf8(bytes)
          ? checked_value(PyUnicode_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())))
          : PyObj::steal(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
  if (!text) return err(PyErr::fetch());
  KORVANE_TRY(PyObject * cls, pathlib_path());
  PyObject* value = PyObject_CallOneArg(cls, text.get());
  if (value == nullptr) return err(PyErr::fetch());
  return PyObj::steal(value);
}

PyResult<std::string> text_from_str(PyObject* object) { return extract_text(object); }

std::optional<std::string> text_if_str(PyObject* object) {
  if (!PyUnicode_Check(object)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  // A str holding lone surrogates has no UTF-8 form; it counts as no text, and the exception is
  // dropped.
  if (text == nullptr) {
    discard_raised_exception();
    return std::nullopt;
  }
  return std::string(text, static_cast<std::size_t>(size));
}

// A str is itself a sequence in Python; it is ruled out so that one text is not taken for a list
// of characters.
bool is_sequence(PyObject* object) { return !PyUnicode_Check(object) && PySequence_Check(object); }

PyResult<std::vector<PyObj>> sequence_items(PyObject* object) {
  std::vector<PyObj> items;
  Py_ssize_t size = PyObject_Size(object);
  // The size only serves to reserve room. An object without a length can still be iterated, but
  // its exception must be gone before the next Python call.
  if (size < 0) discard_raised_exception();
  else items.reserve(static_cast<std::size_t>(size));
  PyObj iterator = PyObj::steal(PyObject_GetIter(object));
  if (!iterator) return err(PyErr::fetch());
  while (PyObject* item = PyIter_Next(iterator.get())) items.push_back(PyObj::steal(item));
  // PyIter_Next returns null both at the end and on failure; only a raised exception tells them
  // apart.
  if (PyErr_Occurred()) return err(PyErr::fetch());
  return items;
}

PyResult<api::UtcDateTime> timestamp_from_datetime(PyObject* object) {
  KORVANE_TRY(const PyDateTime_CAPI* api, datetime_api());
  // The field macros below read the object's memory directly, so the type must be settled first.
  if (!PyObject_TypeCheck(object, api->DateTimeType)) {
    return err(class_check_failure(object, reinterpret_cast<PyObject*>(api->DateTimeType)));
  }
  PyObject* tzinfo = PyDateTime_DATE_GET_TZINFO(object);
  if (tzinfo == Py_None) return type_error("expected a datetime with non-None tzinfo");
  // Compared by equality, not identity: a timezone built with a zero offset passes, while a
  // ZoneInfo named UTC does not.
  PyObj same = PyObj::steal(PyObject_RichCompare(tzinfo, api->TimeZone_UTC, Py_EQ));
  if (!same) return err(PyErr::fetch());
  int truth = PyObject_IsTrue(same.get());
  if (truth < 0) return err(PyErr::fetch());
  if (truth == 0) return value_error("expected datetime.timezone.utc");
  const std::int64_t days =
      civil::days_from_civil(PyDateTime_GET_YEAR(object), static_cast<unsigned>(PyDateTime_GET_MONTH(object)),
                             static_cast<unsigned>(PyDateTime_GET_DAY(object)));
  // The fraction counts forward even for negative times: day -1 at 23:59:59.5 gives -86400 + 86399
  // = -1 second and 500,000,000 ns.
  const std::int64_t seconds = days * 86400 + PyDateTime_DATE_GET_HOUR(object) * 3600 +
                               PyDateTime_DATE_GET_MINUTE(object) * 60 + PyDateTime_DATE_GET_SECOND(object);
  return api::UtcDateTime{seconds, static_cast<std::uint32_t>(PyDateTime_DATE_GET_MICROSECOND(object)) * 1000};
}

}  // namespace korvane::python
