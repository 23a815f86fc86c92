#include "state/error_text.hpp"

#include <cerrno>

#include "downloader/wechat.hpp"
#include "state/text.hpp"

namespace state
{

namespace
{

[[nodiscard]] std::size_t decode_length(std::string_view text, std::size_t pos, char32_t& code_point) noexcept
{
    auto const lead = static_cast<unsigned char>(text[pos]);
    auto const byte = [&](std::size_t i) -> unsigned
    { return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) & 0x3F : 0U; };
    if (lead < 0x80)
    {
        code_point = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF && pos + 1 < text.size())
    {
        code_point = ((lead & 0x1F) << 6) | byte(1);
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF && pos + 2 < text.size())
    {
        code_point = ((lead & 0x0F) << 12) | (byte(1) << 6) | byte(2);
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4 && pos + 3 < text.size())
    {
        code_point = ((lead & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
        return 4;
    }
    code_point = 0xFFFD;
    return 1;
}

} // namespace

std::string sanitize_error_text(std::string_view text)
{
    return downloader::wechat::sanitize_sensitive_text(text);
}

bool is_html_page(std::string_view sanitized) noexcept
{
    auto const contains = [&](std::string_view needle)
    {
        if (needle.size() > sanitized.size())
        {
            return false;
        }
        for (std::size_t i = 0; i + needle.size() <= sanitized.size(); ++i)
        {
            std::size_t j = 0;
            for (; j < needle.size(); ++j)
            {
                char c = sanitized[i + j];
                if (c >= 'A' && c <= 'Z')
                {
                    c = static_cast<char>(c - 'A' + 'a');
                }
                if (c != needle[j])
                {
                    break;
                }
            }
            if (j == needle.size())
            {
                return true;
            }
        }
        return false;
    };
    return contains("<!doctype") || contains("<html") || (contains("<body") && contains("</"));
}

std::string concise_runtime_error(std::string_view text)
{
    std::string const sanitized = sanitize_error_text(text);
    if (is_html_page(sanitized))
    {
        return std::string(HtmlErrorPageText);
    }
    std::string joined;
    joined.reserve(sanitized.size());
    bool pending_space = false;
    for (std::size_t pos = 0; pos < sanitized.size();)
    {
        char32_t code_point = 0;
        std::size_t const length = decode_length(sanitized, pos, code_point);
        if (is_white_space(code_point))
        {
            pending_space = !joined.empty();
        }
        else
        {
            if (pending_space)
            {
                joined += ' ';
                pending_space = false;
            }
            joined.append(sanitized, pos, length);
        }
        pos += length;
    }
    if (joined.empty())
    {
        return std::string(EmptyErrorText);
    }
    return bounded_runtime_text(joined, ConciseErrorLimit);
}

std::string display_error(std::error_code const& error)
{
    if (error.category() == std::system_category() || error.category() == std::generic_category())
    {
        if (error.value() == ENOSPC || error.value() == EDQUOT)
        {
            return std::string(DiskFullText);
        }
        return concise_runtime_error(error.message() + " (os error " + std::to_string(error.value()) + ")");
    }
    return concise_runtime_error(error.message());
}

std::string display_error(std::string_view message)
{
    return concise_runtime_error(message);
}

std::string display_error(Error const& error)
{
    return concise_runtime_error(error.message);
}

} // namespace state
