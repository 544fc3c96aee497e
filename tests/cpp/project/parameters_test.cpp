/*
 * Tests how a declared YAML default becomes a typed parameter value, how a value is encrypted with
 * an RSA public key, and which PEM texts are accepted as such a key. The typing tests parse real
 * YAML first, so they also depend on how parse_project_yaml resolves scalars. The key tests
 * generate their keys at run time.
 */
#include "project/parameters.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cmath>
#include <string>

#include "project/test_key.h"

namespace korvane::project {
namespace {

// Parses a project file whose parameter p has only a default, then sets type and key directly on
// the result. This keeps the YAML reading real while leaving the field parsing out of the test. A
// parse failure is reported and gives an empty default.
ParameterDefault declared(const char* yaml_default, ParameterType type, std::optional<std::string> key = {}) {
  auto file = parse_project_yaml(
      std::string("project: {id: 0b9c5f1e3a4d4e2f9a8b7c6d5e4f3a2b}\nparameters:\n  p:\n    default: ") + yaml_default +
      "\n");
  EXPECT_TRUE(file.ok()) << yaml_default;
  ParameterDefault d = file.ok() ? file->parameters.at("p") : ParameterDefault{};
  d.type = type;
  d.key = std::move(key);
  return d;
}

// When error is set, expected is not looked at, which is why those rows leave it as {}.
struct ValueCase {
  const char* yaml;
  ParameterType type;
  std::optional<std::string> key;
  std::optional<ParameterValue> expected;  // nullopt: absent
  const char* error;                       // set: InvalidValue with this display text
};

TEST(ParameterValueFromDefault, TypesTheDeclaredDefault) {
  using T = ParameterType;
  // Values are not converted between text and number: 42 is no str and "true" in quotes no bool.
  // An integer may become a float, so -0x10 gives -16.0. 9223372036854775808 is one above
  // INT64_MAX and is refused as int. A vault value loses its tag, while error texts show it. The
  // value's rendering is quoted a second time in the message, so the "\t" it shows for a tab
  // appears there with two backslashes.
  const ValueCase cases[] = {
      {"~", T::Int, {}, std::nullopt, nullptr},
      {"hello", T::Str, {}, ParameterValue(std::string("hello")), nullptr},
      {"'42'", T::Str, {}, ParameterValue(std::string("42")), nullptr},
      {"42", T::Str, {}, {}, "invalid value \"Number(42)\" of type str"},
      {"-5", T::Int, {}, ParameterValue(std::int64_t{-5}), nullptr},
      {"9223372036854775807", T::Int, {}, ParameterValue(std::int64_t{INT64_MAX}), nullptr},
      {"9223372036854775808", T::Int, {}, {}, "invalid value \"Number(9223372036854775808)\" of type int"},
      {"3.5", T::Int, {}, {}, "invalid value \"Number(3.5)\" of type int"},
      {"3", T::Float, {}, ParameterValue(3.0), nullptr},
      {"-0x10", T::Float, {}, ParameterValue(-16.0), nullptr},
      {".inf", T::Float, {}, ParameterValue(HUGE_VAL), nullptr},
      {"true", T::Bool, {}, ParameterValue(true), nullptr},
      {"\"true\"", T::Bool, {}, {}, "invalid value \"String(\\\"true\\\")\" of type bool"},
      {"c2VjcmV0", T::Secret, "org-key", ParameterValue(SecretValue{"org-key", "c2VjcmV0"}), nullptr},
      {"c2VjcmV0", T::Secret, {}, {}, "invalid value \"String(\\\"c2VjcmV0\\\")\" of type secret"},
      {"3", T::Secret, "org-key", {}, "invalid value \"Number(3)\" of type secret"},
      {"kv/path", T::Vault, {}, ParameterValue(VaultValue{"kv/path"}), nullptr},
      {"!wrapped kv/path", T::Vault, {}, ParameterValue(VaultValue{"kv/path"}), nullptr},
      {"!wrapped 4", T::Str, {}, {}, "invalid value \"TaggedValue { tag: !wrapped, value: Number(4) }\" of type str"},
      {"[1, a]", T::Str, {}, {}, "invalid value \"Sequence [Number(1), String(\\\"a\\\")]\" of type str"},
      {"\"tab\\there\"", T::Int, {}, {}, "invalid value \"String(\\\"tab\\\\there\\\")\" of type int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = parameter_value_from_default(declared(c.yaml, c.type, c.key));
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, ProjectError::Kind::InvalidValue);
      EXPECT_EQ(got.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().display();
    // Compares two optionals, so it checks presence and value together.
    EXPECT_EQ(*got, c.expected);
  }
}

// A missing default is settled before the key is looked at; a secret that has a default but no key
// is an error in the table above.
TEST(ParameterValueFromDefault, NoDefaultIsAbsentEvenForASecretWithoutKey) {
  ParameterDefault d;
  d.type = ParameterType::Secret;
  auto got = parameter_value_from_default(d);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

using korvane::testing::generate_pem;

TEST(EncryptParameterValue, FillsTheModulusAndStopsAtTheOaepLimit) {
  auto key = RsaPublicKey::from_pem(generate_pem(2048));
  ASSERT_TRUE(key.ok()) << key.error();
  ASSERT_EQ(key->size(), 256u);
  Uuid id = *Uuid::parse("0b9c5f1e3a4d4e2f9a8b7c6d5e4f3a2b");
  auto first = encrypt_parameter_value("org-key", *key, id, "pw");
  auto second = encrypt_parameter_value("org-key", *key, id, "pw");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->first, "org-key");
  // The 256 bytes are 85 groups of three and one byte over, so base64 gives 86 * 4 = 344
  // characters, ending in "==".
  EXPECT_EQ(first->second.size(), 344u);
  EXPECT_EQ(first->second.substr(342), "==");
  EXPECT_EQ(first->second.find('\n'), std::string::npos);
  EXPECT_NE(first->second, second->second);  // a fresh OAEP seed each time

  // 256 - 66 = 190 bytes of plaintext: the id, "=" and 153 bytes of value.
  EXPECT_TRUE(encrypt_parameter_value("k", *key, id, std::string(153, 'x')).ok());
  // The hyphenated id takes 36 bytes and "=" one, so 154 more make 191, one above the limit. The
  // 66 bytes of overhead are two 32-byte hashes plus 2.
  auto too_long = encrypt_parameter_value("k", *key, id, std::string(154, 'x'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().display(), "encryption failed");
}

// Covers empty text, a body that is not base64, a wrong label and a key of another algorithm. A
// 1024-bit key is accepted, so length is no ground for refusal here.
TEST(RsaPublicKey, AcceptsOnlyRsaSubjectPublicKeyInfo) {
  EXPECT_TRUE(RsaPublicKey::from_pem(generate_pem(1024)).ok());
  EXPECT_FALSE(RsaPublicKey::from_pem("").ok());
  EXPECT_FALSE(RsaPublicKey::from_pem("-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n").ok());
  std::string pem = generate_pem(1024);
  std::string relabelled = pem;
  // The new label contains the old one, so the search resumes 14 characters on, past the whole
  // replacement; otherwise it would find the same spot again without end.
  for (auto at = relabelled.find("PUBLIC KEY"); at != std::string::npos; at = relabelled.find("PUBLIC KEY", at + 14)) {
    relabelled.replace(at, 10, "RSA PUBLIC KEY");
  }
  EXPECT_FALSE(RsaPublicKey::from_pem(relabelled).ok());
  // A well-formed public key under the right label, so only its algorithm can be the reason for
  // refusal.
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, ec);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer leads into the BIO's own memory, so the text is copied before BIO_free.
  auto got = RsaPublicKey::from_pem(std::string(data, static_cast<std::size_t>(n)));
  // Released before the ASSERT, which would leave the test early and leak both.
  BIO_free(bio);
  EVP_PKEY_free(ec);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "the public key is not an RSA key");
}

}  // namespace
}  // namespace korvane::project
