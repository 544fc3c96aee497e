// The roots that every TLS connection of the client trusts: the certificates
// in the files named by SSL_CERT_FILE and SSL_CERT_DIR when either is set,
// else the system store: where libssl was built to look, else where the
// usual Linux layouts keep it. Each setting is read and parsed once per
// process and then shared by every connection, whichever transport opens it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

typedef struct x509_store_st X509_STORE;

namespace korvane::tls {

struct KeptRoots;

// Which roots the environment names; empty values count as unset.
struct RootsSetting {
  std::optional<std::string> file;  // SSL_CERT_FILE
  std::optional<std::string> dir;   // SSL_CERT_DIR, ":"-separated
  // The reading of one read of the environment, once one is kept, shared by
  // every copy: a Client's transports and queries look their roots up
  // without touching a file again. Without it each look-up checks the
  // files, and a file replaced since is read again.
  std::shared_ptr<KeptRoots> kept;

  static RootsSetting from_environment();
};

// The most a roots file may hold; a larger one refuses the setting.
inline constexpr std::size_t kMaxRootsFile = std::size_t{16} << 20;

class TrustedRoots {
 public:
  // The certificates as PEM blocks, one after the other.
  virtual const std::string& pem() const = 0;
  // The same certificates parsed. Shared by every connection: add to it, never change it.
  virtual X509_STORE* store() const = 0;
  // What the store trusts, in a few bytes: two readings with the same
  // fingerprint trust the same certificates.
  virtual const std::string& fingerprint() const = 0;
  // Why no certificate can be trusted ("no trusted roots in SSL_CERT_FILE=...",
  // or a file past the bound), when none can.
  virtual const std::optional<std::string>& problem() const = 0;
  virtual ~TrustedRoots() = default;
};

std::shared_ptr<const TrustedRoots> trusted_roots(const RootsSetting& setting);

// Whether a file's text holds the certificates of `roots` and nothing
// else a store would take from it (revocation lists, trusted certificates).
bool holds_just(const std::string& text, const TrustedRoots& roots);

}  // namespace korvane::tls
