/*
 * Reads library files into a LibraryDatabase, mending older shapes on the way, and creates a new
 * library where stat finds none. The text of a file goes through a decode that first tries to read
 * the records one at a time and falls back to one whole tree; the result then passes through
 * normalize_loaded_database, except for a tree that v21_candidate recognises, which has a decoder
 * of its own. The recovery loader tries the main file and then two last-good sidecars, while
 * load_library_database reads the main file alone. What a load repairs is set by the hooks in
 * LoadRepairs, and a hook left unset is skipped. The folder listing at the end runs the recovery
 * loader on the libraries it finds in order to rank them.
 */
#include "repository/compatibility.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <ctime>
#include <limits>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/url.hpp"
#include "base/uuid.hpp"
#include "downloader/links.hpp"
#include "downloader/metadata.hpp"
#include "downloader/platform.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "repository/database.hpp"
#include "repository/fs_utils.hpp"
#include "repository/library_file_check.hpp"
#include "repository/relink_keys.hpp"
#include "repository/task_match.hpp"
#include "repository/v21_candidate.hpp"
#include "state/error_text.hpp"
#include "state/settings_legacy.hpp"
#include "state/settings_normalize.hpp"
#include "state/text.hpp"
#include "state/video_normalize.hpp"

namespace fs = std::filesystem;

