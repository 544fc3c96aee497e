// The records that Python objects of the result classes own. Each object owns
// a copy; records are never changed once moved into an object.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::python {

enum class RefType : std::uint8_t { Branch = 0, Tag = 1, Detached = 2 };

// Ref, Branch, Tag, DetachedRef (a detached ref has an empty name).
struct RefRecord {
  std::string name;
  std::string hash;
  RefType type;
};

struct NamespaceRecord {
  std::string name;
};

struct TableRecord {
  std::string name;
};

struct JobRecord {
  std::string id;
};

struct TableCreatePlanStateRecord {
  std::string job_id;
};

// Enum classes hold their member number.
struct EnumRecord {
  std::uint8_t value;
};

}  // namespace korvane::python
