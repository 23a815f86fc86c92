#include "platform/answer_pickup.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "json/record_fingerprint.hpp"
#include "parallel_runs.hpp"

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
    : keep_(keep), now_(std::move(now)), seed_(json::random_seed())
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

std::uint64_t block_print(std::string_view text, std::size_t at, std::uint64_t seed)
{
    json::Fingerprint print(seed);
    print.bytes(text.substr(at, AnswerPrintBlock));
    return print.value();
}

} // namespace

AnswerPickup::Last AnswerPickup::prints_of(std::string id, std::string_view text) const
{
    Last last{std::move(id), text.size(), {}, {}};
    std::size_t const blocks = text.size() / AnswerPrintBlock;
    last.front.resize(blocks);
    last.back.resize(blocks);
    // Tens of megabytes a large answer: printed on a few threads, each its own run of blocks.
    parallel_runs::for_each_run(blocks,
                                4096,
                                "answer-prints",
                                [&](std::size_t begin, std::size_t end, unsigned)
                                {
                                    for (std::size_t k = begin; k < end; ++k)
                                    {
                                        last.front[k] = block_print(text, k * AnswerPrintBlock, seed_);
                                        last.back[k] =
                                            block_print(text, text.size() - (k + 1) * AnswerPrintBlock, seed_);
                                    }
                                });
    return last;
}

KeptAnswer AnswerPickup::put(std::string window, std::string json, std::optional<std::string_view> held)
{
    auto token = random_token();
    KeptAnswer answer;
    answer.path = std::string(AnswerPathPrefix) + token;
    auto text = std::make_shared<std::string const>(std::move(json));
    ServedAnswer bytes{text, 0, text->size()};
    std::optional<Last> last;
    if (held)
    {
        answer.id = token;
        // Printed without the lock: only this call sees the new text yet.
        last = prints_of(token, *text);
        std::scoped_lock lock(mutex_);
        auto const base = last_.find(window);
        if (base != last_.end() && !held->empty() && base->second.id == *held)
        {
            // The common front and back in whole blocks; the back never reaches into the front.
            auto const& before = base->second;
            std::size_t const shorter = std::min(before.size, text->size());
            std::size_t head = 0;
            for (std::size_t k = 0; k < std::min(before.front.size(), last->front.size()) &&
                                    before.front[k] == last->front[k];
                 ++k)
            {
                head += AnswerPrintBlock;
            }
            std::size_t tail = 0;
            for (std::size_t k = 0; k < std::min(before.back.size(), last->back.size()) &&
                                    head + tail + AnswerPrintBlock <= shorter && before.back[k] == last->back[k];
                 ++k)
            {
                tail += AnswerPrintBlock;
            }
            answer.splice = KeptAnswer::Splice{std::string(*held), head, tail};
            bytes.begin = head;
            bytes.end = text->size() - tail;
        }
    }
    auto const at = now();
    std::scoped_lock lock(mutex_);
    drop_expired(at);
    if (last)
    {
        last_.insert_or_assign(window, std::move(*last));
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
