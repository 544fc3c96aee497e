// The system store's places, apart from the reading, so that a layout can be
// laid out under another root and read as a system's.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/tls/roots.h"

namespace korvane::tls {

// The bundle files and certificate directories that stand for the system
// store, in the order they are tried: libssl's own, then the usual Linux
// layouts'; each path taken under `root` ("/" for this system).
struct SystemStore {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
};

SystemStore system_store_under(const std::filesystem::path& root);

// trusted_roots with the system store at those places.
std::shared_ptr<const TrustedRoots> trusted_roots(const RootsSetting& setting, const SystemStore& system);

}  // namespace korvane::tls
