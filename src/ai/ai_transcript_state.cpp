/*
 * Keeps the assistant's preferences, prompts, layouts and daily usage counters in one JSON file,
 * and turns that state into the snapshot handed to the front end. A change runs as one cycle: take
 * the lock, load the whole state, alter the copy in memory, write the whole state back, then build
 * the snapshot from that same copy. AiStateFile::load and save take no lock themselves, so the
 * guard must be held from before the load until after the save, or a concurrent change could be
 * lost. The API key goes through a separate key store, and the snapshot reports only whether one
 * is present.
 */
#include "ai/ai_transcript_state.hpp"

#include <sys/stat.h>

#include <charconv>
#include <system_error>

#include "ai/ai_transcript_transport.hpp"
#include "repository/fs_utils.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"

namespace ai_transcript
{

namespace
{

namespace fs = std::filesystem;

constexpr std::int64_t SecondsPerDay = 86'400;

std::int64_t unix_seconds(state::TimePoint at)
{
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// Days are counted from the clock's epoch in UTC, with no local time zone: 172,800 seconds gives
// day 2, and 172,799 still gives day 1. Times before the epoch all fall on day 0.
std::int64_t day_number(state::TimePoint at)
{
    auto const seconds = unix_seconds(at);
    return seconds < 0 ? 0 : seconds / SecondsPerDay;
}

// An optional sign and digits only, within i64.
std::optional<std::int64_t> signed_day(std::string_view key)
{
    // std::from_chars accepts a minus but no plus, so a plus is removed by hand. The check for a
    // following minus is needed because "+-5" would otherwise be read as -5.
    if (!key.empty() && key.front() == '+')
    {
        key.remove_prefix(1);
        if (!key.empty() && key.front() == '-')
        {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    auto const [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
    // The end test refuses trailing characters: "12x" parses as 12 but stops before the x.
    // Overflow is reported through the error code.
    if (error != std::errc() || end != key.data() + key.size() || key.empty() || key == "-")
    {
        return std::nullopt;
    }
    return value;
}

bool is_plain_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Whether `path` holds a file that the reader cannot decode (missing counts as decodable: nothing to
// keep).
bool is_undecodable(fs::path const& path)
{
    std::error_code error;
    if (!fs::exists(path, error))
    {
        return false;
    }
    // A file that exists but cannot be read counts as undecodable too, so a save tries to copy it
    // aside and stops if that copy fails.
    int failed = 0;
    auto const text = repository::fs_utils::read_whole_file(path, failed);
    if (!text)
    {
        return true;
    }
    AiPersistentState state;
    json::ReadError read_error;
    return !json::read_text(*text, state, read_error);
}

// Keeps an undecodable file's bytes beside the state file before anything replaces it.
Result<void> copy_aside(fs::path const& source, fs::path const& state_path, state::Clock const& clock)
{
    // The copy's name is built from the state path even when the source is the old file, so it
    // lands in the state folder. Two copies made under the same time text share a name, and the
    // later one replaces the earlier.
    auto aside = state_path;
    aside += ".corrupt-" + state::now_text(clock);
    std::error_code error;
    fs::copy_file(source, aside, fs::copy_options::overwrite_existing, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    fs::permissions(aside, fs::perms::owner_read | fs::perms::owner_write, error);
    return {};
}

Result<void> set_mode(fs::path const& path, fs::perms mode)
{
    std::error_code error;
    fs::permissions(path, mode, fs::perm_options::replace, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    return {};
}

// Trimming comes before cutting, so leading blanks don't use up the limit: "  abc" with limit 2
// gives "ab". The cut counts characters, not bytes.
std::string cut_trimmed(std::string_view text, std::size_t limit)
{
    return std::string(cut_chars(state::trim(text), limit));
}

// The guard lives in the same object as the state, so the lock is held for as long as the caller
// keeps this value.
struct Locked
{
    breakable_mutex::Guard guard;
    AiPersistentState state;
};

// Every user of the file takes the lock, then loads; the guard goes with the state.
Result<Locked> lock_and_load(AiStateFile& file)
{
    auto guard = file.lock();
    if (!guard)
    {
        return std::move(guard).error();
    }
    auto state = file.load();
    if (!state)
    {
        return std::move(state).error();
    }
    return Locked{std::move(*guard), std::move(*state)};
}

} // namespace

std::string day_key(state::TimePoint at)
{
    return std::to_string(day_number(at));
}

// Never fails: an unreadable or undecodable file yields default state, the same as a missing one.
// Callers that go on to write must therefore preserve the old bytes, which save_ai_state_to_path
// does.
AiPersistentState load_ai_state_from_path(fs::path const& path)
{
    int failed = 0;
    auto const text = repository::fs_utils::read_whole_file(path, failed);
    if (!text)
    {
        return {};
    }
    AiPersistentState state;
    json::ReadError error;
    if (!json::read_text(*text, state, error))
    {
        // Returns fresh defaults instead of `state`, which the failed read may have partly filled.
        return {};
    }
    // An unknown mode is corrected in memory only; the file keeps the old value until the next
    // save.
    if (state.mode != "quality" && state.mode != "speed")
    {
        state.mode = "speed";
    }
    return state;
}

Result<void> save_ai_state_to_path(fs::path const& path, AiPersistentState const& state, state::Clock const& clock)
{
    if (path.has_parent_path())
    {
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        if (error)
        {
            return make_error(ErrorKind::Io, state::display_error(error));
        }
        // Applied on every save, so an existing folder with wider permissions is narrowed to its
        // owner as well.
        if (auto made = set_mode(path.parent_path(), fs::perms::owner_all); !made)
        {
            return made;
        }
    }
    // Must come before the write. Loading such a file gave defaults, and writing those would
    // destroy the only copy of the user's data; if the copy fails, the save stops and the file
    // stays as it was.
    if (is_undecodable(path))
    {
        if (auto kept = copy_aside(path, path, clock); !kept)
        {
            return kept;
        }
    }
    auto const text = json::to_text(state, json::Style::Pretty);
    if (auto written =
            repository::fs_utils::atomic_write_text(path, text, false, repository::fs_utils::FileAccess::Private);
        !written)
    {
        return written;
    }
    return set_mode(path, fs::perms::owner_read | fs::perms::owner_write);
}

AiStateFile::AiStateFile(std::function<Result<fs::path>()> user_data_root, ApiKeyStore& keys, state::Clock const& clock)
    : user_data_root_(std::move(user_data_root)), keys_(keys), clock_(clock)
{
}

Result<breakable_mutex::Guard> AiStateFile::lock()
{
    return mutex_.lock();
}

void AiStateFile::mark_broken()
{
    if (auto guard = mutex_.lock())
    {
        guard->mark_broken();
    }
}

Result<fs::path> AiStateFile::state_path()
{
    auto root = user_data_root_();
    if (!root)
    {
        return std::move(root).error();
    }
    return *root / StateFolder / StateFileName;
}

// Asks for the root on every call, so a changed root takes effect at once. With no file in either
// place it returns defaults and writes nothing.
Result<AiPersistentState> AiStateFile::load()
{
    auto root = user_data_root_();
    if (!root)
    {
        return std::move(root).error();
    }
    auto const path = *root / StateFolder / StateFileName;
    if (is_plain_file(path))
    {
        return load_ai_state_from_path(path);
    }
    // A file written under the old name: one name with a backslash, directly in the root.
    auto const old_path = *root / OldStateFileName;
    if (!is_plain_file(old_path))
    {
        return AiPersistentState{};
    }
    auto state = load_ai_state_from_path(old_path);
    if (is_undecodable(old_path))
    {
        std::error_code error;
        // The state folder may not exist yet, because the save that creates it comes later. An
        // error here is not checked, since the copy below then fails and reports it.
        fs::create_directories(path.parent_path(), error);
        if (auto kept = copy_aside(old_path, path, clock_); !kept)
        {
            return std::move(kept).error();
        }
    }
    // The new file is written before the old one is removed, so a failure between the two steps
    // leaves the data in at least one place. If only the removal fails, this call returns an
    // error, but the next load finds the new file and ignores the old one.
    if (auto saved = save_ai_state_to_path(path, state, clock_); !saved)
    {
        return std::move(saved).error();
    }
    std::error_code error;
    fs::remove(old_path, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    return state;
}

Result<void> AiStateFile::save(AiPersistentState const& state)
{
    auto path = state_path();
    if (!path)
    {
        return std::move(path).error();
    }
    return save_ai_state_to_path(*path, state, clock_);
}

// Takes the state by value because it moves the strings and maps out; a caller must save before
// handing its state over.
AiAssistantStateSnapshot AiStateFile::snapshot(AiPersistentState state)
{
    AiAssistantStateSnapshot out;
    out.base_url = std::move(state.base_url);
    out.selected_model = std::move(state.selected_model);
    out.mode = std::move(state.mode);
    out.privacy_acknowledged = state.privacy_acknowledged;
    out.prompts = std::move(state.prompts);
    out.custom_presets = std::move(state.custom_presets);
    out.layouts = std::move(state.layouts);
    auto const now = clock_.now();
    auto const today = day_number(now);
    auto const today_key = day_key(now);
    for (auto const& [key, totals] : state.usage_by_day)
    {
        out.usage.all_time += totals;
        // The window is today and the 29 days before it: with today 20000, key "19971" counts and
        // "19970" does not. A key that is not a number still adds to the all-time totals.
        if (auto const day = signed_day(key); day && *day >= today - 29)
        {
            out.usage.recent30_days += totals;
        }
        if (key == today_key)
        {
            out.usage.today = totals;
        }
    }
    out.usage.last_used_at = std::move(state.last_used_at);
    out.usage.last_model = std::move(state.last_model);
    out.usage.last_operation = std::move(state.last_operation);
    auto key = keys_.deepseek_api_key();
    // A failed key lookup is shown as "no key saved" and does not fail the snapshot.
    out.api_key_saved = key && !state::is_blank(*key);
    return out;
}

Result<void> AiStateFile::record_usage(AiUsageTotals const& usage, std::string_view model, AiTranscriptOperation operation)
{
    auto locked = lock_and_load(*this);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto& state = locked->state;
    // The first use of a day creates its entry with zero counters, and later calls add to it.
    state.usage_by_day[day_key(clock_.now())] += usage;
    state.last_used_at = state::now_text(clock_);
    state.last_model = std::string(model);
    // Stores the display title, not the operation's name, so this text cannot be fed back to
    // parse_operation.
    state.last_operation = std::string(title(operation));
    return save(state);
}

Result<std::string> AiStateFile::base_url()
{
    auto locked = lock_and_load(*this);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto& state = locked->state;
    return std::move(state.base_url);
}

Result<AiAssistantStateSnapshot> load_ai_assistant_state(AiStateFile& file)
{
    auto locked = lock_and_load(file);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto& state = locked->state;
    return file.snapshot(std::move(state));
}

Result<AiAssistantStateSnapshot> save_ai_assistant_preferences(AiStateFile& file, SaveAiPreferencesRequest const& request)
{
    auto locked = lock_and_load(file);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto& state = locked->state;
    // Checked before any field changes, so a refused address leaves the file untouched.
    auto address = validate_base_url(request.base_url);
    if (!address)
    {
        return std::move(address).error();
    }
    state.base_url = std::move(*address);
    state.selected_model = cut_trimmed(request.selected_model, 120);
    state.mode = request.mode == "quality" ? "quality" : "speed";
    state.privacy_acknowledged = request.privacy_acknowledged;
    // The request replaces the whole set: a prompt it leaves out is deleted.
    state.prompts.clear();
    // The map iterates in ascending byte order of the keys as sent, so the later one wins a clash.
    for (auto const& [key, text] : request.prompts)
    {
        // Trimming can make two keys equal: " a" and "a" both become "a", and the second wins
        // because a space sorts first. An entry with blank text is skipped and so cannot displace
        // an earlier one.
        auto k = cut_trimmed(key, 80);
        auto t = cut_trimmed(text, 20'000);
        if (!k.empty() && !t.empty())
        {
            state.prompts.insert_or_assign(std::move(k), std::move(t));
        }
    }
    state.custom_presets.clear();
    for (auto const& preset : request.custom_presets)
    {
        AiPromptPreset kept{cut_trimmed(preset.id, 80), cut_trimmed(preset.name, 80), cut_trimmed(preset.prompt, 20'000),
                            preset.updated_at};
        if (kept.id.empty() || kept.name.empty() || kept.prompt.empty())
        {
            continue;
        }
        state.custom_presets.push_back(std::move(kept));
        // The limit counts kept presets, so incomplete ones do not use up places. Duplicate ids
        // are not merged.
        if (state.custom_presets.size() == 100)
        {
            break;
        }
    }
    if (auto saved = file.save(state); !saved)
    {
        return std::move(saved).error();
    }
    return file.snapshot(std::move(state));
}

Result<AiAssistantStateSnapshot> save_ai_workspace_layout(AiStateFile& file, SaveAiLayoutRequest const& request)
{
    auto guard = file.lock();
    if (!guard)
    {
        return std::move(guard).error();
    }
    auto const video_id = trimmed(request.video_id);
    // The length is measured after trimming, and 160 characters are still accepted. The trimmed id
    // is the map key, so padded forms of one id share a layout.
    if (video_id.empty() || char_count(video_id) > 160)
    {
        return make_error(ErrorKind::Invalid, std::string(LayoutVideoIdText));
    }
    auto state = file.load();
    if (!state)
    {
        return std::move(state).error();
    }
    // Replaces the video's earlier layout as a whole; the order and hidden lists are not merged
    // with the old ones.
    state->layouts.insert_or_assign(video_id,
                                    AiWorkspaceLayout{normalized_string_list(request.order), normalized_string_list(request.hidden)});
    if (auto saved = file.save(*state); !saved)
    {
        return std::move(saved).error();
    }
    return file.snapshot(std::move(*state));
}

Result<AiAssistantStateSnapshot> save_deepseek_api_key(AiStateFile& file, std::string const& api_key)
{
    // The key is stored before the state is loaded, so an error from the load does not mean the
    // key was refused: it stays stored.
    if (auto stored = file.keys().set_deepseek_api_key(api_key); !stored)
    {
        return std::move(stored).error();
    }
    return load_ai_assistant_state(file);
}

} // namespace ai_transcript
