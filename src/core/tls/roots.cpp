#include "core/tls/roots.h"

#include "core/tls/roots_internal.h"

#include "core/ascii.h"
#include "core/file_read.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <map>
#include <set>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace korvane::tls {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Appends the certificate blocks of a file's text that `seen` does not
// hold yet; true when the text has any certificate block. A directory of
// single certificates often holds the bundle too (Debian's /etc/ssl/certs),
// and SSL_CERT_FILE may name that bundle: each certificate is then kept
// once, not three times, for every parse of the roots to read again.
bool append_certificates(const std::string& text, std::string& out, std::unordered_set<std::string>& seen) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  bool any = false;
  for (std::size_t pos = 0;;) {
    auto b = text.find(kBegin, pos);
    if (b == std::string::npos) return any;
    auto e = text.find(kEnd, b);
    if (e == std::string::npos) return any;
    std::string block = text.substr(b, e + kEnd.size() - b);
    pos = e + kEnd.size();
    any = true;
    if (!seen.insert(block).second) continue;
    out += block;
    out += '\n';
  }
}

// Whether a file holds anything for the store beyond its certificate blocks.
bool holds_more_than_certificates(const std::string& text) {
  return text.find("-----BEGIN X509 CRL-----") != std::string::npos ||
         text.find("-----BEGIN TRUSTED CERTIFICATE-----") != std::string::npos;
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

// Where the usual Linux layouts keep the bundle of trusted roots, and the
// directory of single certificates. libssl knows only the paths of the
// system it was built on, which a copy of it carried to another system
// (inside a wheel) does not find there.
constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Alpine, Gentoo
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL 7 and later
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6, CentOS
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/var/lib/ca-certificates/ca-bundle.pem",             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine, Arch
};
constexpr const char* kCertDirs[] = {
    "/etc/ssl/certs",                // Debian, Ubuntu, Alpine, Arch, openSUSE
    "/etc/pki/tls/certs",            // Fedora, RHEL
    "/var/lib/ca-certificates/pem",  // openSUSE
};

struct ContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// A fork waits for a reading or a parse under way, so that no child
// inherits these locks, or libcrypto's, held; a child's catalog calls look
// their roots up too. A reading only reads local files and a parse is CPU
// alone: the wait is theirs.
std::mutex& reading_lock() {
  static auto* lock = new std::mutex;  // never destroyed: threads may ask at exit
  return *lock;
}
std::mutex& parsing_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
void before_fork() {
  reading_lock().lock();
  parsing_lock().lock();
}
void after_fork() {
  parsing_lock().unlock();
  reading_lock().unlock();
}
void wait_for_readings_at_fork() {
  static std::once_flag registered;
  std::call_once(registered, [] { ::pthread_atfork(&before_fork, &after_fork, &after_fork); });
}

class ParsedRoots final : public TrustedRoots {
 public:
  ParsedRoots(const RootsSetting& setting, const SystemStore& system) {
    if (setting.file || setting.dir) {
      if (setting.file) add_file(*setting.file);
      if (setting.dir) add_directories(*setting.dir);
    } else {
      // The first place that holds certificates is the store; the others
      // are other systems' names for it, or copies of it.
      for (const auto& file : system.files) {
        if (!pem_.empty()) break;
        add_file(file);
      }
      for (const auto& dir : system.dirs) {
        if (!pem_.empty()) break;
        add_directories(dir);
      }
    }
    seen_.clear();
    if (too_large_) {
      // Not a store with some roots left out: the setting is refused.
      pem_.clear();
      texts_.clear();
      lookup_dirs_.clear();
      problem_ =
          "trusted roots file " + *too_large_ + " is larger than " + std::to_string(kMaxRootsFile >> 20) + " MiB";
    } else if (pem_.empty()) {
      texts_.clear();
      lookup_dirs_.clear();
      std::string where;
      if (setting.file) where = "SSL_CERT_FILE=" + *setting.file;
      if (setting.dir) where += (where.empty() ? "" : " and ") + ("SSL_CERT_DIR=" + *setting.dir);
      if (where.empty()) where = "the system store " + system.files.front() + " or the usual places of other systems";
      problem_ = "no trusted roots in " + where;
    }
  }

