#pragma once

// The platform login checks the runtime monitor's start-up health reads: whether a Bilibili login is
// found in the local browsers' cookie stores. Only the login marks are looked for; no cookie value is
// read out, sent or stored.
//
// Threading: any thread; reads the file system, takes no lock. Errors: none (nothing found is a status).

#include <filesystem>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace commands
{

struct PlatformLoginStatusSnapshot
{
    std::string status_text;
    bool likely_valid = false;
    bool public_page_accessible = false;
    std::string browser_label;
};

// The first of Edge, Chrome, Brave and Firefox whose cookie store under `home` shows a Bilibili login.
[[nodiscard]] PlatformLoginStatusSnapshot check_bilibili_login_status(std::optional<std::filesystem::path> const& home);

} // namespace commands

template <>
struct json::RecordTraits<commands::PlatformLoginStatusSnapshot>
{
    using R = commands::PlatformLoginStatusSnapshot;
    static constexpr std::string_view name = "PlatformLoginStatusSnapshot";
    static constexpr auto fields = std::make_tuple(json::field("statusText", &R::status_text),
                                                   json::field("likelyValid", &R::likely_valid),
                                                   json::field("publicPageAccessible", &R::public_page_accessible),
                                                   json::field("browserLabel", &R::browser_label));
};
