#include "base/uuid.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <span>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/ascii.hpp"

namespace uuid
{

namespace
{

constexpr char HexDigits[] = "0123456789abcdef";
constexpr std::size_t GroupLengths[] = {8, 4, 4, 4, 12};
constexpr std::string_view UrnPrefix = "urn:uuid:";

// 32 hex digits, optionally with hyphens exactly at 8, 13, 18 and 23 (then 36 characters).
[[nodiscard]] bool parse_plain(std::string_view text, Uuid& out) noexcept
{
    bool const hyphenated = text.size() == 36;
    if (!hyphenated && text.size() != 32)
    {
        return false;
    }
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();)
    {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23))
        {
            if (text[i] != '-')
            {
                return false;
            }
            ++i;
            continue;
        }
        int const hi = ascii::hex_value(text[i]);
        int const lo = i + 1 < text.size() ? ascii::hex_value(text[i + 1]) : -1;
        if (hi < 0 || lo < 0)
        {
            return false;
        }
        out.bytes[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return byte == 16;
}

// Why `text` is no UUID, looked at in the order the message promises.
[[nodiscard]] std::string failure_reason(std::string_view text)
{
    std::string_view inner = text;
    std::size_t offset = 0;
    bool bare = true;
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
    {
        inner = text.substr(1, text.size() - 2);
        offset = 1;
        bare = false;
    }
    else if (text.substr(0, UrnPrefix.size()) == UrnPrefix)
    {
        inner = text.substr(UrnPrefix.size());
        offset = UrnPrefix.size();
        bare = false;
    }
    std::size_t hyphens = 0;
    for (std::size_t i = 0; i < inner.size(); ++i)
    {
        char const c = inner[i];
        if (c == '-')
        {
            ++hyphens;
            continue;
        }
        if (ascii::hex_value(c) >= 0)
        {
            continue;
        }
        // Name the whole character, also when it takes several UTF-8 bytes.
        std::size_t length = 1;
        auto const lead = static_cast<unsigned char>(c);
        if (lead >= 0xF0)
        {
            length = 4;
        }
        else if (lead >= 0xE0)
        {
            length = 3;
        }
        else if (lead >= 0xC0)
        {
            length = 2;
        }
        return "invalid character: found `" + std::string(inner.substr(i, length)) + "` at " +
               std::to_string(offset + i + 1);
    }
    if (hyphens == 0 && bare)
    {
        return "invalid length: found " + std::to_string(text.size());
    }
    if (hyphens != 4)
    {
        return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
    }
    std::size_t group = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= inner.size(); ++i)
    {
        if (i == inner.size() || inner[i] == '-')
        {
            std::size_t const length = i - start;
            if (length != GroupLengths[group])
            {
                return "invalid group length in group " + std::to_string(group) + ": expected " +
                       std::to_string(GroupLengths[group]) + ", found " + std::to_string(length);
            }
            ++group;
            start = i + 1;
        }
    }
    // Every rule holds yet the text was refused: cannot happen for the forms above.
    return "invalid length: found " + std::to_string(text.size());
}

void set_version(Uuid& id, std::uint8_t version) noexcept
{
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | (version << 4));
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
}

} // namespace

bool Uuid::is_nil() const noexcept
{
    for (auto const b : bytes)
    {
        if (b != 0)
        {
            return false;
        }
    }
    return true;
}

Uuid url_namespace() noexcept
{
    return Uuid{{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
}

namespace
{

// Random bytes drawn for many ids at a time: one call into the generator costs about as much as a few
// kilobytes from it, and a large move to the trash makes a new id for each of a thousand entries. Each
// thread draws its own; a forked child starts drawing afresh, so it never repeats its parent's ids.
struct DrawnBytes
{
    static constexpr std::size_t Size = 4096;
    std::array<unsigned char, Size> bytes{};
    std::size_t used = Size;
};

thread_local DrawnBytes drawn;

void forget_drawn_bytes() noexcept
{
    drawn.used = DrawnBytes::Size;
}

[[nodiscard]] bool take_random(std::span<std::uint8_t> out)
{
    static bool const forgotten_in_children = ::pthread_atfork(nullptr, nullptr, &forget_drawn_bytes) == 0;
    if (!forgotten_in_children)
    {
        return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
    }
    if (DrawnBytes::Size - drawn.used < out.size())
    {
        if (RAND_bytes(drawn.bytes.data(), static_cast<int>(DrawnBytes::Size)) != 1)
        {
            return false;
        }
        drawn.used = 0;
    }
    std::copy_n(drawn.bytes.begin() + static_cast<std::ptrdiff_t>(drawn.used), out.size(), out.begin());
    drawn.used += out.size();
    return true;
}

} // namespace

Uuid new_v4()
{
    Uuid id;
    if (!take_random(id.bytes))
    {
        // OpenSSL's generator only fails when it cannot be seeded; the kernel's source still serves.
        std::random_device device;
        for (auto& b : id.bytes)
        {
            b = static_cast<std::uint8_t>(device());
        }
    }
    set_version(id, 4);
    return id;
}

Uuid v5(Uuid const& name_space, std::string_view name)
{
    // Looking SHA-1 up and making a context on every call cost more than hashing a short name, and
    // large libraries derive one id per task: one lookup per process, one context per thread.
    static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> const context(EVP_MD_CTX_new(),
                                                                                       &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    EVP_MD const* const md = sha1 != nullptr ? sha1 : EVP_sha1();
    if (context == nullptr || EVP_DigestInit_ex2(context.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), name_space.bytes.data(), name_space.bytes.size()) != 1 ||
        EVP_DigestUpdate(context.get(), name.data(), name.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
    {
        std::string input(reinterpret_cast<char const*>(name_space.bytes.data()), name_space.bytes.size());
        input += name;
        EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
    }
    Uuid id;
    for (std::size_t i = 0; i < id.bytes.size(); ++i)
    {
        id.bytes[i] = digest[i];
    }
    set_version(id, 5);
    return id;
}

Uuid v5_url(std::string_view name)
{
    return v5(url_namespace(), name);
}

std::string to_string(Uuid const& id)
{
    // Written in place: cache and frame names are made from it on every lookup.
    std::string out(36, '-');
    std::size_t at = 0;
    for (std::size_t i = 0; i < id.bytes.size(); ++i)
    {
        if (i == 4 || i == 6 || i == 8 || i == 10)
        {
            ++at;
        }
        out[at++] = HexDigits[id.bytes[i] >> 4];
        out[at++] = HexDigits[id.bytes[i] & 0x0F];
    }
    return out;
}

Result<Uuid> parse_reason(std::string_view text)
{
    Uuid id;
    std::string_view inner = text;
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    {
        inner = text.substr(1, 36);
    }
    else if (text.size() == 45 && text.substr(0, UrnPrefix.size()) == UrnPrefix)
    {
        inner = text.substr(UrnPrefix.size());
    }
    bool const wrapped = inner.size() != text.size();
    if ((!wrapped || inner.size() == 36) && parse_plain(inner, id))
    {
        return id;
    }
    return make_error(ErrorKind::Invalid, failure_reason(text));
}

Result<Uuid> parse(std::string_view text)
{
    auto parsed = parse_reason(text);
    if (!parsed)
    {
        return make_error(ErrorKind::Invalid, "UUID parsing failed: " + parsed.error().message);
    }
    return parsed;
}

} // namespace uuid
