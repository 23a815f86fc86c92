#include "platform/answer_pickup.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace platform
{

std::string random_token()
{
    std::array<std::uint8_t, 16> bytes{};
    std::size_t done = 0;
    while (done < bytes.size())
    {
        auto const got = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (got < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            // A guessable address would let another page read the answer: never fall back.
            throw std::runtime_error("getrandom failed");
        }
        done += static_cast<std::size_t>(got);
    }
    static constexpr char Hex[] = "0123456789abcdef";
    std::string token;
    token.reserve(bytes.size() * 2);
    for (auto const b : bytes)
    {
        token.push_back(Hex[b >> 4]);
        token.push_back(Hex[b & 0x0f]);
    }
    return token;
}

AnswerPickup::AnswerPickup(std::chrono::steady_clock::duration keep, Clock now)
    : keep_(keep), now_(std::move(now))
{
}

std::chrono::steady_clock::time_point AnswerPickup::now() const
{
    return now_ ? now_() : std::chrono::steady_clock::now();
}

void AnswerPickup::drop_expired(std::chrono::steady_clock::time_point now)
{
    std::erase_if(kept_, [now](auto const& entry) { return entry.second.until <= now; });
}

std::string AnswerPickup::put(std::string window, std::string json)
{
    auto token = random_token();
    std::string path = std::string(AnswerPathPrefix) + token;
    auto const at = now();
    std::scoped_lock lock(mutex_);
    drop_expired(at);
    kept_.insert_or_assign(std::move(token), Kept{std::move(window), std::move(json), at + keep_});
    return path;
}

std::optional<std::string> AnswerPickup::take(std::string_view window, std::string_view path)
{
    if (!path.starts_with(AnswerPathPrefix))
    {
        return std::nullopt;
    }
    auto const token = path.substr(AnswerPathPrefix.size());
    auto const at = now();
    std::scoped_lock lock(mutex_);
    drop_expired(at);
    auto const found = kept_.find(token);
    if (found == kept_.end() || found->second.window != window)
    {
        return std::nullopt;
    }
    std::string json = std::move(found->second.json);
    kept_.erase(found);
    return json;
}

void AnswerPickup::drop_window(std::string_view window)
{
    std::scoped_lock lock(mutex_);
    std::erase_if(kept_, [window](auto const& entry) { return entry.second.window == window; });
}

std::size_t AnswerPickup::pending() const
{
    std::scoped_lock lock(mutex_);
    return kept_.size();
}

} // namespace platform