namespace repository::compatibility
{

namespace
{

constexpr std::string_view RichTranscriptKey = hidden_keys::TranscriptRichHtml;

// Entries are written as compare_form returns them, in lower-case letters and digits, because the
// lookup compares for equality. "openedAt", "opened_at" and "Opened-At" all reduce to "openedat";
// an entry spelled "opened_at" here would match nothing.
constexpr std::array<std::string_view, 12> DateLikeKeys = {
    "openedat",
    "failedat",
    "createdat",
    "updatedat",
    "deletedat",
    "exportedat",
    "completedat",
    "publishtime",
    "downloadtime",
    "lastopenedat",
    "firstlaunchat",
    "ocrrecognizedat",
};

[[nodiscard]] Error io_error(int errno_value)
{
    return make_error(ErrorKind::Io,
                      state::display_error(std::error_code(errno_value, std::system_category())));
}

// "YYYY-MM-DD HH:MM:SS" of a Unix time at UTC+8; a shifted time before 1970 counts as 1970.
[[nodiscard]] std::string utc8_civil_text(std::int64_t unix_seconds)
{
    // The shift followed by gmtime_r makes the result independent of the process's own time zone.
    // 0 becomes 28800 and prints "1970-01-01 08:00:00"; -30000 becomes -1200, is raised to 0 and
    // prints "1970-01-01 00:00:00".
    auto const whole = unix_seconds + 8 * 3600;
    std::time_t const at = whole < 0 ? 0 : static_cast<std::time_t>(whole);
    std::tm parts{};
    gmtime_r(&at, &parts);
    char buffer[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    std::snprintf(buffer,
                  sizeof buffer,
                  "%04d-%02d-%02d %02d:%02d:%02d",
                  parts.tm_year + 1900,
                  parts.tm_mon + 1,
                  parts.tm_mday,
                  parts.tm_hour,
                  parts.tm_min,
                  parts.tm_sec);
    return buffer;
}

// A time before 1970 gives an empty text rather than the clamped one utc8_civil_text would print.
// Nanoseconds are dropped.
[[nodiscard]] std::string modified_time_text(struct timespec const& at)
{
    return at.tv_sec < 0 ? std::string() : utc8_civil_text(at.tv_sec);
}

} // namespace

void LoadRepairs::default_normalize_settings(state::AppSettings& settings)
{
    state::normalize_app_settings(settings);
}

void LoadRepairs::default_normalize_video(state::VideoItem& video)
{
    state::normalize_video_item(video);
}

void LoadRepairs::default_normalize_task_links(state::TaskList& tasks)
{
    downloader::links::normalize_download_task_links(tasks);
}

// Folds ASCII upper case to lower and drops whatever is not an ASCII letter or digit, including
// the bytes of non-ASCII characters, so "Publish_Time" gives "publishtime" and a key without such
// characters gives an empty text. The explicit ranges keep the result independent of the locale.
std::string compare_form(std::string_view key)
{
    std::string out;
    out.reserve(key.size());
    for (char c : key)
    {
        if (c >= 'A' && c <= 'Z')
        {
            out += static_cast<char>(c - 'A' + 'a');
        }
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        {
            out += c;
        }
    }
    return out;
}

// Returns the whole file as valid UTF-8 text, or an error without partial text. The descriptor is
// closed by hand on every way out, so a new early return placed before the last ::close has to
// close it too.
Result<std::string> read_movuna_database_text(fs::path const& file)
{
    // One descriptor for the checks and the read, so the file checked is the file read.
    int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        return io_error(errno);
    }
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0)
    {
        // Saved first, because ::close may set errno itself and hide why fstat failed.
        int const failed = errno;
        ::close(fd);
        return io_error(failed);
    }
    // O_NONBLOCK lets a FIFO without a writer reach this test instead of blocking in ::open. A
    // directory can also be opened read-only and is turned away here.
    if (!S_ISREG(info.st_mode))
    {
        ::close(fd);
        return make_error(ErrorKind::Invalid, std::string(NotRegularFileText));
    }
    // Tested before the resize below, so an oversized file is refused without its size being
    // allocated. A file that grows past the limit during the read is caught after the loop.
    if (static_cast<std::uint64_t>(info.st_size) > MaxDatabaseFileBytes)
    {
        ::close(fd);
        return make_error(ErrorKind::Invalid, std::string(TooLargeText));
    }
    std::string text;
    text.resize(static_cast<std::size_t>(info.st_size));
    // Invariant of the loop: the first `filled` bytes of text came from the file, and `filled` is
    // at most text.size(). For an unchanged 10-byte file one read may fill all 10, and the next
    // goes to the small buffer, returns 0 and ends the loop.
    std::size_t filled = 0;
    // Past the size fstat gave, the file may have grown since: the read that tells goes to a small
    // buffer first, so that the usual end of the file does not double the text's allocation.
    std::array<char, 65536> more{};
    while (true)
    {
        // Already true on the first round when fstat gave a size of 0, so such a file is read
        // through the small buffer from the start.
        bool const past_size = filled == text.size();
        // One byte beyond the limit is let in on purpose: it is what allows the size test after
        // the loop to tell a file exactly at the limit from a longer one.
        if (past_size && text.size() >= MaxDatabaseFileBytes + 1)
        {
            break; // keep within the limit
        }
        ssize_t const got = past_size ? ::read(fd, more.data(), more.size())
                                      : ::read(fd, text.data() + filled, text.size() - filled);
        if (got < 0)
        {
            // A signal interrupted the read before it delivered data, so the same read is made
            // again.
            if (errno == EINTR)
            {
                continue;
            }
            int const failed = errno;
            ::close(fd);
            return io_error(failed);
        }
        if (got == 0)
        {
            break;
        }
        if (past_size)
        {
            // Here `filled` equals text.size() and is at most MaxDatabaseFileBytes, since the
            // break above takes the larger case. The subtraction therefore gives at least 1 and
            // cannot wrap round.
            text.append(more.data(),
                        std::min<std::size_t>(static_cast<std::size_t>(got), MaxDatabaseFileBytes + 1 - filled));
            filled = text.size();
        }
        else
        {
            filled += static_cast<std::size_t>(got);
        }
    }
    ::close(fd);
    // Cuts the zero bytes that the first resize left behind if the file shrank meanwhile: with 100
    // bytes announced and 60 read, 40 NULs would otherwise reach the parser as text.
    text.resize(filled);
    if (text.size() > MaxDatabaseFileBytes)
    {
        return make_error(ErrorKind::Invalid, std::string(TooLargeText));
    }
    if (!state::is_valid_utf8(text))
    {
        return make_error(ErrorKind::Invalid, "stream did not contain valid UTF-8");
    }
    return text;
}

