/*
 * Produces the parameter list of a run by walking the project file's declarations and choosing,
 * for each, the call's value or else the declared default. Supplied secrets are encrypted on the
 * way, and the organisation's key is fetched when the first one is met and reused for the rest.
 * The first problem ends the work with a ParameterError, whose kind tells a mistake in the call
 * from a failure in the project file, the key fetch or the encryption.
 */
#include "jobs/resolve_parameters.h"

#include <fmt/format.h>

#include <utility>

#include "project/parameters.h"

namespace korvane::jobs {
namespace {

namespace hw = grpc::helmsward;

ParameterError value_error(std::string text) { return {ParameterError::Kind::Value, std::move(text)}; }
ParameterError job_error(std::string text) { return {ParameterError::Kind::Job, std::move(text)}; }
// Goes through status_text so that errors found here read like those of a failed service call.
ParameterError job_error(grpc::Code code, std::string message) {
  return job_error(grpc::status_text(grpc::GrpcStatus{code, std::move(message), {}, {}}));
}

// Indexed by the variant's alternative, so the names must keep the order of RawParameterValue.
const char* kind_name(const RawParameterValue& value) {
  constexpr const char* names[] = {"bool", "int", "float", "str"};
  return names[value.index()];
}

// The name travels with each encrypted value, beside the ciphertext that the public key produced.
struct OrganizationKey {
  std::string key_name;
  project::RsaPublicKey public_key;
};

// Holds fetch_info by reference across the suspension, so it must outlive the await.
// resolve_parameters ensures this by awaiting at once on its own copy.
asio::awaitable<Result<OrganizationKey, ParameterError>> fetch_organization_key(const FetchInfo& fetch_info) {
  auto info = co_await fetch_info();
  if (!info.ok()) co_return err(job_error(grpc::status_text(info.error())));
  const auto& organization = info->organization_info;
  // Both the key's name and its public half are needed; a missing organisation or either missing
  // field gives the same NotFound error.
  if (!organization || !organization->default_parameter_secret_key ||
      !organization->default_parameter_secret_public_key) {
    co_return err(job_error(grpc::Code::NotFound, "encryption requested, but no organization-wide public key found"));
  }
  auto parsed = project::RsaPublicKey::from_pem(*organization->default_parameter_secret_public_key);
  if (!parsed.ok()) {
    co_return err(
        job_error(grpc::Code::Internal, fmt::format("invalid organization-wide public key: {}", parsed.error())));
  }
  co_return OrganizationKey{*organization->default_parameter_secret_key, std::move(parsed).value()};
}

// The wire type follows the alternative the caller's value holds, not the declaration: an int
// stays an int.
hw::Parameter supplied(std::string name, RawParameterValue value) {
  hw::Parameter parameter{std::move(name), {}};
  std::visit(
      [&](auto&& v) {
        using V = std::decay_t<decltype(v)>;
        // v is a reference, hence the decay above; the exact type comparison keeps a bool from
        // being taken for an integer.
        if constexpr (std::is_same_v<V, bool>) parameter.value = hw::BoolParameterValue{v};
        else if constexpr (std::is_same_v<V, std::int64_t>) parameter.value = hw::IntParameterValue{v};
        else if constexpr (std::is_same_v<V, double>) parameter.value = hw::FloatParameterValue{v};
        else parameter.value = hw::StrParameterValue{std::move(v)};
      },
      std::move(value));
  return parameter;
}

// A secret default passes on its value and key as they stand, with no encryption and no key fetch.
// The last branch takes whatever is not named before it, so a new alternative of ParameterValue
// needs its own branch.
hw::Parameter from_default(std::string name, project::ParameterValue value) {
  hw::Parameter parameter{std::move(name), {}};
  std::visit(
      [&](auto&& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) parameter.value = hw::StrParameterValue{std::move(v)};
        else if constexpr (std::is_same_v<V, std::int64_t>) parameter.value = hw::IntParameterValue{v};
        else if constexpr (std::is_same_v<V, double>) parameter.value = hw::FloatParameterValue{v};
        else if constexpr (std::is_same_v<V, bool>) parameter.value = hw::BoolParameterValue{v};
        else if constexpr (std::is_same_v<V, project::SecretValue>)
          parameter.value = hw::SecretParameterValue{std::move(v.value), std::move(v.key)};
        else parameter.value = hw::VaultParameterValue{std::move(v.path)};
      },
      std::move(value));
  return parameter;
}

}  // namespace

// `project` is held by reference across the key fetch, so the caller must keep it alive until the
// awaitable completes.
asio::awaitable<Result<std::vector<hw::Parameter>, ParameterError>> resolve_parameters(
    FetchInfo fetch_info, const project::ProjectFile& project, RawParameters parameters) {
  const auto& declarations = project.parameters;
  // Every undeclared name is refused before any value is looked at, so a
  // typo is reported rather than a missing required parameter.
  for (const auto& [name, value] : parameters) {
    // With several unknown names, which one is reported depends on the map's iteration order.
    if (!declarations.contains(name)) co_return err(value_error(fmt::format("unknown parameter: {}", name)));
  }

  std::vector<hw::Parameter> resolved;
  resolved.reserve(declarations.size());
  std::optional<OrganizationKey> organization_key;
  for (const auto& [name, declaration] : declarations) {
    std::optional<RawParameterValue> value;
    // extract gives an empty node for a name the call left out. A None leaves `value` empty too,
    // so both cases go on to the default.
    if (auto node = parameters.extract(name)) value = std::move(node.mapped());

    if (value) {
      if (declaration.type != project::ParameterType::Secret) {
        resolved.push_back(supplied(name, std::move(*value)));
        continue;
      }
      // Checked before the key is fetched, so a value of the wrong type costs no service call: 5
      // for a secret gives "got int".
      auto* text = std::get_if<std::string>(&*value);
      if (text == nullptr) {
        co_return err(
            value_error(fmt::format("Expected string value for parameter '{}', got {}", name, kind_name(*value))));
      }
      // Declared outside the loop, the key survives from one secret to the next, so three supplied
      // secrets make one fetch.
      if (!organization_key) {
        auto fetched = co_await fetch_organization_key(fetch_info);
        if (!fetched.ok()) co_return err(std::move(fetched).error());
        organization_key.emplace(std::move(fetched).value());
      }
      auto encrypted = project::encrypt_parameter_value(organization_key->key_name, organization_key->public_key,
                                                        project.project.id, std::move(*text));
      if (!encrypted.ok()) co_return err(job_error(encrypted.error().display()));
      // The encryption returns the key name first, while SecretParameterValue takes the ciphertext
      // first; keep the swap.
      auto [key_name, ciphertext] = std::move(encrypted).value();
      resolved.push_back(hw::Parameter{name, hw::SecretParameterValue{std::move(ciphertext), std::move(key_name)}});
      continue;
    }

    // Two layers: the Result fails when the default cannot be converted, and the optional inside
    // is empty when there is no default.
    auto fallback = project::parameter_value_from_default(declaration);
    if (!fallback.ok()) co_return err(job_error(fallback.error().display()));
    if (!*fallback) {
      if (declaration.required) co_return err(value_error(fmt::format("missing required parameter: {}", name)));
      // An optional parameter with neither value nor default is left out of the list, so the
      // result can be shorter than the declarations.
      continue;
    }
    resolved.push_back(from_default(name, std::move(**fallback)));
  }
  co_return resolved;
}

}  // namespace korvane::jobs
