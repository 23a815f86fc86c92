#pragma once

// Checking minisign signatures (Ed25519 through libsodium): the public key as its two-line file or
// the base64 of that file, the signature as its four-line file or the base64 of that file, both the
// legacy form (signature over the data) and the pre-hashed one (signature over BLAKE2b-512 of the data),
// and the global signature over the signature and its trusted comment.
//
// Threading: pure functions; any thread. Errors: a short Chinese sentence naming what did not match;
// callers put it into their own refusal.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace minisign
{

struct PublicKey
{
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The key of a public key file ("untrusted comment: …" line, then the key line), of the base64 of such
// a file, or of the key line alone.
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view text);

// Whether `signature` (a signature file or the base64 of one) signs `data` with `key`; the trusted
// comment counts too.
[[nodiscard]] Result<void> verify(PublicKey const& key, std::string_view signature, std::string_view data);

} // namespace minisign
