// A broken invariant. It unwinds to the nearest Python entry guard, which
// raises the module's panic exception; it never crosses into CPython.
#pragma once

#include <stdexcept>
#include <string>

namespace korvane {

class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void panic(std::string message) { throw Panic(std::move(message)); }

}  // namespace korvane