  const std::string& pem() const override { return pem_; }
  // Parsed on first use: under OpenSSL 3 a system bundle costs tens of
  // milliseconds of CPU to parse, which a process whose TLS goes only
  // through grpc (a query's Flight endpoint) never needs.
  X509_STORE* store() const override {
    // Taken around call_once, never inside: a fork never finds it under way.
    std::lock_guard held(parsing_lock());
    std::call_once(parsed_, [this] { parse(); });
    return context_ ? SSL_CTX_get_cert_store(context_.get()) : nullptr;
  }
  const std::optional<std::string>& problem() const override { return problem_; }
  const std::string& fingerprint() const override {
    std::lock_guard held(parsing_lock());  // libcrypto's digest
    std::call_once(fingerprinted_, [this] {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int size = 0;
      // The directories looked up by hash too: what they hold later counts.
      std::string trusted = pem_;
      for (const auto& dir : lookup_dirs_) trusted += '\0' + dir;
      if (EVP_Digest(trusted.data(), trusted.size(), digest, &size, EVP_sha256(), nullptr) != 1) size = 0;
      fingerprint_.assign(reinterpret_cast<const char*>(digest), size);
      // Unhashed, should the digest fail: longer, but the same answer.
      if (size == 0) fingerprint_ = std::move(trusted);
    });
    return fingerprint_;
  }
  // A file or directory that is there could not be read for a shortage
  // that passes (no free descriptor, no memory): what was read is no answer
  // for later callers.
  bool incomplete() const { return incomplete_; }

 private:
  // Each file is read once; its text is kept until the store is parsed.
  void add_file(const std::string& path, bool parse = true) {
    auto text = file::read_small(path, kMaxRootsFile);
    const std::size_t before = pem_.size();
    if (!text.ok()) {
      using Kind = file::ReadError::Kind;
      // A file that is missing, no file, or unreadable for good (a key kept
      // 0600 beside the certificates) holds no roots; no free descriptor or
      // memory holds back an answer for now only.
      if (text.error().kind == Kind::Shortage) incomplete_ = true;
      if (text.error().kind == Kind::TooLarge && !too_large_) too_large_ = path;
      return;
    }
    if (!append_certificates(*text, pem_, seen_) || !parse) return;
    // A file of certificates the store has already is not parsed again.
    if (pem_.size() != before || holds_more_than_certificates(*text)) texts_.push_back(std::move(*text));
  }

  // libssl looks a certificate directory up by subject hash when a chain
  // needs an issuer, parsing nothing up front: what its files named by hash
  // hold is left to it. Only what no such name reaches (a directory of
  // certificates named as they came, a bundle beside the hashed links that
  // holds more) is parsed with the store; grpc, which takes PEM only, gets
  // the certificates of every file.
  void add_directories(std::string_view dirs) {
    for_each_dir(dirs, [&](const std::string& dir) {
      std::error_code ec;
      std::vector<std::filesystem::path> hashed, named;
      for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        (hashed_name(entry.path().filename().string()) ? hashed : named).push_back(entry.path());
      }
      if (ec && (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOMEM)) incomplete_ = true;
      if (hashed.empty() && named.empty()) return;
      lookup_dirs_.push_back(dir);
      std::set<std::pair<dev_t, ino_t>> reached;
      for (const auto& path : hashed) {
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0) reached.emplace(st.st_dev, st.st_ino);
        add_file(path.string(), /*parse=*/false);
      }
      for (const auto& path : named) {
        struct stat st{};
        const bool by_hash = ::stat(path.c_str(), &st) == 0 && reached.count({st.st_dev, st.st_ino}) > 0;
        add_file(path.string(), /*parse=*/!by_hash);
      }
    });
  }

  // <8 hex digits>.<n> for a certificate, .r<n> for a revocation list: the
  // names libssl's directory lookup tries.
  static bool hashed_name(std::string_view name) {
    if (name.size() < 10 || name[8] != '.') return false;
    for (char c : name.substr(0, 8))
      if (!ascii::is_xdigit(c) || ascii::is_upper(c)) return false;  // OpenSSL names them in lower case
    std::string_view n = name.substr(9);
    if (n.front() == 'r') n.remove_prefix(1);
    return !n.empty() && std::all_of(n.begin(), n.end(), ascii::is_digit);
  }

  // What libssl's file loader takes from each file (the certificates,
  // trusted ones among them, and the revocation lists), from the text read.
  void parse() const {
    context_.reset(SSL_CTX_new(TLS_client_method()));
    if (!context_) return;
    X509_STORE* to = SSL_CTX_get_cert_store(context_.get());
    if (!lookup_dirs_.empty()) {
      X509_LOOKUP* lookup = X509_STORE_add_lookup(to, X509_LOOKUP_hash_dir());
      for (const auto& dir : lookup_dirs_)
        if (lookup) (void)X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM);
    }
    for (const auto& text : texts_) {
      std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                   &BIO_free);
      STACK_OF(X509_INFO)* infos = in ? PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr) : nullptr;
      if (!infos) continue;
      for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509) X509_STORE_add_cert(to, info->x509);
        if (info->crl) X509_STORE_add_crl(to, info->crl);
      }
      sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    ERR_clear_error();
    texts_.clear();
    texts_.shrink_to_fit();
    // A trusted certificate ends the chain even when it is not self-signed,
    // as libcurl has it by default.
    X509_STORE_set_flags(to, X509_V_FLAG_PARTIAL_CHAIN);
  }

  std::string pem_;
  std::optional<std::string> problem_;
  bool incomplete_ = false;
  std::optional<std::string> too_large_;
  std::vector<std::string> lookup_dirs_;  // looked up by subject hash
  mutable std::once_flag fingerprinted_;
  mutable std::string fingerprint_;
  std::unordered_set<std::string> seen_;    // the blocks in pem_, while reading
  mutable std::vector<std::string> texts_;  // the files read, until parse()
  mutable std::once_flag parsed_;
  mutable std::unique_ptr<SSL_CTX, ContextFree> context_;  // owns the store
};

