// Who may run strategies: a request carries one of the configured bearer
// tokens (`Authorization: Bearer <token>`, RFC 6750 2.1), or is signed the way
// webhook senders sign (`X-Hub-Signature-256: sha256=<hex HMAC-SHA256 of the
// raw body>`). With neither tokens nor a secret configured everyone may.
// Comparisons take the same time whatever the presented value; the tokens
// themselves are not kept (only their SHA-256 digests), and nothing of a
// secret appears in any message.
//
//   app::Access access(settings.tokens, settings.hmac_secret);
//   if (!access.allows(authorization, signature, body)) answer 401;
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

class Access {
 public:
  // Everyone may.
  Access() = default;
  // Either may be empty; both empty means everyone may.
  Access(std::span<const std::string> tokens, std::optional<std::string_view> hmac_secret);

  Access(const Access&) = default;
  Access(Access&&) = default;
  Access& operator=(const Access&) = default;
  Access& operator=(Access&&) = default;
  // Wipes the secret from memory.
  ~Access();

  // True when no check is configured.
  bool open() const { return digests_.empty() && secret_.empty(); }

  // Whether a request with these header values (absent: nullopt) and this
  // exact body may run a strategy.
  bool allows(std::optional<std::string_view> authorization,
              std::optional<std::string_view> signature, std::string_view raw_body) const;

 private:
  using Digest = std::array<unsigned char, 32>;

  bool token_matches(std::string_view authorization) const;
  bool signature_matches(std::string_view signature, std::string_view raw_body) const;

  std::vector<Digest> digests_;
  std::vector<unsigned char> secret_;
};

}  // namespace app
