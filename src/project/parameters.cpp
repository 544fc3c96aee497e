/*
 * Loads an RSA public key from PEM or DER, turns a declared default into a typed run value, and
 * encrypts secret values under such a key. PEM input is reduced to its DER bytes and handed to the
 * DER reader, so both forms pass the same checks. Converting a default needs no key and encrypts
 * nothing. Key loading reports failures as text, while the other two operations return a
 * ProjectError.
 */
#include "project/parameters.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <limits>
#include <vector>

namespace korvane::project {
namespace {

// Takes the oldest queued OpenSSL error and drops the rest, so that a later failure on this thread
// is not explained by a stale entry. The fallback is used when the queue is empty.
std::string openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

ProjectError invalid(const YamlValue& value, ParameterType type) {
  return ProjectError::invalid_value(value.debug(), type);
}

}  // namespace

void RsaPublicKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

// For a 2048-bit key this is 256, which is also the length of one ciphertext.
std::size_t RsaPublicKey::size() const { return static_cast<std::size_t>(EVP_PKEY_get_size(key_.get())); }

Result<RsaPublicKey, std::string> RsaPublicKey::from_der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_PUBKEY takes its length as a long, so the size is checked before the cast.
  if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) return err(std::string("key too large"));
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return err(openssl_error("invalid DER public key"));
  // Ownership passes here, before the remaining checks, so that each early return below frees the
  // key.
  RsaPublicKey out(key);
  // d2i_PUBKEY has moved p past the bytes it parsed; if p is not at the end, the input holds more
  // than one key structure.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return err(std::string("trailing data after the public key"));
  }
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return err(std::string("the public key is not an RSA key"));
  return out;
}

Result<RsaPublicKey, std::string> RsaPublicKey::from_pem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return err(openssl_error("out of memory"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) return err(openssl_error("invalid PEM"));
  // Copied so that the three OpenSSL buffers can be released before the label is checked.
  std::string label(name);
  std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // A PKCS#1 block, labelled "RSA PUBLIC KEY", is refused here: its DER is not the
  // SubjectPublicKeyInfo that from_der parses.
  if (label != "PUBLIC KEY") return err("unexpected PEM label " + label);
  return from_der(der);
}

Result<std::optional<ParameterValue>, ProjectError> parameter_value_from_default(const ParameterDefault& d) {
  if (!d.default_value) return std::optional<ParameterValue>();
  const YamlValue* v = &*d.default_value;
  while (v->kind == YamlValue::Kind::Tagged) v = &v->items.at(0);
  using Kind = YamlValue::Kind;
  using Num = YamlValue::NumberKind;
  switch (d.type) {
    case ParameterType::Str:
      if (v->kind == Kind::String) return std::optional<ParameterValue>(v->text);
      break;
    case ParameterType::Int:
      if (v->kind == Kind::Number && v->number_kind == Num::NegInt) {
        return std::optional<ParameterValue>(v->neg_int);
      }
      // The largest accepted value is 9223372036854775807; one more no longer fits std::int64_t
      // and ends as InvalidValue. A float such as 3.0 is refused too.
      if (v->kind == Kind::Number && v->number_kind == Num::PosInt &&
          v->pos_int <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::optional<ParameterValue>(static_cast<std::int64_t>(v->pos_int));
      }
      break;
    case ParameterType::Float:
      // Integers widen, so a default of 3 becomes 3.0; magnitudes above 2^53 may be rounded.
      if (v->kind == Kind::Number) {
        double f = v->number_kind == Num::PosInt   ? static_cast<double>(v->pos_int)
                   : v->number_kind == Num::NegInt ? static_cast<double>(v->neg_int)
                                                   : v->real;
        return std::optional<ParameterValue>(f);
      }
      break;
    case ParameterType::Bool:
      if (v->kind == Kind::Bool) return std::optional<ParameterValue>(v->boolean);
      break;
    case ParameterType::Secret:
      // A secret default without a key name is InvalidValue, even when its text is a string.
      if (v->kind == Kind::String && d.key) return std::optional<ParameterValue>(SecretValue{*d.key, v->text});
      break;
    case ParameterType::Vault:
      if (v->kind == Kind::String) return std::optional<ParameterValue>(VaultValue{v->text});
      break;
  }
  // Reports the declared default rather than v, so that any tags around it show in the message.
  return err(invalid(*d.default_value, d.type));
}

Result<std::pair<std::string, std::string>, ProjectError> encrypt_parameter_value(std::string key,
                                                                                  const RsaPublicKey& public_key,
                                                                                  const Uuid& project_id,
                                                                                  std::string value) {
  auto failed = [] {
    ERR_clear_error();
    return ProjectError::of(ProjectError::Kind::Encryption);
  };
  // OAEP with SHA-256 leaves 190 bytes under a 2048-bit key. The id and "=" take 37 of them, so a
  // value longer than 153 bytes fails to encrypt.
  std::string plaintext = project_id.hyphenated() + "=" + value;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, public_key.get(), nullptr));
  // The order matters: the context must be initialised before it takes settings, and the OAEP
  // digest applies once OAEP padding is chosen. Both digests are set because OpenSSL would
  // otherwise use SHA-1.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
    return err(failed());
  }
  const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
  std::size_t out_len = 0;
  // With no output buffer this call just reports the space needed; the second call encrypts and
  // sets the actual length.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, in, plaintext.size()) <= 0) return err(failed());
  std::vector<unsigned char> ciphertext(out_len);
  if (EVP_PKEY_encrypt(ctx.get(), ciphertext.data(), &out_len, in, plaintext.size()) <= 0) return err(failed());
  ciphertext.resize(out_len);
  // Base64 turns each started group of 3 bytes into 4 characters: 256 bytes give 4 * 86 = 344.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string encoded(4 * ((out_len + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), ciphertext.data(), static_cast<int>(out_len));
  encoded.resize(static_cast<std::size_t>(n));
  return std::make_pair(std::move(key), std::move(encoded));
}

}  // namespace korvane::project
