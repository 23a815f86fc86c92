#include "state/app_state.hpp"

#include <cmath>
#include <tuple>
#include <type_traits>

#include "state/recent_libraries.hpp"
#include "state/text.hpp"

namespace state
{

static_assert(std::tuple_size_v<decltype(json::RecordTraits<AppState>::fields)> == AppStateKeyCount);

BuildInfo const& running_build_info()
{
    static BuildInfo const info{"7.35", 73500, "2026-08-25"};
    return info;
}

AppState AppState::reading_defaults()
{
    AppState out;
    out.settings = AppSettings::defaults();
    out.status_text = std::string(DefaultStatusText);
    return out;
}

AppState AppState::defaults(Clock const& clock)
{
    auto const& build = running_build_info();
    AppState out;
    out.settings = AppSettings::defaults(clock);
    out.open_mode = std::string(OpenModeRepository);
    out.status_text = std::string(DefaultStatusText);
    out.app_version = build.display_version;
    out.app_build_number = build.build_number;
    out.build_date = build.build_date;
    out.update_status = "尚未检查更新";
    out.update_phase = "idle";
    out.library_schema_version = 2;
    out.library_compatibility_version = 1;
    out.library_format_version = 1;
    out.library_app_version = build.display_version;
    out.library_exported_at = now_text(clock);
    return out;
}

Result<AppState> app_state_from_text(std::string_view text)
{
    return json::read_text<AppState>(text);
}

Result<AppState> app_state_from_json_value(json::Value const& value)
{
    return json::read_tree<AppState>(value);
}

std::string app_state_file_text(AppState const& state)
{
    return json::to_text(state, json::Style::Pretty);
}

void append_app_state_file_text(std::string& out, AppState const& state)
{
    json::Writer writer(out, json::Style::Pretty);
    json::Codec<AppState>::write(writer, state);
}

namespace
{

// A record list of one record at the depth the file form's record list has, and the text around it.
constexpr std::string_view RecordListOpening = "{\n  \"videos\": [\n    ";
constexpr std::string_view RecordListClosing = "\n  ]\n}";
// The empty record list as the file form writes it at the top level: the only place where a line
// starts with two spaces and the key (raw line breaks never occur inside strings).
constexpr std::string_view EmptyRecordList = "\n  \"videos\": []";
constexpr std::string_view RecordSeparator = ",\n    ";

} // namespace

RecordFileText app_state_file_record_text(VideoItem const& record)
{
    std::string text;
    {
        json::Writer writer(text, json::Style::Pretty);
        writer.begin_object();
        writer.plain_key("videos");
        writer.begin_array();
        json::Codec<VideoItem>::write(writer, record);
        writer.end_array();
        writer.end_object();
    }
    text.erase(text.size() - RecordListClosing.size());
    text.erase(0, RecordListOpening.size());
    return std::make_shared<std::string const>(std::move(text));
}

void append_app_state_file_text(std::string& out, AppState& state, std::span<RecordFileText const> record_texts)
{
    if (state.videos.empty() || record_texts.size() != state.videos.size())
    {
        append_app_state_file_text(out, state);
        return;
    }
    std::vector<VideoItem> lent = std::move(state.videos);
    state.videos.clear();
    std::size_t const start = out.size();
    try
    {
        append_app_state_file_text(out, state);
    }
    catch (...)
    {
        state.videos = std::move(lent);
        throw;
    }
    state.videos = std::move(lent);
    auto const at = std::string_view(out).find(EmptyRecordList, start);
    if (at == std::string_view::npos)
    {
        out.resize(start);
        append_app_state_file_text(out, state);
        return;
    }
    // The list's closing bracket goes where the empty list's was, the records in front of it.
    std::size_t const list = at + EmptyRecordList.size() - 1;
    std::string rest = out.substr(list + 1);
    out.resize(list);
    std::size_t size = out.size() + rest.size() + 8;
    for (auto const& text : record_texts)
    {
        size += text->size() + RecordSeparator.size();
    }
    out.reserve(size);
    out += "\n    ";
    for (std::size_t i = 0; i < record_texts.size(); ++i)
    {
        if (i > 0)
        {
            out += RecordSeparator;
        }
        out += *record_texts[i];
    }
    out += "\n  ]";
    out += rest;
}

std::string app_state_ipc_text(AppState const& state)
{
    return json::to_text(state, json::Style::Compact);
}

void refresh_app_metadata(AppState& state)
{
    auto const& build = running_build_info();
    state.app_version = build.display_version;
    state.app_build_number = build.build_number;
    state.build_date = build.build_date;
    if (is_blank(state.update_phase))
    {
        state.update_phase = "idle";
    }
}

void upsert_recent(AppState& state, Clock const& clock)
{
    if (!state.active_library)
    {
        return;
    }
    put_first(state.active_library, state.recent_repositories, clock);
    state.settings.recent_repositories = state.recent_repositories;
}

bool is_background_library_mutation_blocked(AppState const& state)
{
    if (state.open_mode == OpenModeStandaloneReadOnly ||
        (state.active_library && state.active_library->read_only))
    {
        return true;
    }
    if (state.library_format_version != 2)
    {
        return false;
    }
    auto const it = state.library_package_extra_fields.find("__v21CandidateReadOnly");
    return it != state.library_package_extra_fields.end() && it->second.is_boolean() &&
           it->second.get<bool>();
}

AppState
copy_reusing_videos(AppState const& source, std::vector<VideoItem>& reusable, std::vector<bool>& reused)
{
    // Every member is a declared field (the key count is checked above), so copying field by field
    // copies the whole record.
    AppState out;
    std::apply(
        [&](auto const&... fields)
        {
            auto copy_one = [&](auto const& field)
            {
                using Value = typename std::remove_cvref_t<decltype(field)>::value_type;
                if constexpr (!std::is_same_v<Value, std::vector<VideoItem>>)
                {
                    out.*field.member = source.*field.member;
                }
            };
            (copy_one(fields), ...);
        },
        json::RecordTraits<AppState>::fields);
    reused.assign(source.videos.size(), false);
    out.videos.reserve(source.videos.size());
    for (std::size_t i = 0; i < source.videos.size(); ++i)
    {
        if (i < reusable.size() && source.videos[i] == reusable[i])
        {
            out.videos.push_back(std::move(reusable[i]));
            reused[i] = true;
        }
        else
        {
            out.videos.push_back(source.videos[i]);
        }
    }
    return out;
}

} // namespace state

namespace state::detail
{

void FiniteF64Codec::write(json::Writer& writer, double value)
{
    writer.f64(std::isfinite(value) ? value : 0.0);
}

json::Value FiniteF64Codec::to_tree(double value)
{
    return std::isfinite(value) ? value : 0.0;
}

} // namespace state::detail
