/*
 * Decides whether a request may run, from its Authorization value, its signature value and its raw
 * body. The constructor turns each configured token into a digest and copies the secret's bytes,
 * and the checks only read these two members. With both empty allows() accepts at once; otherwise
 * it tries the token, then the signature, and one match is enough. A malformed value counts as no
 * match, while a failure inside OpenSSL throws.
 */
#include "app/access.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "app/detail/bearer_token.hpp"
#include "base/ascii.hpp"
#include "base/errors.hpp"

namespace app {

namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view text) {
  Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size())
    throw errors::RuntimeError("SHA-256 failed");
  return digest;
}

// Exactly 64 hex digits, either case, as 32 bytes.
std::optional<Digest> parse_hex_digest(std::string_view hex) {
  Digest digest{};
  if (hex.size() != 2 * digest.size()) return std::nullopt;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = base::hex_value(hex[2 * i]);
    const int low = base::hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high half of the byte: "4f" gives 4 * 16 + 15 = 79.
    digest[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return digest;
}

}  // namespace

Access::Access(std::span<const std::string> tokens, std::optional<std::string_view> hmac_secret) {
  digests_.reserve(tokens.size());
  for (const auto& token : tokens) digests_.push_back(sha256(token));
  if (hmac_secret) secret_.assign(hmac_secret->begin(), hmac_secret->end());
}

Access::~Access() {
  // A plain memset just before the memory is freed may be optimised away; OPENSSL_cleanse is not.
  if (!secret_.empty()) OPENSSL_cleanse(secret_.data(), secret_.size());
}

bool Access::allows(std::optional<std::string_view> authorization,
                    std::optional<std::string_view> signature, std::string_view raw_body) const {
  if (open()) return true;
  if (authorization && token_matches(*authorization)) return true;
  return signature && signature_matches(*signature, raw_body);
}

// RFC 9110 11.4 and RFC 6750 2.1: `Bearer` in any case, one or more spaces,
// then the token and nothing else. Presented and stored tokens are compared as
// SHA-256 digests, so neither their content nor their length shows in the time taken.
bool Access::token_matches(std::string_view authorization) const {
  if (digests_.empty()) return false;
  constexpr std::string_view kScheme = "bearer";
  // substr stops at the end of the text, so a value shorter than the scheme compares unequal here,
  // and past this line the second substr cannot throw.
  if (!base::iequals(authorization.substr(0, kScheme.size()), kScheme)) return false;
  std::string_view rest = authorization.substr(kScheme.size());
  const auto token_start = rest.find_first_not_of(base::kSpaceAndTab);
  // Position 0 means no space after the scheme, as in "Bearerabc"; npos means that nothing but
  // blanks, or nothing at all, follows it.
  if (token_start == 0 || token_start == std::string_view::npos) return false;
  const std::string_view token = rest.substr(token_start);
  if (!detail::is_bearer_token(token)) return false;
  const Digest presented = sha256(token);
  int matches = 0;
  // There is no early exit on a match, so the time taken does not tell which stored token matched.
  for (const auto& stored : digests_)
    matches |= CRYPTO_memcmp(presented.data(), stored.data(), stored.size()) == 0;
  return matches != 0;
}

// The GitHub webhook form: "sha256=" and the hex HMAC-SHA256 of the body.
bool Access::signature_matches(std::string_view signature, std::string_view raw_body) const {
  if (secret_.empty()) return false;
  constexpr std::string_view kPrefix = "sha256=";
  if (!base::iequals(signature.substr(0, kPrefix.size()), kPrefix)) return false;
  const auto presented = parse_hex_digest(signature.substr(kPrefix.size()));
  if (!presented) return false;
  Digest expected{};
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
            reinterpret_cast<const unsigned char*>(raw_body.data()), raw_body.size(),
            expected.data(), &size) ||
      size != expected.size())
    throw errors::RuntimeError("HMAC-SHA256 failed");
  return CRYPTO_memcmp(presented->data(), expected.data(), expected.size()) == 0;
}

}  // namespace app
