#include "platform/answer_pickup.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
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

namespace
{

// The lengths of the common front and back of two texts; the back never reaches into the front. Whole
// blocks are compared with memcmp first, as answers run to tens of megabytes.
std::pair<std::size_t, std::size_t> common_ends(std::string_view a, std::string_view b)
{
    constexpr std::size_t Block = 4096;
    std::size_t const shorter = std::min(a.size(), b.size());
    std::size_t head = 0;
    while (head + Block <= shorter && std::memcmp(a.data() + head, b.data() + head, Block) == 0)
    {
        head += Block;
    }
    while (head < shorter && a[head] == b[head])
    {
        ++head;
    }
    std::size_t const room = shorter - head;
    std::size_t tail = 0;
    while (tail + Block <= room &&
           std::memcmp(a.data() + a.size() - tail - Block, b.data() + b.size() - tail - Block, Block) == 0)
    {
        tail += Block;
    }
    while (tail < room && a[a.size() - tail - 1] == b[b.size() - tail - 1])
    {
        ++tail;
    }
    return {head, tail};
}

} // namespace

KeptAnswer AnswerPickup::put(std::string window, std::string json, std::optional<std::string_view> held)
{
    auto token = random_token();
    KeptAnswer answer;
    answer.path = std::string(AnswerPathPrefix) + token;
    auto text = std::make_shared<std::string const>(std::move(json));
    ServedAnswer bytes{text, 0, text->size()};
    if (held)
    {
        answer.id = token;
        std::shared_ptr<std::string const> base;
        {
            std::scoped_lock lock(mutex_);
            auto const last = last_.find(window);
            if (last != last_.end() && !held->empty() && last->second.id == *held)
            {
                base = last->second.text;
            }
        }
        // Compared without the lock: the texts never change once kept.
        if (base)
        {
            auto const [head, tail] = common_ends(*base, *text);
            answer.splice = KeptAnswer::Splice{std::string(*held), head, tail};
            bytes.begin = head;
            bytes.end = text->size() - tail;
        }
    }
    auto const at = now();
    std::scoped_lock lock(mutex_);
    drop_expired(at);
    if (held)
    {
        last_.insert_or_assign(window, Last{token, text});
    }
    kept_.insert_or_assign(std::move(token), Kept{std::move(window), std::move(bytes), at + keep_});
    return answer;
}

std::optional<ServedAnswer> AnswerPickup::take(std::string_view window, std::string_view path)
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
    ServedAnswer bytes = std::move(found->second.bytes);
    kept_.erase(found);
    return bytes;
}

void AnswerPickup::drop_window(std::string_view window)
{
    std::scoped_lock lock(mutex_);
    std::erase_if(kept_, [window](auto const& entry) { return entry.second.window == window; });
    if (auto const last = last_.find(window); last != last_.end())
    {
        last_.erase(last);
    }
}

std::size_t AnswerPickup::pending() const
{
    std::scoped_lock lock(mutex_);
    return kept_.size();
}

std::optional<std::string_view> held_answer_named(std::string_view message)
{
    constexpr std::string_view Opening = "{\"base\":\"";
    if (!message.starts_with(Opening))
    {
        return std::nullopt;
    }
    auto const name = message.substr(Opening.size());
    auto const end = name.find('"');
    // A name is a token: at most 32 lower-case hex digits, nothing to unescape.
    if (end == std::string_view::npos || end > 32 ||
        name.substr(0, end).find_first_not_of("0123456789abcdef") != std::string_view::npos)
    {
        return std::nullopt;
    }
    return name.substr(0, end);
}

} // namespace platform
