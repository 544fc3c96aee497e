// PyPaginator: the lazy iterator over a paged listing. It holds the objects
// of the last page, the next page's token and a fetcher that owns copies of
// everything its requests need, so it outlives the Client that made it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "python/capi/pyerr.h"

namespace korvane::python::paginate {

struct Page {
  std::vector<PyObj> objects;
  std::optional<std::string> next_token;
};

// Called with the interpreter lock held; releases it only for the network.
using PageFetcher =
    std::function<PyResult<Page>(const std::optional<std::string>& token, std::optional<std::uint64_t> max_records)>;

// Fetches the first page now (its failure is the list method's) and returns
// the paginator over it.
PyResult<PyObj> fetch_first_page(std::optional<std::uint64_t> limit, PageFetcher fetcher);

}  // namespace korvane::python::paginate
