#include "repository/compatibility.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "repository/database.hpp"
#include "repository/fs_utils.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"
#include "url.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace fs = std::filesystem;

namespace repository::compatibility
{

namespace
{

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

[[nodiscard]] bool is_utf8(std::string const& bytes)
{
    return url::utf8_lossy(bytes) == bytes;
}

[[nodiscard]] std::size_t array_size(json::Value const& document, char const* key)
{
    auto const found = document.find(key);
    return found != document.end() && found->is_array() ? found->size() : 0;
}

// Checks one member's JSON kind; the message is the reader's type text.
[[nodiscard]] bool check_member(json::Value const& object,
                                char const* key,
                                bool (json::Value::*is_kind)() const noexcept,
                                std::string_view expected,
                                std::string& error)
{
    auto const found = object.find(key);
    if (found == object.end() || (found.value().*is_kind)())
    {
        return true;
    }
    error = json::invalid_type_text(*found, expected);
    return false;
}

[[nodiscard]] bool check_u32(json::Value const& object, char const* key, std::string& error)
{
    auto const found = object.find(key);
    if (found == object.end())
    {
        return true;
    }
    if (!found->is_number_unsigned())
    {
        error = json::invalid_type_text(*found, "u32");
        return false;
    }
    if (found->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    {
        error = "invalid value: " + json::unexpected_text(*found) + ", expected u32";
        return false;
    }
    return true;
}

// The document keys whose kinds the reader checks before the records' own readers see them.
[[nodiscard]] bool check_document(json::Value const& document, std::string& error)
{
    if (!document.is_object())
    {
        error = json::invalid_type_text(document, "struct LibraryDatabase");
        return false;
    }
    return check_u32(document, "schemaVersion", error) &&
           check_u32(document, "compatibilityVersion", error) &&
           check_member(
               document, "repositoryMetadata", &json::Value::is_object, "struct RepositoryMetadata", error) &&
           check_member(document, "recentRepositories", &json::Value::is_array, "a sequence", error) &&
           check_member(document, "settings", &json::Value::is_object, "struct AppSettings", error) &&
           check_member(document, "videos", &json::Value::is_array, "a sequence", error) &&
           check_member(document, "downloadTaskHistory", &json::Value::is_array, "a sequence", error) &&
           check_member(document, "deletedTaskHistory", &json::Value::is_array, "a sequence", error) &&
           check_member(document, "taskCenterArchivedRecords", &json::Value::is_array, "a sequence", error) &&
           check_member(document, "runtimeLogs", &json::Value::is_array, "a sequence", error);
}

[[nodiscard]] bool check_envelope(json::Value const& envelope, std::string& error)
{
    return check_u32(envelope, "formatVersion", error) &&
           check_member(envelope, "appVersion", &json::Value::is_string, "a string", error) &&
           check_member(envelope, "databaseName", &json::Value::is_string, "a string", error) &&
           check_member(envelope, "exportedAt", &json::Value::is_string, "a string", error) &&
           check_member(envelope, "packagePurpose", &json::Value::is_string, "a string", error) &&
           check_member(envelope,
                        "embeddedContent",
                        &json::Value::is_object,
                        "struct DatabaseEmbeddedContent",
                        error) &&
           check_member(envelope, "coverAssetsByTaskID", &json::Value::is_object, "a map", error) &&
           check_member(envelope, "firstFrameAssetsByVideoID", &json::Value::is_object, "a map", error) &&
           check_document(envelope.at("state"), error);
}

[[nodiscard]] std::string string_member(json::Value const& object, char const* key)
{
    auto const found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

[[nodiscard]] json::Value& settings_of(LibraryDatabase& database)
{
    json::Value& settings = database.document["settings"];
    if (!settings.is_object())
    {
        settings = json::Value::object();
    }
    return settings;
}

// A new library's document, keys in declaration order when written from a record.
[[nodiscard]] json::Value new_document(json::Value settings)
{
    json::Value document = json::Value::object();
    document["schemaVersion"] = 2u;
    document["compatibilityVersion"] = 1u;
    document["repositoryMetadata"] = json::Value{
        {"displayName", ""}, {"rootPath", ""}, {"databasePath", ""}, {"createdAt", ""}, {"updatedAt", ""}};
    document["recentRepositories"] = json::Value::array();
    document["settings"] = std::move(settings);
    document["videos"] = json::Value::array();
    document["downloadTaskHistory"] = json::Value::array();
    document["deletedTaskHistory"] = json::Value::array();
    document["taskCenterArchivedRecords"] = json::Value::array();
    document["runtimeLogs"] = json::Value::array();
    return document;
}

[[nodiscard]] json::Value working_embedded_content()
{
    return json::Value{{"speechTranscripts", false},
                       {"ocrTranscripts", false},
                       {"creativeTranscripts", false},
                       {"coverImages", "none"},
                       {"firstFrameImages", "none"},
                       {"taskCenterHistory", true},
                       {"videoFiles", false}};
}

// The declaration-order text of a new, empty library file.
[[nodiscard]] std::string new_library_text(LibraryDatabase const& database)
{
    std::string text;
    json::Writer writer(text, json::Style::Pretty);
    writer.begin_object();
    writer.key("formatVersion");
    writer.u64(database.format_version);
    writer.key("appVersion");
    writer.string(database.app_version);
    writer.key("databaseName");
    writer.string(database.database_name);
    writer.key("exportedAt");
    writer.string(database.exported_at);
    writer.key("packagePurpose");
    writer.string(database.package_purpose);
    writer.key("embeddedContent");
    writer.begin_object();
    for (char const* flag : {"speechTranscripts", "ocrTranscripts", "creativeTranscripts"})
    {
        writer.key(flag);
        writer.boolean(false);
    }
    writer.key("coverImages");
    writer.string("none");
    writer.key("firstFrameImages");
    writer.string("none");
    writer.key("taskCenterHistory");
    writer.boolean(true);
    writer.key("videoFiles");
    writer.boolean(false);
    writer.end_object();
    writer.key("state");
    writer.begin_object();
    for (char const* key : {"schemaVersion",
                            "compatibilityVersion",
                            "repositoryMetadata",
                            "recentRepositories",
                            "settings",
                            "videos",
                            "downloadTaskHistory",
                            "deletedTaskHistory",
                            "taskCenterArchivedRecords",
                            "runtimeLogs"})
    {
        writer.key(key);
        writer.value(database.document.at(key));
    }
    writer.end_object();
    writer.key("coverAssetsByTaskID");
    writer.begin_object();
    writer.end_object();
    writer.key("firstFrameAssetsByVideoID");
    writer.begin_object();
    writer.end_object();
    writer.end_object();
    return text;
}

[[nodiscard]] std::string modified_time_text(struct timespec const& at)
{
    if (at.tv_sec < 0)
    {
        return {};
    }
    std::time_t const shifted = at.tv_sec + 8 * 3600;
    std::tm parts{};
    gmtime_r(&shifted, &parts);
    char buffer[64];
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

} // namespace

std::uint64_t LibraryDatabase::record_count() const
{
    return std::max(array_size(document, "videos"), array_size(document, "downloadTaskHistory"));
}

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
        int const failed = errno;
        ::close(fd);
        return io_error(failed);
    }
    if (!S_ISREG(info.st_mode))
    {
        ::close(fd);
        return make_error(ErrorKind::Invalid, std::string(NotRegularFileText));
    }
    if (static_cast<std::uint64_t>(info.st_size) > MaxDatabaseFileBytes)
    {
        ::close(fd);
        return make_error(ErrorKind::Invalid, std::string(TooLargeText));
    }
    std::string text;
    text.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    while (true)
    {
        if (filled == text.size())
        {
            // The file may have grown since fstat; keep within the limit.
            if (text.size() >= MaxDatabaseFileBytes + 1)
            {
                break;
            }
            text.resize(std::min<std::size_t>(text.size() + 65536, MaxDatabaseFileBytes + 1));
        }
        ssize_t const got = ::read(fd, text.data() + filled, text.size() - filled);
        if (got < 0)
        {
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
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    text.resize(filled);
    if (text.size() > MaxDatabaseFileBytes)
    {
        return make_error(ErrorKind::Invalid, std::string(TooLargeText));
    }
    if (!is_utf8(text))
    {
        return make_error(ErrorKind::Invalid, "stream did not contain valid UTF-8");
    }
    return text;
}

void normalize_compat_date_values_in_json_value(json::Value& value)
{
    if (value.is_array())
    {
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
            member = json::write(member);
        }
        else
        {
            normalize_compat_date_values_in_json_value(member);
        }
    }
}

void normalize_loaded_database(LibraryDatabase& database,
                               fs::path const& file,
                               LoadRepairs const& repairs,
                               state::Clock const& clock)
{
    json::Value& document = database.document;
    for (char const* key : {"schemaVersion", "compatibilityVersion"})
    {
        if (!document.contains(key) ||
            (document[key].is_number_unsigned() && document[key].get<std::uint64_t>() == 0))
        {
            document[key] =
                document.contains(key) ? 1u : (std::string_view(key) == "schemaVersion" ? 2u : 1u);
        }
    }
    json::Value& settings = settings_of(database);
    if (state::is_blank(string_member(settings, "databaseDisplayName")))
    {
        settings["databaseDisplayName"] = database::inferred_library_name(file);
    }
    if (state::is_blank(string_member(settings, "activeMovunaFileCreationDateText")))
    {
        settings["activeMovunaFileCreationDateText"] = database::detected_database_date_text(file, clock);
    }
    if (repairs.normalize_settings)
    {
        repairs.normalize_settings(settings);
    }
    for (char const* list : {"videos", "downloadTaskHistory", "deletedTaskHistory"})
    {
        if (!document.contains(list) || !document[list].is_array())
        {
            document[list] = json::Value::array();
        }
    }
    if (repairs.normalize_video)
    {
        for (auto& video : document["videos"])
        {
            repairs.normalize_video(video);
        }
    }
    for (char const* list : {"downloadTaskHistory", "deletedTaskHistory"})
    {
        if (repairs.normalize_task_links)
        {
            for (auto& task : document[list])
            {
                repairs.normalize_task_links(task);
            }
        }
    }
    for (char const* list : {"downloadTaskHistory", "deletedTaskHistory"})
    {
        if (repairs.normalize_task_rich_html)
        {
            for (auto& task : document[list])
            {
                repairs.normalize_task_rich_html(task);
            }
        }
    }
    if (document["videos"].empty() && !document["downloadTaskHistory"].empty() &&
        repairs.video_from_download_task)
    {
        for (auto const& task : document["downloadTaskHistory"])
        {
            bool const completed = task.is_object() && string_member(task, "stateRaw") == "completed";
            bool const has_file = task.is_object() && task.contains("downloadedVideoPath") &&
                                  task["downloadedVideoPath"].is_string();
            if (completed || has_file)
            {
                if (auto video = repairs.video_from_download_task(task))
                {
                    document["videos"].push_back(std::move(*video));
                }
            }
        }
    }
}

Result<LibraryDatabase> decode_library_database_compat(std::string_view text,
                                                       fs::path const& file,
                                                       LoadRepairs const& repairs,
                                                       state::Clock const& clock)
{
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
    normalize_compat_date_values_in_json_value(value);
    if (repairs.normalize_settings_aliases)
    {
        repairs.normalize_settings_aliases(value);
    }
    LibraryDatabase database;
    database.app_version = database::app_display_version_text();
    database.exported_at = state::now_text(clock);
    if (value.is_object() && value.contains("state"))
    {
        std::string error;
        if (!check_envelope(value, error))
        {
            return make_error(ErrorKind::Invalid, "Mac 数据库包结构不兼容：" + error);
        }
        database.document = std::move(value["state"]);
        if (auto found = value.find("formatVersion"); found != value.end())
        {
            database.format_version = std::max<std::uint32_t>(1, found->get<std::uint32_t>());
        }
        if (std::string version = string_member(value, "appVersion"); !state::is_blank(version))
        {
            database.app_version = std::move(version);
        }
        if (std::string exported = string_member(value, "exportedAt"); !state::is_blank(exported))
        {
            database.exported_at = std::move(exported);
        }
        if (value.contains("databaseName"))
        {
            database.database_name = string_member(value, "databaseName");
        }
        database.package_purpose = string_member(value, "packagePurpose");
        if (auto found = value.find("embeddedContent"); found != value.end())
        {
            database.embedded_content = std::move(*found);
        }
        if (auto found = value.find("coverAssetsByTaskID"); found != value.end())
        {
            database.cover_assets_by_task_id = found->get<json::Object>();
        }
        if (auto found = value.find("firstFrameAssetsByVideoID"); found != value.end())
        {
            database.first_frame_assets_by_video_id = found->get<json::Object>();
        }
        for (auto& [key, member] : value.items())
        {
            static constexpr std::array<std::string_view, 9> Known = {"formatVersion",
                                                                      "appVersion",
                                                                      "databaseName",
                                                                      "exportedAt",
                                                                      "packagePurpose",
                                                                      "embeddedContent",
                                                                      "state",
                                                                      "coverAssetsByTaskID",
                                                                      "firstFrameAssetsByVideoID"};
            if (std::find(Known.begin(), Known.end(), key) == Known.end())
            {
                database.package_extra_fields.insert_or_assign(key, std::move(member));
            }
        }
        json::Value& settings = settings_of(database);
        std::string const name = string_member(settings, "databaseDisplayName");
        if (state::is_blank(name) || name == database::UnnamedDatabaseName)
        {
            settings["databaseDisplayName"] = state::is_blank(database.database_name)
                                                  ? database::inferred_library_name(file)
                                                  : database.database_name;
        }
    }
    else
    {
        std::string error;
        if (!check_document(value, error))
        {
            return make_error(ErrorKind::Invalid, "视频库结构不兼容：" + error);
        }
        database.document = std::move(value);
    }
    normalize_loaded_database(database, file, repairs, clock);
    return database;
}

Result<LibraryDatabaseLoad> load_existing_library_database_with_recovery(fs::path const& file,
                                                                         LoadRepairs const& repairs,
                                                                         state::Clock const& clock)
{
    std::string primary;
    std::error_code error;
    if (fs::is_regular_file(file, error))
    {
        auto text = read_movuna_database_text(file);
        if (!text)
        {
            primary = database::friendly_database_error(file, "读取视频库失败", text.error().message);
        }
        else
        {
            auto decoded = decode_library_database_compat(*text, file, repairs, clock);
            if (decoded)
            {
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
        auto text = read_movuna_database_text(copy);
        if (!text)
        {
            note_error = text.error().message;
        }
        else
        {
            // Names and dates inferred from the path describe the library, so the main path is passed.
            auto decoded = decode_library_database_compat(*text, file, repairs, clock);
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

Result<LibraryDatabase> load_library_database(fs::path const& file,
                                              json::Value const& default_settings,
                                              LoadRepairs const& repairs,
                                              state::Clock const& clock)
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
        auto decoded = decode_library_database_compat(*text, file, repairs, clock);
        if (!decoded)
        {
            return make_error(
                ErrorKind::Invalid,
                database::friendly_database_error(file, "解析视频库失败", decoded.error().message));
        }
        return decoded;
    }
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
    if (std::string folder = file.parent_path().filename().string(); !folder.empty() && is_utf8(folder))
    {
        name = folder;
    }
    json::Value settings = default_settings.is_object() ? default_settings : json::Value::object();
    settings["databaseDisplayName"] = name;
    LibraryDatabase database;
    database.document = new_document(std::move(settings));
    database.app_version = database::app_display_version_text();
    database.exported_at = state::now_text(clock);
    database.database_name = name;
    database.package_purpose = "workingLibrary";
    database.embedded_content = working_embedded_content();
    if (auto written = fs_utils::atomic_write_text(file, new_library_text(database), false); !written)
    {
        return make_error(
            ErrorKind::Io,
            database::friendly_database_error(file, "创建视频库文件失败", written.error().message));
    }
    return database;
}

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
        if (auto loaded = load_existing_library_database_with_recovery(path, repairs))
        {
            inspection.count = loaded->database.record_count();
        }
        inspections.push_back(std::move(inspection));
    }
    std::stable_sort(inspections.begin(),
                     inspections.end(),
                     [](Inspection const& a, Inspection const& b)
                     {
                         if (a.count.has_value() != b.count.has_value())
                         {
                             return a.count.has_value();
                         }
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
                         return a.path.filename().native() < b.path.filename().native();
                     });
    std::vector<MovunaFileCandidate> candidates;
    for (auto const& inspection : inspections)
    {
        MovunaFileCandidate candidate;
        candidate.path = url::utf8_lossy(inspection.path.string());
        std::string name = inspection.path.filename().string();
        candidate.file_name = name.empty() || !is_utf8(name) ? "Movuna 文件.mvlb" : name;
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