// A setting together with what its files were when they were read, so that a
// file replaced while the process runs is read again.
std::string identity(const RootsSetting& setting, const SystemStore& system) {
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
    for (const auto& file : system.files) named(file);
    for (const auto& dir : system.dirs) named(dir);
  }
  return key;
}

}  // namespace

struct KeptRoots {
  std::shared_ptr<const TrustedRoots> roots;  // only a reading that is kept; under reading_lock()
};

SystemStore system_store_under(const std::filesystem::path& root) {
  auto under = [&](std::string_view path) {
    return root == "/" ? std::string(path) : (root / std::filesystem::path(path).relative_path()).string();
  };
  SystemStore store;
  store.files.push_back(under(X509_get_default_cert_file()));
  for (const char* file : kBundleFiles) store.files.push_back(under(file));
  // libssl's directory may be a list, as SSL_CERT_DIR is.
  store.dirs.push_back(under(X509_get_default_cert_dir()));
  for (const char* dir : kCertDirs) store.dirs.push_back(under(dir));
  return store;
}

// The places a setting names, whatever they hold now.
std::string places(const RootsSetting& setting, const SystemStore& system) {
  std::string key = (setting.file ? "f" + *setting.file : "-") + '\0' + (setting.dir ? "d" + *setting.dir : "-");
  if (!setting.file && !setting.dir) {
    for (const auto& file : system.files) key += '\0' + file;
    for (const auto& dir : system.dirs) key += '\0' + dir;
  }
  return key;
}

std::shared_ptr<const TrustedRoots> trusted_roots(const RootsSetting& setting, const SystemStore& system) {
  wait_for_readings_at_fork();
  // The latest reading of each setting: one replaced file is one reading
  // more, not one more kept for the process.
  struct Slot {
    std::string identity;
    std::shared_ptr<const ParsedRoots> reading;
  };
  static auto* cache = new std::map<std::string, Slot>();  // lives to the end
  // Held while loading: threads that ask at once wait for one reading.
  std::lock_guard lock(reading_lock());
  if (setting.kept && setting.kept->roots) return setting.kept->roots;
  Slot& slot = (*cache)[places(setting, system)];
  std::string now = identity(setting, system);
  // A reading that met a shortage is read again by the next caller.
  if (!slot.reading || slot.reading->incomplete() || slot.identity != now) {
    slot.reading = std::make_shared<ParsedRoots>(setting, system);
    slot.identity = std::move(now);
  }
  if (setting.kept && !slot.reading->incomplete()) setting.kept->roots = slot.reading;
  return slot.reading;
}

bool holds_just(const std::string& text, const TrustedRoots& roots) {
  if (holds_more_than_certificates(text)) return false;
  std::string blocks;
  std::unordered_set<std::string> seen;
  (void)append_certificates(text, blocks, seen);
  std::string theirs;
  std::unordered_set<std::string> ours;
  (void)append_certificates(roots.pem(), theirs, ours);
  return seen == ours;
}

RootsSetting RootsSetting::from_environment() {
  RootsSetting setting;
  setting.file = env("SSL_CERT_FILE");
  setting.dir = env("SSL_CERT_DIR");
  setting.kept = std::make_shared<KeptRoots>();
  return setting;
}

std::shared_ptr<const TrustedRoots> trusted_roots(const RootsSetting& setting) {
  static const SystemStore* system = new SystemStore(system_store_under("/"));
  return trusted_roots(setting, *system);
}

}  // namespace korvane::tls
