// A run's parameter values as the caller gives them, before they are checked
// against the project file: what the Python glue converts its dict into.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace korvane::jobs {

// Alternatives in the order bool, int, float, str.
using RawParameterValue = std::variant<bool, std::int64_t, double, std::string>;
// An absent value stands for a None the caller passed: no value given.
using RawParameters = std::unordered_map<std::string, std::optional<RawParameterValue>>;

}  // namespace korvane::jobs
