/*
 * Checks which requests app::Access admits, given an optional authorization header, an optional
 * signature header and the body. Each configuration (nothing, tokens only, secret only, both) gets
 * a table of cases that check() runs through allows(). The constants at the top are shared: the
 * signatures hold only for kSecret and their own body, so changing one means recomputing the
 * others. The last test repeats a few decisions on a copied and a moved object.
 */
#include "app/access.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"

namespace {

using app::Access;
using Header = std::optional<std::string_view>;

// The second token carries the base64 characters +, / and =, so a parser that stops at one of them
// fails the table.
const std::vector<std::string> kTokens = {"alpha-123", "b64+/token=="};
// GitHub's published example of a webhook signature.
constexpr std::string_view kSecret = "It's a Secret to Everybody";
constexpr std::string_view kBody = "Hello, World!";
constexpr std::string_view kSignature =
    "sha256=757107ea0eb2509fc211221cce984b8a37570b6d7586c22c46f4379c8b043e17";
// Signature of a zero-length body under the same secret: an empty body is still verified, not
// waved through or refused.
constexpr std::string_view kEmptyBodySignature =
    "sha256=66a0c074deaa0f489ead6537e0d32f9a344b90bbeda705b6ed45ecd3b413fb40";

// Holds views, so the strings behind a row must outlive the check() call. A header of nullopt is
// absent, while "" is present but empty.
struct Case {
  const char* what;
  Header authorization;
  Header signature;
  std::string_view body;
  bool allowed;
};

// EXPECT_EQ lets the remaining rows run after a failure. Every failure reports the same source
// line here, so `what` is what identifies the row.
void check(const Access& access, const std::vector<Case>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(access.allows(c.authorization, c.signature, c.body), c.allowed)
        << c.what << ": authorization=" << c.authorization.value_or("(none)")
        << " signature=" << c.signature.value_or("(none)") << " body=" << c.body;
}

// An empty token list with no secret must equal default construction; headers sent anyway are
// ignored, even malformed ones.
TEST(Access, NothingConfiguredLetsEveryoneIn) {
  const Access access;
  EXPECT_TRUE(access.open());
  EXPECT_TRUE(Access({}, std::nullopt).open());
  check(access, {
                    {"no headers", std::nullopt, std::nullopt, "", true},
                    {"any token", "Bearer whatever", std::nullopt, "", true},
                    {"any signature", std::nullopt, "sha256=00", "x", true},
                });
}

// The scheme matches in any case and may be followed by several spaces or a tab, but the token
// must match whole: alpha-12 and alpha-1234 both fail against alpha-123.
TEST(Access, BearerTokens) {
  const Access access(kTokens, std::nullopt);
  EXPECT_FALSE(access.open());
  check(access, {
                    {"missing", std::nullopt, std::nullopt, "", false},
                    {"right", "Bearer alpha-123", std::nullopt, "", true},
                    {"second token", "Bearer b64+/token==", std::nullopt, "", true},
                    {"scheme lower case", "bearer alpha-123", std::nullopt, "", true},
                    {"scheme upper case", "BEARER alpha-123", std::nullopt, "", true},
                    {"several spaces", "Bearer    alpha-123", std::nullopt, "", true},
                    {"tab", "Bearer\talpha-123", std::nullopt, "", true},
                    {"wrong", "Bearer alpha-124", std::nullopt, "", false},
                    {"prefix of a token", "Bearer alpha-12", std::nullopt, "", false},
                    {"token extended", "Bearer alpha-1234", std::nullopt, "", false},
                    {"padding missing", "Bearer b64+/token", std::nullopt, "", false},
                    {"trailing space", "Bearer alpha-123 ", std::nullopt, "", false},
                    {"leading space", " Bearer alpha-123", std::nullopt, "", false},
                    {"two tokens", "Bearer alpha-123 alpha-123", std::nullopt, "", false},
                    {"list", "Bearer alpha-123, Bearer alpha-123", std::nullopt, "", false},
                    {"no space", "Beareralpha-123", std::nullopt, "", false},
                    {"no token", "Bearer", std::nullopt, "", false},
                    {"empty token", "Bearer ", std::nullopt, "", false},
                    {"wrong scheme", "Basic alpha-123", std::nullopt, "", false},
                    {"token as the header", "alpha-123", std::nullopt, "", false},
                    {"empty header", "", std::nullopt, "", false},
                    {"signature without a secret", std::nullopt, kSignature, kBody, false},
                });
}

TEST(Access, WebhookSignature) {
  const Access access({}, kSecret);
  EXPECT_FALSE(access.open());
  std::string upper(kSignature);
  // Starts at 7, the length of "sha256=", so the prefix stays lower case and only the digits
  // change.
  for (std::size_t i = 7; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  std::string flipped(kSignature);
  // The conditional guarantees a different digit whatever the constant ends in; here the final 7
  // becomes 8.
  flipped.back() = flipped.back() == '7' ? '8' : '7';
  const std::string hex(kSignature.substr(7));
  // Rows such as "sha1=" + hex view temporary strings, which live until this whole call ends.
  // Moving the table into a named variable first would leave those views dangling.
  check(access,
        {
            {"missing", std::nullopt, std::nullopt, kBody, false},
            {"right", std::nullopt, kSignature, kBody, true},
            {"right, empty body", std::nullopt, kEmptyBodySignature, "", true},
            {"upper-case hex", std::nullopt, upper, kBody, true},
            {"one digit off", std::nullopt, flipped, kBody, false},
            {"other body", std::nullopt, kSignature, "Hello, World?", false},
            {"body with a newline added", std::nullopt, kSignature, "Hello, World!\n", false},
            {"too short", std::nullopt, kSignature.substr(0, kSignature.size() - 1), kBody, false},
            {"too long", std::nullopt, std::string(kSignature) + "0", kBody, false},
            {"missing prefix", std::nullopt, hex, kBody, false},
            {"other algorithm", std::nullopt, "sha1=" + hex, kBody, false},
            {"not hex", std::nullopt, "sha256=" + std::string(64, 'g'), kBody, false},
            {"empty digest", std::nullopt, "sha256=", kBody, false},
            {"token without tokens", "Bearer alpha-123", std::nullopt, kBody, false},
        });
}

// One valid credential is enough, and a wrong one beside it does not veto it.
TEST(Access, EitherTokenOrSignatureWhenBothConfigured) {
  const Access access(kTokens, kSecret);
  check(access, {
                    {"neither", std::nullopt, std::nullopt, kBody, false},
                    {"token", "Bearer alpha-123", std::nullopt, kBody, true},
                    {"signature", std::nullopt, kSignature, kBody, true},
                    {"wrong token, right signature", "Bearer nope", kSignature, kBody, true},
                    {"right token, wrong signature", "Bearer alpha-123", "sha256=00", kBody, true},
                    {"both wrong", "Bearer nope", "sha256=00", kBody, false},
                });
}

TEST(Access, CopiesAndMovesKeepTheirChecks) {
  Access original(kTokens, kSecret);
  const Access copy = original;
  // Moved from only after the copy was taken; `original` is not used again.
  const Access moved = std::move(original);
  for (const Access* access : {&copy, &moved}) {
    EXPECT_TRUE(access->allows("Bearer alpha-123", std::nullopt, ""));
    EXPECT_TRUE(access->allows(std::nullopt, kSignature, kBody));
    EXPECT_FALSE(access->allows("Bearer nope", std::nullopt, ""));
  }
}

}  // namespace
