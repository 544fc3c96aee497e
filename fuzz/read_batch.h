// Every value of a batch the decoders let out is read: a batch that passed
// their checks must be safe to print whole, and Arrow's own full validation
// must pass it too, since the decoders confirm some columns their own way.
#pragma once

#include <arrow/pretty_print.h>
#include <arrow/record_batch.h>

#include <cstdlib>
#include <sstream>

inline void read_batch(const arrow::RecordBatch& batch) {
  if (!batch.ValidateFull().ok()) std::abort();
  arrow::PrettyPrintOptions options;
  options.window = 3;
  options.container_window = 2;
  std::ostringstream out;
  (void)arrow::PrettyPrint(batch, options, &out);
}