// Walks the tree depth first and turns a number under a date-like key into a string of the same
// digits, with no conversion to a calendar date: {"createdAt": 1700000000} becomes {"createdAt":
// "1700000000"}. A second run changes nothing, as the value is a string by then.
void normalize_compat_date_values_in_json_value(json::Value& value)
{
    if (value.is_array())
    {
        // A bare number in an array has no key to judge it by and stays a number, even when the
        // array itself sits under a date-like key.
        for (auto& element : value)
        {
            normalize_compat_date_values_in_json_value(element);
        }
        return;
    }
    if (!value.is_object())
    {
        return;
    }
    for (auto& [key, member] : value.items())
    {
        std::string const form = compare_form(key);
        bool const date_like =
            std::find(DateLikeKeys.begin(), DateLikeKeys.end(), form) != DateLikeKeys.end();
        if (date_like && member.is_number())
        {
            // Assigns to the value in place; no key is added or removed, so the walk over items()
            // stays valid.
            member = json::write(member);
        }
        else
        {
            normalize_compat_date_values_in_json_value(member);
        }
    }
}

// Edits the decoded database in place, and the order counts. Blank names and dates are filled
// before the settings hook sees them, tasks are normalized before transcripts are copied from
// them, and records are made from tasks last, once it is known that the file brought none.
void normalize_loaded_database(LibraryDatabase& database,
                               fs::path const& file,
                               LoadRepairs const& repairs,
                               state::Clock const& clock)
{
    if (database.schema_version == 0)
    {
        database.schema_version = 1;
    }
    if (database.compatibility_version == 0)
    {
        database.compatibility_version = 1;
    }
    auto& settings = database.settings;
    // A stored name wins; the file's path is consulted only for a blank one. The creation date
    // below follows the same rule.
    if (state::is_blank(settings.database_display_name))
    {
        settings.database_display_name = database::inferred_library_name(file);
    }
    if (state::is_blank(settings.active_movuna_file_creation_date_text))
    {
        settings.active_movuna_file_creation_date_text = database::detected_database_date_text(file, clock);
    }
    if (repairs.normalize_settings)
    {
        repairs.normalize_settings(settings);
    }
    if (repairs.normalize_video)
    {
        for (auto& video : database.videos)
        {
            repairs.normalize_video(video);
        }
    }
    if (repairs.normalize_task_links)
    {
        repairs.normalize_task_links(database.download_task_history);
        repairs.normalize_task_links(database.deleted_task_history);
    }
    if (repairs.normalize_task_rich_html)
    {
        // Has to run before the copying below, so that a record receives the transcript in its
        // normalized form.
        for (auto* list : {&database.download_task_history, &database.deleted_task_history})
        {
            for (auto& task : *list)
            {
                repairs.normalize_task_rich_html(task.custom_field_values, task.extra_fields);
            }
        }
        // A record without its own rich transcript takes the one its first matching task holds.
        if (repairs.rich_html_supported && !database.videos.empty())
        {
            // Indexed: a pairwise walk is quadratic and took about a minute at 10,000 records.
            task_match::TaskIndex index;
            // Runs parallel to the index: the task added as number i sits at candidates[i], which
            // is how a position from index.matches finds its task. Both must be extended together.
            // The pointers refer to elements of download_task_history, so that list must not be
            // resized while they are in use.
            std::vector<state::DownloadTaskSnapshot const*> candidates;
            for (auto const& task : std::as_const(database.download_task_history))
            {
                if (repairs.rich_html_supported(task.custom_field_values, task.extra_fields))
                {
                    index.add(task);
                    candidates.push_back(&task);
                }
            }
            for (auto& video : database.videos)
            {
                // The mere presence of the key counts as having a transcript, so an existing value
                // is left alone even if it is empty.
                if (!repairs.rich_html_supported(video.custom_field_values, video.extra_fields) ||
                    video.custom_field_values.contains(RichTranscriptKey))
                {
                    continue;
                }
                auto const matches = index.matches(video);
                if (matches.empty())
                {
                    continue;
                }
                // Just the first match is asked. If it holds no transcript the record goes
                // without, and later matches are not tried.
                auto const& task = *candidates[matches.front()];
                if (auto const found = task.custom_field_values.find(RichTranscriptKey);
                    found != task.custom_field_values.end())
                {
                    video.custom_field_values.insert_or_assign(std::string(RichTranscriptKey), found->second);
                }
            }
        }
    }
    // A library with tasks but no records gets its records from the history: tasks that are
    // completed, or that name a downloaded file, are offered to the hook, which may decline by
    // returning nothing. These records are added after the loops above, so normalize_video is not
    // applied to them here. Deleted tasks are not considered.
    if (database.videos.empty() && repairs.video_from_download_task)
    {
        for (auto const& task : std::as_const(database.download_task_history))
        {
            if (task.state_raw == state::task_state::Completed || task.downloaded_video_path)
            {
                if (auto video = repairs.video_from_download_task(task))
                {
                    database.videos.push_back(std::move(*video));
                }
            }
        }
    }
}

