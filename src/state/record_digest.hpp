#pragma once

// SHA-256 of a value's compact JSON text, fed to the hash as it is written, so that the change
// signature of a long record list never needs the whole text in memory: the writer's buffer is handed
// to the hash and emptied after each list element (the JSON writer only ever appends to its buffer).
//
// Threading: a Sha256 belongs to one thread; the functions are re-entrant.
// Errors: none (OpenSSL's SHA-256 cannot fail on memory input; a failing context aborts the program as a
// fault of the build, not of the input).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace state
{

class Sha256
{
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256 const&) = delete;
    Sha256& operator=(Sha256 const&) = delete;

    void update(std::string_view bytes);
    // 64 lower-case hexadecimal digits; the hash takes no more input afterwards.
    [[nodiscard]] std::string hex_digest();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Writes `value` as compact JSON into `hash`. For a list, each element is flushed on its own.
template <typename T>
void feed_compact_json(Sha256& hash, T const& value)
{
    std::string buffer;
    json::Writer writer(buffer, json::Style::Compact);
    json::Codec<T>::write(writer, value);
    hash.update(buffer);
}

template <typename T>
void feed_compact_json(Sha256& hash, std::vector<T> const& values)
{
    constexpr std::size_t FlushAt = 64 * 1024;
    std::string buffer;
    json::Writer writer(buffer, json::Style::Compact);
    writer.begin_array();
    for (auto const& value : values)
    {
        json::Codec<T>::write(writer, value);
        if (buffer.size() >= FlushAt)
        {
            hash.update(buffer);
            buffer.clear();
        }
    }
    writer.end_array();
    hash.update(buffer);
}

// The digest of the compact JSON text of `value` (a record or a list of records).
template <typename T>
[[nodiscard]] std::string compact_json_sha256(T const& value)
{
    Sha256 hash;
    feed_compact_json(hash, value);
    return hash.hex_digest();
}

} // namespace state
