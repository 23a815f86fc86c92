/*
 * Hides an OpenSSL digest context behind an opaque type: the constructor opens it, update adds
 * bytes in as many pieces as the caller likes, and hex_digest closes it and spells out the result.
 */
#include "state/record_digest.hpp"

#include <cstdlib>

#include <openssl/evp.h>

namespace state
{

// Defined here so that the header needs no OpenSSL include.
struct Sha256::Context
{
    EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : context_(std::make_unique<Context>())
{
    context_->md = EVP_MD_CTX_new();
    if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1)
    {
        std::abort();
    }
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(context_->md);
}

void Sha256::update(std::string_view bytes)
{
    if (!bytes.empty())
    {
        EVP_DigestUpdate(context_->md, bytes.data(), bytes.size());
    }
}

std::string Sha256::hex_digest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->md, digest, &length);
    static constexpr char Hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i)
    {
        // The high half comes first: byte 0x3A becomes "3a".
        out += Hex[digest[i] >> 4];
        out += Hex[digest[i] & 0x0F];
    }
    return out;
}

} // namespace state