namespace
{

// The text's tree, or the refusal a text too large for a candidate or not JSON gets.
[[nodiscard]] Result<json::Value> parse_library_text(std::string_view text)
{
    // The search runs on the raw text, so an oversized candidate is refused before a tree is built
    // for it. A working library of the same size without the marker goes on to the parser.
    if (text.size() > MaxCandidateTextBytes && text.find("com.movuna.library") != std::string_view::npos)
    {
        return make_error(ErrorKind::Invalid, std::string(CandidateTooLargeText));
    }
    json::Value value;
    json::ReadError read_error;
    if (!json::parse(text, value, read_error))
    {
        return make_error(ErrorKind::Invalid, "JSON 格式不正确：" + read_error.text_with_position());
    }
    return value;
}

// The database of a parsed text of `text_size` bytes. `videos`, when given, are the package's records,
// read already from the text (read_package_streaming); the tree's own list of them is then empty.
[[nodiscard]] Result<LibraryDatabase> decode_library_tree(json::Value value,
                                                          std::size_t text_size,
                                                          fs::path const& file,
                                                          LoadRepairs const& repairs,
                                                          state::Clock const& clock,
                                                          std::optional<state::VideoList> videos = std::nullopt)
{
    // Asked before any repair, so the candidate decoder receives the tree as it was parsed. Its
    // result is returned directly and does not pass through normalize_loaded_database.
    if (v21_candidate::is_v21_candidate_json(value))
    {
        // Catches a large candidate that is recognised from its tree although the marker did not
        // appear literally in the raw text.
        if (text_size > MaxCandidateTextBytes)
        {
            return make_error(ErrorKind::Invalid, std::string(CandidateTooLargeText));
        }
        return v21_candidate::decode_v21_candidate_library(std::move(value), file);
    }
    // Both repairs work on the tree and so have to come before the typed decoding below. For a
    // streamed package they see everything but the records, whose dates were mended in
    // read_package_streaming.
    normalize_compat_date_values_in_json_value(value);
    state::normalize_settings_aliases_in_json_value(value);
    LibraryDatabase database;
    // A "state" member marks a package, with the library inside an envelope; a tree without one is
    // decoded as the bare library.
    if (value.is_object() && value.contains("state"))
    {
        auto package = state::mac_database_package_from_json_value(value, clock);
        if (!package)
        {
            return make_error(ErrorKind::Invalid, "Mac 数据库包结构不兼容：" + package.error().message);
        }
        database = std::move(package->state);
        // Has to happen before normalize_loaded_database: an empty list there would be taken for a
        // library without records, and new ones would be made from its tasks.
        if (videos)
        {
            database.videos = std::move(*videos);
        }
        // A format version of 0 is raised to 1; higher ones are kept.
        database.package_format_version = std::max<std::uint32_t>(1, package->format_version);
        database.package_app_version = state::is_blank(package->app_version) ? database::app_display_version_text()
                                                                               : std::move(package->app_version);
        database.package_exported_at =
            state::is_blank(package->exported_at) ? state::now_text(clock) : std::move(package->exported_at);
        database.package_database_name = std::move(package->database_name);
        database.package_purpose = std::move(package->package_purpose);
        database.package_embedded_content = package->embedded_content;
        database.package_cover_assets_by_task_id = std::move(package->cover_assets_by_task_id);
        database.package_first_frame_assets_by_video_id = std::move(package->first_frame_assets_by_video_id);
        database.package_extra_fields = std::move(package->extra_fields);
        // The name is chosen in the order settings, package, file path, with the placeholder
        // UnnamedDatabaseName treated like a blank. This comes before normalize_loaded_database,
        // which would fill a blank name from the path and leave the package's name no chance.
        auto& name = database.settings.database_display_name;
        if (state::is_blank(name) || name == database::UnnamedDatabaseName)
        {
            name = state::is_blank(database.package_database_name) ? database::inferred_library_name(file)
                                                                    : database.package_database_name;
        }
    }
    else
    {
        auto plain = state::library_database_from_json_value(value, clock);
        if (!plain)
        {
            return make_error(ErrorKind::Invalid, "视频库结构不兼容：" + plain.error().message);
        }
        database = std::move(*plain);
        // A bare library has no envelope to take the version from, so the running program's
        // version is entered.
        database.package_app_version = database::app_display_version_text();
    }
    normalize_loaded_database(database, file, repairs, clock);
    return database;
}

// A package's tree without its records, and the records beside it.
struct StreamedPackage
{
    json::Value tree; // the text's tree, the records' array of "state" left empty
    state::VideoList videos;
};

// A package's records read one at a time from the text, each from a tree of its own that goes once it is
// read: the tree of a whole large library takes more than twice the text's size, and its records as much
// again beside it. Only a package that reads cleanly this way is answered; anything else (no records
// array in "state", a syntax error, a record of the wrong shape) gives nothing, and the caller decodes the
// whole tree as ever, so every result and message stays what it was. A key given twice keeps its last
// value, as in the tree.
[[nodiscard]] std::optional<StreamedPackage> read_package_streaming(std::string_view text)
{
    json::Reader reader(text);
    if (reader.peek_after_blanks() != '{' || !reader.begin_object("a map"))
    {
        return std::nullopt;
    }
    StreamedPackage out;
    out.tree = json::Value::object();
    std::optional<state::VideoList> videos; // those of the last "state" member
    std::string_view key;
    while (reader.next_key(key))
    {
        // Copied because `key` is a view that the reader fills, while the name is still needed
        // after the member's value has been read.
        std::string const name(key);
        if (!reader.expect_colon())
        {
            return std::nullopt;
        }
        // An object under "state" is the one member opened up here. Other members, and a "state"
        // that is no object, are read as complete trees.
        if (name != "state" || reader.peek_after_blanks() != '{')
        {
            json::Value member;
            if (!reader.read_value(member))
            {
                return std::nullopt;
            }
            out.tree[name] = std::move(member);
            if (name == "state")
            {
                // A later "state" that is not an object replaces the earlier one, so that one's
                // records go too. {"state": {"videos": []}, "state": null} ends with no list, and
                // the caller falls back to the whole tree.
                videos.reset();
            }
            continue;
        }
        if (!reader.begin_object("a map"))
        {
            return std::nullopt;
        }
        json::Value state = json::Value::object();
        std::optional<state::VideoList> state_videos;
        std::string_view inner;
        while (reader.next_key(inner))
        {
            std::string const member_name(inner);
            if (!reader.expect_colon())
            {
                return std::nullopt;
            }
            if (member_name != "videos" || reader.peek_after_blanks() != '[')
            {
                json::Value member;
                if (!reader.read_value(member))
                {
                    return std::nullopt;
                }
                state[member_name] = std::move(member);
                if (member_name == "videos")
                {
                    // The same rule one level down: a later "videos" that is not an array cancels
                    // the list read before it.
                    state_videos.reset();
                }
                continue;
            }
            if (!reader.begin_array("a sequence"))
            {
                return std::nullopt;
            }
            state::VideoList list;
            while (reader.next_element())
            {
                json::Value element;
                if (!reader.read_value(element))
                {
                    return std::nullopt;
                }
                // The repairs the whole tree gets, on this record's part of it.
                normalize_compat_date_values_in_json_value(element);
                std::string error;
                // The record is decoded straight into its place in the list. A failure abandons
                // the list with everything else, so a half-filled record does not get out.
                if (!json::Codec<state::VideoItem>::from_tree(element, list.emplace_back(), error))
                {
                    return std::nullopt;
                }
            }
            // next_element returns false both at the end of the array and on an error, and
            // failed() tells the two apart. The loops over keys need the same question after them.
            if (reader.failed())
            {
                return std::nullopt;
            }
            // The empty array keeps the "videos" member present and of the right type for the
            // package decoder; the records travel separately.
            state[member_name] = json::Value::array();
            state_videos = std::move(list);
        }
        if (reader.failed())
        {
            return std::nullopt;
        }
        out.tree[name] = std::move(state);
        // Assigned even when empty, so that the tree and the list come from the same "state": a
        // second one without "videos" clears the list of the first.
        videos = std::move(state_videos);
    }
    // finish() also refuses text left over after the closing brace. An empty "videos" array still
    // sets the optional, so a library with no records passes here.
    if (reader.failed() || !reader.finish() || !videos)
    {
        return std::nullopt;
    }
    out.videos = std::move(*videos);
    return out;
}

// The same for a text read for this alone: it goes once parsed, before its records are made from the
// tree (a large library's text is hundreds of megabytes). A working library's records are read from the
// text one by one (read_package_streaming), so that no tree of them all is ever made.
// `whole_json`, when given, is set when the text was read through as one JSON text as it stands (what
// the check before a save asks of a file); a text read only after repairs leaves it as it was.
[[nodiscard]] Result<LibraryDatabase> decode_library_database_text(std::string text,
                                                                   fs::path const& file,
                                                                   LoadRepairs const& repairs,
                                                                   state::Clock const& clock,
                                                                   bool* whole_json = nullptr)
{
    // The reverse of the refusal test in parse_library_text: an oversized text with the marker
    // skips the streaming and goes directly to the parser call below, which refuses it.
    if (text.size() <= MaxCandidateTextBytes || text.find("com.movuna.library") == std::string::npos)
    {
        auto streamed = read_package_streaming(text);
        if (streamed && whole_json != nullptr)
        {
            *whole_json = true; // the reader went through to the end of the text and found nothing after
        }
        // A candidate needs its full tree, so the streamed result is dropped and the text is
        // parsed again below. For that reason the text must not be released before this test.
        if (streamed && !v21_candidate::is_v21_candidate_json(streamed->tree))
        {
            // The size is noted first because the candidate limit still needs it. Swapping with an
            // empty temporary gives the buffer back at once, whereas clear() may keep the
            // capacity.
            std::size_t const size = text.size();
            std::string().swap(text);
            return decode_library_tree(
                std::move(streamed->tree), size, file, repairs, clock, std::move(streamed->videos));
        }
    }
    auto value = parse_library_text(text);
    std::size_t const size = text.size();
    std::string().swap(text);
    if (!value)
    {
        return std::move(value).error();
    }
    return decode_library_tree(std::move(*value), size, file, repairs, clock);
}

} // namespace

