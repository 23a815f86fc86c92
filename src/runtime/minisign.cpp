/*
 * Checks minisign signatures with libsodium. Key and signature texts may be the file's text or
 * base64 of it; file_text brings both to plain text, lines_of splits it, and the fields are then
 * taken by line position. verify needs a key from parse_public_key and goes from format to key id,
 * then to the signature over the data, and last to the second signature, which covers the first
 * one and the trusted comment. It succeeds only when every step passes.
 */
#include "runtime/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <sodium.h>

#include "base/base64.hpp"
#include "state/text.hpp"

namespace minisign
{

namespace
{

constexpr std::string_view UntrustedPrefix = "untrusted comment:";
constexpr std::string_view TrustedPrefix = "trusted comment: ";

// The lines are views into text, so the string behind it must outlive them. Empty lines inside the
// text are kept, because callers pick lines by position; a final line feed adds no extra line.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty())
    {
        std::size_t const end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
        {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos)
        {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The file text itself, or the file the base64 text holds.
Result<std::string> file_text(std::string_view text)
{
    std::string_view const trimmed = state::trim(text);
    if (trimmed.starts_with(UntrustedPrefix))
    {
        return std::string(trimmed);
    }
    auto decoded = base64::decode(trimmed);
    // Base64 that decodes to something else fails too. parse_public_key depends on this to tell a
    // bare key line from a whole file.
    if (!decoded || !std::string_view(*decoded).starts_with(UntrustedPrefix))
    {
        return make_error(ErrorKind::Invalid, "签名数据格式无效");
    }
    return decoded;
}

bool ensure_sodium()
{
    // A local static is initialised once, even with concurrent callers, and a failure stays for
    // the life of the process. sodium_init returns 1 when the library was already initialised,
    // hence the test for 0 or more.
    static bool const ready = sodium_init() >= 0;
    return ready;
}

} // namespace

Result<PublicKey> parse_public_key(std::string_view text)
{
    std::string const trimmed(state::trim(text));
    std::string key_line = trimmed;
    // An error here is not reported: it means the text is no key file, and the trimmed text itself
    // is tried as the key line. A file with fewer than two lines leaves the key line empty, which
    // the size test below rejects.
    if (auto file = file_text(trimmed))
    {
        auto const lines = lines_of(*file);
        key_line = lines.size() >= 2 ? std::string(state::trim(lines[1])) : std::string();
    }
    auto bytes = base64::decode(key_line);
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, which gives
    // the offsets 2 and 10 below.
    if (!bytes || bytes->size() != 42 || bytes->compare(0, 2, "Ed") != 0)
    {
        return make_error(ErrorKind::Invalid, "更新公钥格式无效");
    }
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
    std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
    return key;
}

Result<void> verify(PublicKey const& key, std::string_view signature, std::string_view data)
{
    if (!ensure_sodium())
    {
        return make_error(ErrorKind::Io, "签名库初始化失败");
    }
    auto file = file_text(signature);
    if (!file)
    {
        return file.error();
    }
    auto const lines = lines_of(*file);
    // By position the lines are the untrusted comment, the signature, the trusted comment and the
    // global signature. The untrusted comment is covered by neither signature.
    if (lines.size() < 4 || !lines[2].starts_with(TrustedPrefix))
    {
        return make_error(ErrorKind::Invalid, "签名数据格式无效");
    }
    auto sig = base64::decode(state::trim(lines[1]));
    auto global = base64::decode(state::trim(lines[3]));
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. These sizes
    // must hold before the fixed offsets below are read.
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    {
        return make_error(ErrorKind::Invalid, "签名数据格式无效");
    }
    std::string_view const algorithm = std::string_view(*sig).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED")
    {
        return make_error(ErrorKind::Invalid, "不支持的签名算法");
    }
    // The key id only tells which key was used and proves nothing by itself; testing it first
    // gives a wrong key its own message.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), key.key_id.size()) != 0)
    {
        return make_error(ErrorKind::Invalid, "签名密钥与可信公钥不匹配");
    }
    auto const* signature_bytes = reinterpret_cast<unsigned char const*>(sig->data() + 10);
    int verified = -1;
    if (algorithm == "ED")
    {
        // "ED" signs the unkeyed 64-byte BLAKE2b hash of the data, "Ed" the data itself. The
        // digest length is part of the hash's parameters, so a shorter one would not match what
        // was signed.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), reinterpret_cast<unsigned char const*>(data.data()),
                           data.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(signature_bytes, digest.data(), digest.size(), key.key.data());
    }
    else
    {
        verified = crypto_sign_verify_detached(signature_bytes, reinterpret_cast<unsigned char const*>(data.data()),
                                               data.size(), key.key.data());
    }
    if (verified != 0)
    {
        return make_error(ErrorKind::Invalid, "签名与安装包内容不匹配");
    }
    // The trusted comment is signed together with the signature, so it cannot be swapped.
    std::string global_message(sig->data() + 10, crypto_sign_BYTES);
    // The signed message is the 64 signature bytes, without algorithm and key id, followed by the
    // comment without its prefix. The comment line is not trimmed, unlike the base64 lines,
    // because a lost trailing space would make the check fail.
    global_message += lines[2].substr(TrustedPrefix.size());
    if (crypto_sign_verify_detached(reinterpret_cast<unsigned char const*>(global->data()),
                                    reinterpret_cast<unsigned char const*>(global_message.data()),
                                    global_message.size(), key.key.data()) != 0)
    {
        return make_error(ErrorKind::Invalid, "签名的可信注释校验失败");
    }
    return {};
}

} // namespace minisign
