#include "core/tls/openssl_config.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/tls/openssl_config_internal.h"

namespace korvane::tls {

std::optional<OpenSslPaths> bundled_openssl_paths(const std::filesystem::path& libcrypto_file,
                                                  const char* openssl_conf) {
  std::filesystem::path dir = libcrypto_file.parent_path();
  if (dir.filename() != "korvane.libs") return std::nullopt;
  OpenSslPaths paths{(dir / "openssl.cnf").string(), dir.string()};
  // The user's file wins when there is one; a value naming nothing would
  // leave OpenSSL with no configuration at all, and it gets ours instead.
  std::error_code ec;
  if (openssl_conf != nullptr && *openssl_conf != '\0' && std::filesystem::is_regular_file(openssl_conf, ec))
    paths.config_file = openssl_conf;
  return paths;
}

bool initialise_openssl(const OpenSslPaths& paths) {
  // Before the configuration is read: it may activate providers. Every
  // provider the wheel could load without mapping another libcrypto sits
  // beside its own copy; the search path also outranks OPENSSL_MODULES,
  // which names modules built for some other libcrypto as well.
  OSSL_PROVIDER_set_default_search_path(nullptr, paths.modules_dir.c_str());
  OPENSSL_INIT_SETTINGS* settings = OPENSSL_INIT_new();
  if (settings == nullptr) return false;
  OPENSSL_INIT_set_config_filename(settings, paths.config_file.c_str());
  // The first initialisation that loads a configuration is the one that
  // counts: libcurl's and gRPC's later ones find it done.
  const bool ok = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, settings) == 1;
  OPENSSL_INIT_free(settings);
  ERR_clear_error();
  return ok;
}

void settle_openssl_configuration() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The libcrypto this library binds to, wherever the loader found it.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&OPENSSL_init_crypto), &info) == 0 || info.dli_fname == nullptr) return;
    std::error_code ec;
    std::filesystem::path file = std::filesystem::weakly_canonical(info.dli_fname, ec);
    if (ec) return;
    if (auto paths = bundled_openssl_paths(file, std::getenv("OPENSSL_CONF"))) (void)initialise_openssl(*paths);
  });
}

}  // namespace korvane::tls