// The caller owns the text here, so it cannot be released early, and the whole tree is built at
// once without the streaming. The refusals and the repairs are shared with the file loaders.
Result<LibraryDatabase> decode_library_database_compat(std::string_view text,
                                                       fs::path const& file,
                                                       LoadRepairs const& repairs,
                                                       state::Clock const& clock)
{
    auto value = parse_library_text(text);
    if (!value)
    {
        return std::move(value).error();
    }
    return decode_library_tree(std::move(*value), text.size(), file, repairs, clock);
}

// Returns the database with the sidecar's path and true when a sidecar supplied it, or with no
// path and false when the main file did. The sidecars are tried whether the main file is absent,
// unreadable or undecodable, and the main file is not rewritten here. If all three fail, one error
// carries the reason for each.
Result<LibraryDatabaseLoad> load_existing_library_database_with_recovery(fs::path const& file,
                                                                         LoadRepairs const& repairs,
                                                                         state::Clock const& clock)
{
    std::string primary;
    std::error_code error;
    // The error_code overload does not throw: a failed lookup simply counts as no regular file,
    // and the sidecars get their turn.
    if (fs::is_regular_file(file, error))
    {
        // Taken before the read and compared again after the decode. If the file was replaced or
        // altered in between so that its identity differs, nothing is noted.
        auto const identity = fs_utils::file_identity(file);
        auto text = read_movuna_database_text(file);
        if (!text)
        {
            primary = database::friendly_database_error(file, "读取视频库失败", text.error().message);
        }
        else
        {
            bool whole_json = false;
            auto decoded = decode_library_database_text(std::move(*text), file, repairs, clock, &whole_json);
            if (decoded)
            {
                // Read through as JSON and unchanged meanwhile: the first save's check of the file need
                // not read the whole text once more while the file keeps this identity.
                if (whole_json && identity && fs_utils::file_identity(file) == identity)
                {
                    library_save::note_library_file_checked(file, *identity);
                }
                return LibraryDatabaseLoad{std::move(decoded).value(), std::nullopt, false};
            }
            primary = database::friendly_database_error(file, "解析视频库失败", decoded.error().message);
        }
    }
    else
    {
        primary = "Movuna 文件不存在或当前不可用：" + url::utf8_lossy(file.string());
    }
    std::string notes;
    for (fs::path const& copy :
         {fs_utils::last_good_sidecar_path(file), fs_utils::legacy_last_good_sidecar_path(file)})
    {
        std::string note_error;
        // Existence is not tested beforehand; a missing copy shows up as a read error and goes
        // into the notes with its path.
        auto text = read_movuna_database_text(copy);
        if (!text)
        {
            note_error = text.error().message;
        }
        else
        {
            // Names and dates inferred from the path describe the library, so the main path is passed.
            auto decoded = decode_library_database_text(std::move(*text), file, repairs, clock);
            if (decoded)
            {
                return LibraryDatabaseLoad{std::move(decoded).value(), copy, true};
            }
            note_error = decoded.error().message;
        }
        if (!notes.empty())
        {
            notes += "；";
        }
        notes += url::utf8_lossy(copy.string()) + "：" + note_error;
    }
    return make_error(ErrorKind::Invalid,
                      "主 .mvlb 文件读取或解析失败：" + primary + "\nlast-good 备份恢复失败：" + notes);
}

