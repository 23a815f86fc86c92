#pragma once

// Shared between the scrubs (export_scrub.cpp) and the library text (export.cpp) only: the key words of
// the scrubs, the sorted writer's scrub filter, and the preparation the library text repeats per record.

#ifndef MOVUNA_EXPORT_INTERNAL
#error "export_p.hpp belongs to the export module"
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/sorted_record.hpp"
#include "repository/compatibility.hpp"
#include "repository/export.hpp"
#include "state/library_database.hpp"

namespace repository::export_
{

constexpr std::array<std::string_view, 12> SecretWords = {"token",
                                                          "apikey",
                                                          "apisecret",
                                                          "password",
                                                          "authorization",
                                                          "accesskey",
                                                          "secretkey",
                                                          "cookie",
                                                          "credential",
                                                          "privatekey",
                                                          "sessionkey",
                                                          "signature"};
constexpr std::array<std::string_view, 9> SecretScrubTextKeys = {
    "url", "link", "detail", "message", "copytext", "actualurl", "requesturl", "downloadurl", "errormessage"};
constexpr std::array<std::string_view, 4> LogKeys = {
    "logs", "runtimelogs", "diagnosticlogs", "combinedlogtexts"};
constexpr std::array<std::string_view, 4> ExportScrubTextKeys = {
    "detail", "message", "copytext", "errormessage"};

template <std::size_t N>
[[nodiscard]] bool one_of(std::array<std::string_view, N> const& list, std::string_view value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

[[nodiscard]] inline bool is_secret_key(std::string_view form)
{
    return std::any_of(SecretWords.begin(),
                       SecretWords.end(),
                       [&](std::string_view word) { return form.find(word) != std::string_view::npos; });
}

// scrub_export_sensitive_json_value as a member filter of the sorted writer, both walks in one rule:
// - a secret-like key empties its value (the second walk finds nothing left to change);
// - a link or message key sanitises a string value once, and a second time when the second walk
//   sanitises it too ("detail", "message", "copyText", "errorMessage"); other kinds are walked;
// - otherwise a log key empties its value (no log key is a link or message key);
// - anything else is walked.
struct ExportScrubFilter
{
    static constexpr std::uint8_t SanitizeOnce = 1;
    static constexpr std::uint8_t SanitizeTwice = 2;

    // Keys repeat by the thousand in a library (every trash entry holds its whole record as a tree), and
    // a rule follows from its key alone: each thread keeps the rules it has worked out.
    static json::MemberRule rule(std::string_view key);

    static json::MemberRule rule_of(std::string_view key)
    {
        std::string const form = compatibility::compare_form(key);
        if (is_secret_key(form))
        {
            return {json::MemberRule::Kind::Empty};
        }
        if (one_of(SecretScrubTextKeys, form))
        {
            return {json::MemberRule::Kind::Text,
                    one_of(ExportScrubTextKeys, form) ? SanitizeTwice : SanitizeOnce};
        }
        if (one_of(LogKeys, form))
        {
            return {json::MemberRule::Kind::Empty};
        }
        return {};
    }

    static std::string text(std::uint8_t rule, std::string_view value)
    {
        std::string out = sanitize_export_text(value);
        if (rule == SanitizeTwice)
        {
            out = sanitize_export_text(out);
        }
        return out;
    }
};

// Every stored path field of one record made package-local, as prepare_library_package_paths does.
void prepare_record_paths(state::VideoItem& video, std::filesystem::path const& root);
void prepare_record_paths(state::DownloadTaskSnapshot& task, std::filesystem::path const& root);

// True when preparing a record for a package (its paths made package-local, its document bodies
// dropped) leaves these keys it does not know as they are: none is a stored path's or a body's key.
[[nodiscard]] bool package_preparation_keeps(json::Object const& extra_fields);

// The document-body keys of one record's two maps removed (is_known_document_content_field).
void strip_document_bodies(state::TextMap& custom_field_values, json::Object& extra_fields);

} // namespace repository::export_
