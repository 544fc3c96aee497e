// PyPaginator: the lazy iterator over a paged listing.
#include "python/catalogue.h"
#include "python/instance.h"
#include "python/records.h"

namespace korvane::python {

using PlainInstance = Instance<Empty>;

constinit ClassDef py_paginator_class{class_spec<PlainInstance>("PyPaginator", nullptr, ClassSpec::Base::Object, nullptr,
    "A Python iterator that makes repeated paginated requests.", false)};

}  // namespace korvane::python