// Drops the sidecar path and the recovery flag, so a caller that must know whether the data came
// from a backup has to use the function above.
Result<LibraryDatabase>
load_existing_library_database(fs::path const& file, LoadRepairs const& repairs, state::Clock const& clock)
{
    auto loaded = load_existing_library_database_with_recovery(file, repairs, clock);
    if (!loaded)
    {
        return std::move(loaded).error();
    }
    return std::move(loaded->database);
}

// An existing file that cannot be read or decoded is reported as an error: the sidecars are not
// tried, and no new library is written over it. Creation is reached only when stat fails.
Result<LibraryDatabase>
load_library_database(fs::path const& file, LoadRepairs const& repairs, state::Clock const& clock)
{
    struct stat info
    {
    };
    if (::stat(file.c_str(), &info) == 0)
    {
        auto text = read_movuna_database_text(file);
        if (!text)
        {
            return make_error(
                ErrorKind::Io,
                database::friendly_database_error(file, "读取视频库失败", text.error().message));
        }
        auto decoded = decode_library_database_text(std::move(*text), file, repairs, clock);
        if (!decoded)
        {
            return make_error(
                ErrorKind::Invalid,
                database::friendly_database_error(file, "解析视频库失败", decoded.error().message));
        }
        return decoded;
    }
    // A bare file name has no folder to create. A folder that already exists is no error for
    // create_directories.
    if (file.has_parent_path())
    {
        std::error_code error;
        fs::create_directories(file.parent_path(), error);
        if (error)
        {
            return make_error(ErrorKind::Io, state::display_error(error));
        }
    }
    std::string name(database::FallbackLibraryName);
    // A new library is named after the folder it lies in: "/data/Travel/a.mvlb" gives "Travel".
    // Without a folder name, or with one that is not valid UTF-8, the fallback name stays.
    if (std::string folder = file.parent_path().filename().string(); !folder.empty() && state::is_valid_utf8(folder))
    {
        name = folder;
    }
    state::MacDatabasePackage package = state::MacDatabasePackage::defaults(clock);
    package.app_version = database::app_display_version_text();
    package.state.package_app_version = package.app_version;
    package.state.settings.database_display_name = name;
    package.database_name = name;
    package.package_purpose = std::string(state::WorkingLibraryPurpose);
    package.embedded_content = state::working_library_embedded_content();
    // The file is written before the database is returned, so a caller does not receive a new
    // library that failed to reach the disk.
    if (auto written = fs_utils::atomic_write_text(file, json::to_text(package, json::Style::Pretty), false);
        !written)
    {
        return make_error(
            ErrorKind::Io,
            database::friendly_database_error(file, "创建视频库文件失败", written.error().message));
    }
    // The new database carries the facts of the envelope just written, as a read of the file would.
    package.state.package_database_name = package.database_name;
    package.state.package_purpose = package.package_purpose;
    package.state.package_embedded_content = package.embedded_content;
    package.state.package_exported_at = package.exported_at;
    // The move is spelled out because a member of a local object is not moved implicitly on
    // return.
    return std::move(package.state);
}

