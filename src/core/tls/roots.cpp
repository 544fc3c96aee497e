#include "core/tls/roots.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>

namespace korvane::tls {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Appends the certificate blocks of a file, and nothing when it has none.
bool append_certificates(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  bool any = false;
  for (std::size_t pos = 0;;) {
    auto b = text.find(kBegin, pos);
    if (b == std::string::npos) return any;
    auto e = text.find(kEnd, b);
    if (e == std::string::npos) return any;
    out.append(text, b, e + kEnd.size() - b);
    out += '\n';
    pos = e + kEnd.size();
    any = true;
  }
}

template <class F>
void for_each_dir(std::string_view dirs, F&& f) {
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    std::string_view dir = dirs.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!dir.empty()) f(std::string(dir));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

struct ContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

class Loaded final : public TrustedRoots {
 public:
  explicit Loaded(const RootsSetting& setting) : context_(SSL_CTX_new(TLS_client_method())) {
    if (setting.file || setting.dir) {
      if (setting.file) add_file(*setting.file);
      if (setting.dir) add_directories(*setting.dir);
    } else {
      add_file(X509_get_default_cert_file());
      if (pem_.empty()) add_directories(X509_get_default_cert_dir());
    }
    if (pem_.empty() || !context_) {
      std::string where;
      if (setting.file) where = "SSL_CERT_FILE=" + *setting.file;
      if (setting.dir) where += (where.empty() ? "" : " and ") + ("SSL_CERT_DIR=" + *setting.dir);
      if (where.empty()) where = std::string("the system store ") + X509_get_default_cert_file();
      problem_ = "no trusted roots in " + where;
      return;
    }
    // A trusted certificate ends the chain even when it is not self-signed,
    // as libcurl has it by default.
    X509_STORE_set_flags(store(), X509_V_FLAG_PARTIAL_CHAIN);
  }

  const std::string& pem() const override { return pem_; }
  X509_STORE* store() const override { return context_ ? SSL_CTX_get_cert_store(context_.get()) : nullptr; }
  const std::optional<std::string>& problem() const override { return problem_; }

 private:
  // libssl's own file loader fills the store, as it does for libcurl's CA file.
  void add_file(const std::string& path) {
    if (!append_certificates(path, pem_) || !context_) return;
    if (SSL_CTX_load_verify_locations(context_.get(), path.c_str(), nullptr) != 1) ERR_clear_error();
  }

  void add_directories(std::string_view dirs) {
    for_each_dir(dirs, [&](const std::string& dir) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.is_regular_file(ec)) add_file(entry.path().string());
      }
    });
  }

  std::string pem_;
  std::unique_ptr<SSL_CTX, ContextFree> context_;  // owns the store
  std::optional<std::string> problem_;
};

// A setting together with what its files were when they were read, so that a
// file replaced while the process runs is read again.
std::string identity(const RootsSetting& setting) {
  std::string key;
  auto stamp = [&](const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      key += "-;";
      return;
    }
    key += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ";";
  };
  auto named = [&](const std::string& path) {
    key += path;
    key += '\0';
    stamp(path);
  };
  key += setting.file ? "f" : "-";
  if (setting.file) named(*setting.file);
  key += setting.dir ? "d" : "-";
  if (setting.dir) for_each_dir(*setting.dir, named);
  if (!setting.file && !setting.dir) {
    named(X509_get_default_cert_file());
    named(X509_get_default_cert_dir());
  }
  return key;
}

}  // namespace

RootsSetting RootsSetting::from_environment() { return {env("SSL_CERT_FILE"), env("SSL_CERT_DIR")}; }

std::shared_ptr<const TrustedRoots> trusted_roots(const RootsSetting& setting) {
  static std::mutex mutex;
  static auto* cache = new std::map<std::string, std::shared_ptr<const TrustedRoots>>();  // lives to the end
  std::string key = identity(setting);
  // Held while loading: threads that ask at once wait for one reading.
  std::lock_guard lock(mutex);
  auto& slot = (*cache)[key];
  if (!slot) slot = std::make_shared<Loaded>(setting);
  return slot;
}

}  // namespace korvane::tls
