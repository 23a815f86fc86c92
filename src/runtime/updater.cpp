#include "runtime/updater.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "app_context/build_constants.hpp"
#include "repository/database.hpp"
#include "state/text.hpp"

namespace updater
{

namespace
{

using app_context::package_information::SemanticVersion;

std::vector<std::string_view> identifiers(std::string_view label)
{
    std::vector<std::string_view> out;
    if (label.empty())
    {
        return out;
    }
    std::size_t start = 0;
    while (true)
    {
        std::size_t const dot = label.find('.', start);
        out.push_back(
            label.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
        {
            return out;
        }
        start = dot + 1;
    }
}

bool is_numeric(std::string_view identifier)
{
    return !identifier.empty() &&
           std::all_of(identifier.begin(), identifier.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// By value, without a width limit: leading zeros dropped, then length, then digits.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b)
{
    auto const significant = [](std::string_view digits)
    {
        std::size_t const first = digits.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : digits.substr(first);
    };
    std::string_view const x = significant(a);
    std::string_view const y = significant(b);
    if (x.size() != y.size())
    {
        return x.size() <=> y.size();
    }
    return x.compare(y) <=> 0;
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b)
{
    return a.compare(b) <=> 0;
}

// Pre-release identifiers as SemVer orders them.
std::strong_ordering compare_pre_release(std::string_view a, std::string_view b)
{
    // A release ranks above its pre-releases.
    if (a.empty() || b.empty())
    {
        return a.empty() <=> b.empty();
    }
    auto const left = identifiers(a);
    auto const right = identifiers(b);
    for (std::size_t i = 0; i < left.size() && i < right.size(); ++i)
    {
        bool const left_numeric = is_numeric(left[i]);
        bool const right_numeric = is_numeric(right[i]);
        std::strong_ordering order = std::strong_ordering::equal;
        if (left_numeric && right_numeric)
        {
            order = compare_numbers(left[i], right[i]);
        }
        else if (left_numeric != right_numeric)
        {
            order = left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        else
        {
            order = compare_bytes(left[i], right[i]);
        }
        if (order != 0)
        {
            return order;
        }
    }
    return left.size() <=> right.size();
}

std::strong_ordering compare_build_metadata(std::string_view a, std::string_view b)
{
    auto const left = identifiers(a);
    auto const right = identifiers(b);
    for (std::size_t i = 0; i < left.size() && i < right.size(); ++i)
    {
        bool const left_numeric = is_numeric(left[i]);
        bool const right_numeric = is_numeric(right[i]);
        std::strong_ordering order = std::strong_ordering::equal;
        if (left_numeric && right_numeric)
        {
            order = compare_numbers(left[i], right[i]);
            if (order == 0)
            {
                // Equal values: the shorter spelling (fewer leading zeros) first.
                order = left[i].size() <=> right[i].size();
            }
        }
        else if (left_numeric != right_numeric)
        {
            order = left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        else
        {
            order = compare_bytes(left[i], right[i]);
        }
        if (order != 0)
        {
            return order;
        }
    }
    return left.size() <=> right.size();
}

bool is_unfinished_phase(std::string_view phase)
{
    static constexpr std::array<std::string_view, 5> Unfinished{
        "downloading", "downloaded", "verified", "preparing", "installing"};
    return std::find(Unfinished.begin(), Unfinished.end(), phase) != Unfinished.end();
}

// Whether the offered release is the one running now.
bool offered_release_is_running(state::AppState const& state, RunningBuild const& running)
{
    using app_context::package_information::parse_semantic_version;
    auto const current = parse_semantic_version(running.version);
    auto const offered = parse_semantic_version(state::trim(state.latest_version));
    if (!current || !offered)
    {
        return false;
    }
    return compare_versions(current.value(), offered.value()) >= 0 && state.update_target_build_number >= 1 &&
           running.build_number >= state.update_target_build_number;
}

} // namespace

std::strong_ordering compare_versions(SemanticVersion const& a, SemanticVersion const& b)
{
    if (auto order = a.major <=> b.major; order != 0)
    {
        return order;
    }
    if (auto order = a.minor <=> b.minor; order != 0)
    {
        return order;
    }
    if (auto order = a.patch <=> b.patch; order != 0)
    {
        return order;
    }
    if (auto order = compare_pre_release(a.pre_release, b.pre_release); order != 0)
    {
        return order;
    }
    return compare_build_metadata(a.build_metadata, b.build_metadata);
}

RunningBuild running_build()
{
    return RunningBuild{std::string(app_context::build_constants::VersionText),
                        repository::database::app_build_number()};
}

bool settle_interrupted_update(state::AppState& state, RunningBuild const& running)
{
    if (!is_unfinished_phase(state.update_phase))
    {
        return false;
    }
    std::string_view status = UpdateUnfinishedText;
    std::string_view error;
    if (state.update_phase == "installing")
    {
        bool const installed = offered_release_is_running(state, running);
        status = installed ? InstalledAfterRestartText : InstallUnfinishedText;
        error = installed ? std::string_view() : InstallUnfinishedErrorText;
    }
    state.update_phase = "idle";
    state.update_can_install = false;
    state.update_total_bytes = std::nullopt;
    state.latest_version.clear();
    state.update_release_notes.clear();
    state.update_progress = 0.0;
    state.update_downloaded_bytes = 0;
    state.update_target_build_number = 0;
    state.update_previous_version.clear();
    state.update_status = std::string(status);
    state.update_error = std::string(error);
    state.status_text = std::string(status);
    return true;
}

Result<void> normalize_app_update_state_on_startup(movuna_backend::MovunaBackend const& backend,
                                                   state_store::StateStore& store,
                                                   RunningBuild const& running)
{
    auto locked = state_store::lock_and_load(backend, store, UpdateStateLockBrokenText);
    if (!locked)
    {
        return locked.error();
    }
    state::AppState state = std::move(locked->state);
    if (!settle_interrupted_update(state, running))
    {
        return {};
    }
    return store.save_state(state);
}

} // namespace updater
