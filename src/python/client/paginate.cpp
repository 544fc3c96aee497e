// PyPaginator: the lazy iterator over a paged listing.
#include "python/client/paginate.h"

#include <deque>
#include <mutex>

#include "api/paginate.h"
#include "python/capi/entry.h"
#include "python/capi/gil.h"
#include "python/capi/instance.h"
#include "python/classes/catalogue.h"
#include "python/exceptions/convert.h"

namespace korvane::python {
namespace paginate {
namespace {

struct PaginatorState {
  explicit PaginatorState(std::optional<std::uint64_t> limit) : listing(limit) {}
  api::paginate::ListingState listing;
  std::deque<PyObj> buffer;
  PageFetcher fetcher;
};

struct PaginatorRecord {
  // Held across the whole of __next__, the fetch included.
  std::unique_ptr<std::mutex> lock = std::make_unique<std::mutex>();
  std::unique_ptr<PaginatorState> state;
};

using PaginatorInstance = Instance<PaginatorRecord>;

PyResult<PyObj> paginator_iter(PyObject* self) { return PyObj::borrow(self); }

// Fetches the page after `token` (none: the first page) into the buffer.
PyStatus fetch_page(PaginatorState& s, const std::optional<std::string>& token) {
  KORVANE_TRY(Page page, s.fetcher(token, s.listing.records_wanted()));
  auto arrived = s.listing.page_arrived(token, page.objects.size(), std::move(page.next_token));
  if (!arrived.ok()) return err(korvane_error_from_string(arrived.error().text()));
  s.buffer.assign(std::make_move_iterator(page.objects.begin()), std::make_move_iterator(page.objects.end()));
  return {};
}

// The next object, or a null PyObj at the end of the listing.
PyResult<PyObj> next_object(PaginatorState& s) {
  s.listing.begin_step();
  while (!s.listing.limit_reached()) {
    if (!s.buffer.empty()) {
      PyObj object = std::move(s.buffer.front());
      s.buffer.pop_front();
      s.listing.count_handed_out();
      return object;
    }
    if (auto asked = s.listing.may_ask(); !asked.ok()) return err(korvane_error_from_string(asked.error().text()));
    std::optional<std::string> token = s.listing.take_next_token();
    if (!token) break;
    KORVANE_CHECK(fetch_page(s, token));
  }
  return PyObj();
}

PyResult<PyObj> paginator_next(PyObject* self) {
  KORVANE_TRY(auto paginator, Borrowed<PaginatorInstance>::take(self));
  std::mutex& lock = *paginator.record().lock;
  std::unique_lock guard(lock, std::try_to_lock);
  if (!guard.owns_lock()) {
    // Another thread is fetching with the interpreter lock released; wait
    // without it, or that thread could never take it back.
    ReleasedScope released;
    guard.lock();
  }
  // A null object with no exception set ends the iteration.
  return next_object(*paginator.record().state);
}

}  // namespace

PyResult<PyObj> fetch_first_page(std::optional<std::uint64_t> limit, PageFetcher fetcher) {
  auto state = std::make_unique<PaginatorState>(limit);
  state->fetcher = std::move(fetcher);
  KORVANE_CHECK(fetch_page(*state, std::nullopt));
  return create_object<PaginatorInstance>(py_paginator_class,
                                          PaginatorRecord{std::make_unique<std::mutex>(), std::move(state)});
}

}  // namespace paginate

namespace {
const PyType_Slot paginator_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(&unary_entry<paginate::paginator_iter>)},
    {Py_tp_iternext, reinterpret_cast<void*>(&unary_entry<paginate::paginator_next>)},
};
const ClassItems paginator_items{{}, paginator_slots};
MethodBlock paginator_block{&paginator_items};
MethodBlockRegistration paginator_registration(py_paginator_class, paginator_block);
}  // namespace

constinit ClassDef py_paginator_class{
    class_spec<paginate::PaginatorInstance>("PyPaginator", nullptr, ClassSpec::Base::Object, nullptr,
                                            "A Python iterator that makes repeated paginated requests.", false)};

}  // namespace korvane::python
