#pragma once

// The one short line a user sees for an error: display_error() formats an error with its own message
// and hands it to concise_runtime_error(), which masks links and secrets, replaces an HTML error page by
// a fixed sentence, collapses white space and bounds the length to 320 characters.
//
// Threading: pure functions; re-entrant. Errors: none; an empty message still gives a sentence.

#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace state
{

inline constexpr std::size_t ConciseErrorLimit = 320;
inline constexpr std::string_view HtmlErrorPageText = "操作失败：服务返回了网页错误，请稍后重试。";
inline constexpr std::string_view EmptyErrorText = "操作失败，请稍后重试。";
// A full disk (or a spent disk quota), whatever was being written: the one thing the user can act on.
inline constexpr std::string_view DiskFullText = "磁盘空间已满，文件未能保存，请清理磁盘空间后重试。";

// The message of a clock that went backwards between two readings.
inline constexpr std::string_view ClockWentBackwardsText = "second time provided was later than self";

// Links shortened and secrets masked. Every text bound for a log line or an error sentence passes here.
[[nodiscard]] std::string sanitize_error_text(std::string_view text);

// Whether an already sanitised text is an HTML page: its ASCII-lower-case form holds "<!doctype" or
// "<html", or both "<body" and "</".
[[nodiscard]] bool is_html_page(std::string_view sanitized) noexcept;

// Sanitised; an HTML page becomes HtmlErrorPageText; white-space runs become one space and the ends are
// trimmed; empty becomes EmptyErrorText; at most 320 characters (bounded_runtime_text).
[[nodiscard]] std::string concise_runtime_error(std::string_view text);

// display_error for each kind of error the program reports; each formats the error's own message and
// returns concise_runtime_error() of it.
// An operating-system error: "{description} (os error {n})", except DiskFullText for no space left and
// an exceeded quota; other categories: their message.
[[nodiscard]] std::string display_error(std::error_code const& error);
// A plain message (also a library's own message: URL, HTTP, JSON, image, clipboard errors).
[[nodiscard]] std::string display_error(std::string_view message);
[[nodiscard]] std::string display_error(Error const& error);

} // namespace state
