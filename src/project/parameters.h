// Run parameter values: the typed value of a declared default, and the
// encryption of secret values under the organisation's RSA public key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/result.h"
#include "project/project.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace korvane::project {

struct SecretValue {
  std::string key;    // names the key the value is encrypted under
  std::string value;  // the encrypted value
  bool operator==(const SecretValue&) const = default;
};

struct VaultValue {
  std::string path;
  bool operator==(const VaultValue&) const = default;
};

// Alternatives in the order of ParameterType.
using ParameterValue = std::variant<std::string, std::int64_t, double, bool, SecretValue, VaultValue>;

// An RSA public key (owns the OpenSSL key).
class RsaPublicKey {
 public:
  // A PEM block labelled "PUBLIC KEY" holding the DER SubjectPublicKeyInfo of an RSA key.
  static Result<RsaPublicKey, std::string> from_pem(std::string_view pem);
  // The DER SubjectPublicKeyInfo of an RSA key.
  static Result<RsaPublicKey, std::string> from_der(std::string_view der);

  EVP_PKEY* get() const { return key_.get(); }
  // The modulus length in bytes.
  std::size_t size() const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  explicit RsaPublicKey(EVP_PKEY* key) : key_(key) {}
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// Absent when the declaration has no default; InvalidValue when the default
// does not fit the declared type.
Result<std::optional<ParameterValue>, ProjectError> parameter_value_from_default(const ParameterDefault& declaration);

// RSA-OAEP (SHA-256, MGF1 with SHA-256, empty label) over "<project id>=<value>",
// base64 with padding. Returns (key, ciphertext text).
Result<std::pair<std::string, std::string>, ProjectError> encrypt_parameter_value(std::string key,
                                                                                  const RsaPublicKey& public_key,
                                                                                  const Uuid& project_id,
                                                                                  std::string value);

}  // namespace korvane::project