// Loads every library found in full to count its records, so the cost grows with their total size.
// Only a failure to list the folder is an error; a library that cannot be loaded stays in the
// result without a count.
Result<std::vector<MovunaFileCandidate>> movuna_files_in_root(fs::path const& folder,
                                                              LoadRepairs const& repairs)
{
    auto paths = database::movuna_database_paths_in_root(folder);
    if (!paths)
    {
        return std::move(paths).error();
    }
    struct Inspection
    {
        fs::path path;
        std::optional<std::uint64_t> count;
        std::optional<struct timespec> modified;
    };
    std::vector<Inspection> inspections;
    for (auto const& path : *paths)
    {
        Inspection inspection{path, std::nullopt, std::nullopt};
        struct stat info
        {
        };
        if (::stat(path.c_str(), &info) == 0)
        {
            inspection.modified = info.st_mtim;
        }
        // The count may come from a last-good sidecar, while the modification time above is that
        // of the main file. A count is thus no proof that the main file can be read.
        if (auto loaded = load_existing_library_database_with_recovery(path, repairs))
        {
            inspection.count = loaded->database.record_count();
        }
        inspections.push_back(std::move(inspection));
    }
    // Order of the keys: files with a count first, more records first, known modification time
    // first, newer first, lower type priority, then file name. Counts of 5, none and 12 come out
    // as 12, 5, none; two libraries with 5 records each are settled by their times.
    std::stable_sort(inspections.begin(),
                     inspections.end(),
                     [](Inspection const& a, Inspection const& b)
                     {
                         if (a.count.has_value() != b.count.has_value())
                         {
                             return a.count.has_value();
                         }
                         // Past the test above both counts are present or both absent, so checking
                         // one is enough before reading the two. The times below rely on the same
                         // pattern.
                         if (a.count && *a.count != *b.count)
                         {
                             return *a.count > *b.count;
                         }
                         if (a.modified.has_value() != b.modified.has_value())
                         {
                             return a.modified.has_value();
                         }
                         if (a.modified && (a.modified->tv_sec != b.modified->tv_sec ||
                                            a.modified->tv_nsec != b.modified->tv_nsec))
                         {
                             // Nanoseconds decide only within the same second: 100 s + 5 ns is
                             // newer than 100 s + 2 ns, but older than 101 s + 0 ns.
                             return a.modified->tv_sec != b.modified->tv_sec
                                        ? a.modified->tv_sec > b.modified->tv_sec
                                        : a.modified->tv_nsec > b.modified->tv_nsec;
                         }
                         int const pa = database::movuna_database_type_priority(a.path);
                         int const pb = database::movuna_database_type_priority(b.path);
                         if (pa != pb)
                         {
                             return pa < pb;
                         }
                         // Compares the names byte by byte, without regard to locale.
                         return a.path.filename().native() < b.path.filename().native();
                     });
    std::vector<MovunaFileCandidate> candidates;
    for (auto const& inspection : inspections)
    {
        MovunaFileCandidate candidate;
        candidate.path = url::utf8_lossy(inspection.path.string());
        std::string name = inspection.path.filename().string();
        // A name that is not valid UTF-8 is replaced as a whole by a fixed one, while the path
        // above keeps whatever a lossy conversion can show.
        candidate.file_name = name.empty() || !state::is_valid_utf8(name) ? "Movuna 文件.mvlb" : name;
        if (inspection.modified && inspection.modified->tv_sec >= 0)
        {
            candidate.modified_time = modified_time_text(*inspection.modified);
        }
        candidate.video_count = inspection.count;
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

} // namespace repository::compatibility
