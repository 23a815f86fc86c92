/*
 * Restores images embedded as base64 in a library package to real files and points the library's
 * tasks and videos at them. persist_imported_cover_assets drives the work: it takes the two asset
 * tables out of the database, decodes each image, derives a file name, and lets place_image reuse
 * an identical file or write a new one without replacing anything. The covers written or reused go
 * into one table keyed by id, which then fills the path fields of tasks first and videos after, so
 * covers must be placed before either is updated. First frames follow in a folder of their own,
 * matched to videos by id alone. One bad image is counted and described in the report while the
 * rest continue, and the report can then become a runtime log entry.
 */
#include "repository/export_images.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "repository/relink.hpp"
#include "repository/task_match.hpp"
#include "state/error_text.hpp"
#include "state/runtime_log.hpp"
#include "state/text.hpp"

namespace repository::export_
{
namespace
{

namespace fs = std::filesystem;

// Lower case and without a dot, because normalized_database_image_extension compares them with an
// input already brought into that form. A match is returned as it stands, so "jpeg" given as an
// extension stays "jpeg", while the MIME type "image/jpeg" yields "jpg".
constexpr std::array<std::string_view, 6> KnownExtensions = {"jpeg", "webp", "heic", "jpg", "png", "gif"};
// Looked for inside a MIME type, in this order; "jpeg" before "jpg" only matters for the name found.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> MimeHints = {
    {{"jpeg", "jpg"}, {"jpg", "jpg"}, {"png", "png"}, {"gif", "gif"}, {"webp", "webp"}, {"heic", "heic"}}};
// A name a racing writer keeps taking is not worth more attempts than this.
constexpr int MaxPlacementAttempts = 64;

[[nodiscard]] std::string path_text(fs::path const& path)
{
    return url::utf8_lossy(path.native());
}

[[nodiscard]] std::string system_error_text(std::error_code const& error)
{
    return state::display_error(error);
}

// Anything at the name, a dangling symbolic link included.
[[nodiscard]] bool occupied(fs::path const& path)
{
    std::error_code error;
    auto const status = fs::symlink_status(path, error);
    // A name whose state cannot be read counts as taken: writing there could replace something.
    return error ? error != std::errc::no_such_file_or_directory : fs::exists(status);
}

// Stem and extension of a file name as UTF-8: the extension is what follows the last "." unless the
// name starts with its only ".".
struct NameParts
{
    std::string stem;
    // Absent when the name has no extension, empty when it ends in a dot: "a." gives the stem "a"
    // and an extension of no characters. unique_database_cover_path relies on the difference to
    // put the dot back only where there was one.
    std::optional<std::string> extension;
};

// "a.tar.gz" splits into "a.tar" and "gz"; ".cover" has its last dot at position 0, so it is all
// stem. Expects a bare name: a separator in the input is not treated specially.
[[nodiscard]] NameParts split_name(std::string_view name)
{
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
    {
        return {std::string(name), std::nullopt};
    }
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

// The stem of a name's last "/"-separated component, as the platform reads a file name; absent for
// an empty component, "." and "..".
[[nodiscard]] std::optional<std::string> last_component_stem(std::string_view text)
{
    // Trailing slashes do not make the last component empty: "clips/a.mp4/" still gives "a". Text
    // made only of slashes ends up empty and returns nothing below.
    while (!text.empty() && text.back() == '/')
    {
        text.remove_suffix(1);
    }
    auto const slash = text.rfind('/');
    auto const name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
    {
        return std::nullopt;
    }
    return split_name(name).stem;
}

// Covers 0x00 to 0x1F, DEL and 0x80 to 0x9F. The last range also matters for text that is not
// valid UTF-8, which safe_database_cover_stem checks byte by byte with this same test.
[[nodiscard]] bool is_control(char32_t c) noexcept
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Decodes one UTF-8 sequence starting at `i` (valid input only); returns the code point and advances.
[[nodiscard]] char32_t next_code_point(std::string_view text, std::size_t& i) noexcept
{
    auto const lead = static_cast<unsigned char>(text[i]);
    // The lead byte alone decides the length, which is why the input must be valid. For E4 B8 AD
    // the length is 3 and the lead leaves 0x4; the loop makes 0x138 and then 0x4E2D, and `i` moves
    // on by 3.
    int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1   ? lead
                 : length == 2 ? (lead & 0x1F)
                 : length == 3 ? (lead & 0x0F)
                               : (lead & 0x07);
    for (int k = 1; k < length && i + k < text.size(); ++k)
    {
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += static_cast<std::size_t>(length);
    return c;
}

// Every failure to measure, open or read the file counts as "different". The caller then writes
// another copy under a free name, which costs space but never points a record at an image that was
// not compared.
[[nodiscard]] bool same_bytes(fs::path const& file, std::string_view bytes)
{
    std::error_code error;
    auto const size = fs::file_size(file, error);
    // Sizes first: most candidates differ there and need not be read.
    if (error || size != bytes.size())
    {
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in)
    {
        return false;
    }
    // The whole content is compared, not just the size, so a file that changed after its size was
    // taken still gives the right answer.
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !in.bad() && content == bytes;
}

// True when `folder` resolves (links followed) to `root` or a folder inside it.
[[nodiscard]] bool resolves_within(fs::path const& folder, fs::path const& root)
{
    std::error_code error;
    auto const real_folder = fs::canonical(folder, error);
    if (error)
    {
        return false;
    }
    auto const real_root = fs::canonical(root, error);
    if (error)
    {
        return false;
    }
    // Compares whole path components rather than characters, so "/data/lib2" is not inside
    // "/data/lib". The folder is within the root when every component of the root was matched,
    // which includes the two being equal.
    auto const mismatch =
        std::mismatch(real_root.begin(), real_root.end(), real_folder.begin(), real_folder.end());
    return mismatch.first == real_root.end();
}

// Creates the image folder; an error sentence's system part when it cannot be used.
[[nodiscard]] std::optional<std::string> prepare_folder(fs::path const& folder, fs::path const& target_root)
{
    std::error_code error;
    // Has to come before resolves_within, since canonical fails on a path that does not exist. A
    // folder that is already there is not an error, so repeated imports into one library work.
    fs::create_directories(folder, error);
    if (error)
    {
        return system_error_text(error);
    }
    if (!fs::is_directory(folder, error))
    {
        return system_error_text(std::make_error_code(std::errc::not_a_directory));
    }
    // A folder that is a link to elsewhere would carry the library file's images out of the library.
    if (!resolves_within(folder, target_root))
    {
        return std::string("该文件夹指向视频库文件夹之外，未写入");
    }
    return std::nullopt;
}

// NameTaken is the outcome place_image answers with another name; Failed ends the attempt and is
// the only one for which write_new_file fills in `failure`.
enum class WriteOutcome : unsigned char
{
    Written,
    NameTaken,
    Failed,
};

// Writes `bytes` to a temporary file in the folder, then gives it the name `target` only when that
// name is free: a reader never sees a half-written image, and nothing already there is replaced.
[[nodiscard]] WriteOutcome
write_new_file(fs::path const& target, std::string_view bytes, std::error_code& failure)
{
    // Placed in the target's own folder because neither a rename nor a hard link can cross file
    // systems. The random part keeps simultaneous writers apart, and O_EXCL below refuses the name
    // if it exists anyway.
    fs::path const temp =
        target.parent_path() / (".movuna-image-" + uuid::to_string(uuid::new_v4()) + ".tmp");
    int const fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
    {
        failure = std::error_code(errno, std::system_category());
        return WriteOutcome::Failed;
    }
    std::string_view rest = bytes;
    while (!rest.empty())
    {
        auto const n = ::write(fd, rest.data(), rest.size());
        // A signal that interrupts the call before any byte was written is no failure; the same
        // bytes are tried again.
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        // A write that returns 0 sets no errno, so EIO stands in for it; without this case the
        // loop would spin forever on the same rest.
        if (n <= 0)
        {
            failure = std::error_code(n < 0 ? errno : EIO, std::system_category());
            ::close(fd);
            ::unlink(temp.c_str());
            return WriteOutcome::Failed;
        }
        // write may accept only part of the data. With 100 bytes left and 60 accepted, the next
        // round sends the last 40.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0)
    {
        failure = std::error_code(errno, std::system_category());
        ::unlink(temp.c_str());
        return WriteOutcome::Failed;
    }
    int placed = -1;
    // Zero here means "no verdict yet" and leads to the hard link attempt below. It stays zero
    // when the platform has no renameat2 number, and is set back to zero when the kernel or file
    // system does not support the call or its flag.
    int place_error = 0;
#ifdef SYS_renameat2
    placed = static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE));
    place_error = placed == 0 ? 0 : errno;
    // Only these two errors mean the operation is unsupported. Others, EEXIST among them, are real
    // answers and must skip the link attempt, or a taken name would be tried twice.
    if (placed != 0 && (place_error == EINVAL || place_error == ENOSYS))
    {
        placed = -1;
        place_error = 0;
    }
    else if (placed == 0)
    {
        // No unlink is needed here: the rename moved the temporary name itself. After a successful
        // link the file has two names, so that branch removes the temporary one.
        return WriteOutcome::Written;
    }
#endif
    if (place_error == 0)
    {
        // File systems without renameat2: a hard link cannot replace a name either.
        placed = ::link(temp.c_str(), target.c_str());
        place_error = placed == 0 ? 0 : errno;
        ::unlink(temp.c_str());
        if (placed == 0)
        {
            return WriteOutcome::Written;
        }
    }
    else
    {
        ::unlink(temp.c_str());
    }
    if (place_error == EEXIST)
    {
        return WriteOutcome::NameTaken;
    }
    failure = std::error_code(place_error, std::system_category());
    return WriteOutcome::Failed;
}

// Success is an empty `failure`, whether the file was written or reused. `target` is filled in
// every case, so that error messages can name the path.
struct Placement
{
    fs::path target; // where the image is, or where writing it failed
    bool reused = false;
    std::optional<std::error_code> failure;
};

// Chooses where one image goes and writes it there unless an identical file is reused.
[[nodiscard]] Placement
place_image(fs::path const& folder, std::string const& wanted_name, std::string_view bytes)
{
    // A free name is written at once, without searching for a duplicate. Only when it is taken are
    // the files of the same name family compared: with a different "clip.jpg" and an identical
    // "clip-2.jpg" present, the second is reused; with no identical one, the image gets the next
    // free number.
    fs::path target = folder / wanted_name;
    if (occupied(target))
    {
        if (auto hit = reusable_database_cover_path(folder, wanted_name, bytes))
        {
            return Placement{std::move(*hit), true, std::nullopt};
        }
        target = unique_database_cover_path(folder, wanted_name);
    }
    for (int attempt = 0; attempt < MaxPlacementAttempts; ++attempt)
    {
        // Only a taken name leads to another round. A full disk or a missing permission would meet
        // the next name just the same, so Failed returns immediately.
        std::error_code failure;
        switch (write_new_file(target, bytes, failure))
        {
        case WriteOutcome::Written:
            return Placement{std::move(target), false, std::nullopt};
        case WriteOutcome::Failed:
            return Placement{std::move(target), false, failure};
        case WriteOutcome::NameTaken:
            // Someone took the name since it was chosen: the next free one.
            target = unique_database_cover_path(folder, wanted_name);
            break;
        }
    }
    // Every attempt lost its name to another writer; this is reported as an ordinary failure for
    // this one image.
    return Placement{std::move(target), false, std::make_error_code(std::errc::file_exists)};
}

[[nodiscard]] std::optional<std::string> cover_stem(std::string_view key,
                                                    state::DownloadTaskSnapshot const* task)
{
    std::optional<std::string> stem;
    if (task != nullptr && task->downloaded_video_path && !state::is_blank(*task->downloaded_video_path))
    {
        stem = portable_path_file_stem(*task->downloaded_video_path);
    }
    else if (task != nullptr && ascii::to_lower(state::trim(task->link)).starts_with("file://"))
    {
        stem = portable_path_file_stem(task->link);
    }
    if (!stem)
    {
        stem = safe_database_cover_stem(key);
    }
    return stem;
}

// Falls back to the first-frame folder's name when the file name leaves nothing usable. A NUL is
// refused because the system calls would end the path there. Unlike cover_stem, characters such as
// ":" or "?" are kept, so the image's name stays that of the video file.
[[nodiscard]] std::string first_frame_stem(std::string_view file_name)
{
    // Only the last component: a record's file name never chooses the folder.
    auto stem = last_component_stem(file_name);
    if (!stem || !state::is_valid_utf8(*stem) || state::is_blank(*stem) ||
        stem->find('\0') != std::string::npos)
    {
        return std::string(FirstFrameFolderName);
    }
    return std::move(*stem);
}

} // namespace

// The declared extension wins when it is known, then the MIME type, then "jpg"; the result is
// always one of the known names, lower case and without a dot. ".PNG" gives "png", and "bin" with
// "image/webp" gives "webp". The image bytes are not consulted.
std::string normalized_database_image_extension(std::string_view extension, std::string_view mime_type)
{
    auto trimmed = state::trim(extension);
    while (!trimmed.empty() && trimmed.front() == '.')
    {
        trimmed.remove_prefix(1);
    }
    auto const lower = ascii::to_lower(trimmed);
    for (auto const known : KnownExtensions)
    {
        if (lower == known)
        {
            return lower;
        }
    }
    auto const mime = ascii::to_lower(state::trim(mime_type));
    for (auto const& [hint, name] : MimeHints)
    {
        if (mime.find(hint) != std::string::npos)
        {
            return std::string(name);
        }
    }
    return "jpg";
}

// Replaces path separators, characters that common file systems reserve, and control characters by
// "_", one for one, then trims blanks and trailing dots. " a/b?.. " becomes "a_b_". Text with
// nothing left, such as "..", gives no stem, so callers need a fallback.
std::optional<std::string> safe_database_cover_stem(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    auto const valid = state::is_valid_utf8(text);
    while (i < text.size())
    {
        std::size_t const start = i;
        // Invalid UTF-8 is taken one byte at a time, since next_code_point accepts valid input
        // only. Bytes from 0x80 to 0x9F then count as control characters and turn into "_", while
        // higher ones are copied.
        char32_t const c = valid ? next_code_point(text, i) : static_cast<unsigned char>(text[i++]);
        bool const forbidden = c == '"' || c == '%' || c == '*' || c == '/' || c == ':' || c == '<' ||
                               c == '>' || c == '?' || c == '\\' || c == '|' || is_control(c);
        if (forbidden)
        {
            out += '_';
        }
        else
        {
            out.append(text.substr(start, i - start));
        }
    }
    std::string_view result = state::trim(out);
    while (!result.empty() && result.back() == '.')
    {
        result.remove_suffix(1);
    }
    // Removing the dots can uncover a blank: "a ." becomes "a " and only this second trim makes it
    // "a".
    result = state::trim(result);
    if (result.empty())
    {
        return std::nullopt;
    }
    return std::string(result);
}

// Accepts both slash kinds whatever the platform, because a stored path may come from another
// system: C:\media\Trip.mp4 gives "Trip" here too. The stem then passes through
// safe_database_cover_stem, so the result can be used as a file name directly.
std::optional<std::string> portable_path_file_stem(std::string_view stored)
{
    auto text = state::trim(stored);
    while (!text.empty() && (text.back() == '/' || text.back() == '\\'))
    {
        text.remove_suffix(1);
    }
    auto const separator = text.find_last_of("/\\");
    auto const name = separator == std::string_view::npos ? text : text.substr(separator + 1);
    if (name.empty())
    {
        return std::nullopt;
    }
    auto const stem = split_name(name).stem;
    if (stem.empty() || !state::is_valid_utf8(stem))
    {
        return std::nullopt;
    }
    return safe_database_cover_stem(stem);
}

// Returns the wanted name when free, else numbers it from 2 before the extension: "clip.jpg",
// "clip-2.jpg", "clip-3.jpg". Nothing is reserved: the name may be taken before it is used, which
// is why write_new_file refuses to replace and place_image asks again.
fs::path unique_database_cover_path(fs::path const& folder, std::string_view wanted_name)
{
    fs::path candidate = folder / std::string(wanted_name);
    if (!occupied(candidate))
    {
        return candidate;
    }
    auto parts = split_name(wanted_name);
    if (parts.stem.empty())
    {
        parts.stem = "cover";
    }
    for (std::uint64_t n = 2;; ++n)
    {
        std::string name = parts.stem + "-" + std::to_string(n);
        if (parts.extension)
        {
            name += "." + *parts.extension;
        }
        candidate = folder / name;
        if (!occupied(candidate))
        {
            return candidate;
        }
    }
}

// Finds a file in the folder with exactly these bytes whose name belongs to the wanted one's
// family, so that importing the same package again does not pile up copies. The wanted name itself
// is checked first; an unreadable folder simply means nothing to reuse.
std::optional<fs::path>
reusable_database_cover_path(fs::path const& folder, std::string_view wanted_name, std::string_view bytes)
{
    fs::path const wanted = folder / std::string(wanted_name);
    std::error_code error;
    if (fs::is_regular_file(wanted, error) && same_bytes(wanted, bytes))
    {
        return wanted;
    }
    auto const parts = split_name(wanted_name);
    auto const wanted_extension = ascii::to_lower(parts.extension.value_or(""));
    fs::directory_iterator it(folder, error);
    if (error)
    {
        return std::nullopt;
    }
    for (; it != fs::directory_iterator(); it.increment(error))
    {
        if (error)
        {
            return std::nullopt;
        }
        fs::path const& path = it->path();
        if (path == wanted)
        {
            continue;
        }
        std::error_code entry_error;
        if (!fs::is_regular_file(path, entry_error))
        {
            continue;
        }
        auto const name = path.filename().native();
        if (!state::is_valid_utf8(name))
        {
            continue;
        }
        auto const entry = split_name(name);
        // Case is ignored, but "jpg" and "jpeg" remain different extensions, so an identical image
        // under the other spelling is not reused.
        if (!entry.extension || ascii::to_lower(*entry.extension) != wanted_extension)
        {
            continue;
        }
        // Accepts "clip" and what unique_database_cover_path makes of it, such as "clip-2". The
        // prefix also lets "clip-old" through, which does no harm, as the bytes still have to
        // match.
        if (entry.stem != parts.stem && !entry.stem.starts_with(parts.stem + "-"))
        {
            continue;
        }
        if (same_bytes(path, bytes))
        {
            return path;
        }
    }
    return std::nullopt;
}

// Keeps two forms of the location: the full path for direct use and the path relative to the
// library folder in a custom field. A task without an entry, including one whose cover failed,
// keeps its earlier values.
void apply_imported_cover_to_task(state::DownloadTaskSnapshot& task, WrittenCoverTable const& table)
{
    auto const found = table.find(uuid::to_string(task.id));
    if (found == table.end())
    {
        return;
    }
    task.post_cover_url = found->second.absolute_path;
    task.custom_field_values.insert_or_assign(std::string(RelativeCoverPathKey), found->second.relative_path);
}

// The database leaves here without its embedded images, whether or not they could be stored; what
// failed is known only from the returned report. With no images at all, nothing is touched and no
// folder is created.
DatabaseCoverImportReport persist_imported_cover_assets(state::LibraryDatabase& database,
                                                        fs::path const& target_folder)
{
    auto covers = std::exchange(database.package_cover_assets_by_task_id, {});
    auto first_frames = std::exchange(database.package_first_frame_assets_by_video_id, {});
    DatabaseCoverImportReport report;
    if (covers.empty() && first_frames.empty())
    {
        return report;
    }

    // Holds only covers that now exist as files, reused ones included. Everything that updates
    // tasks and videos below reads this table, so a failed cover cannot put a path into a record.
    WrittenCoverTable written;
    if (!covers.empty())
    {
        fs::path const folder = target_folder / std::string(CoverFolderName);
        if (auto problem = prepare_folder(folder, target_folder))
        {
            // The whole batch counts as failed but gets a single error line, so `failed` can be
            // larger than the number of lines in `errors`.
            report.failed += covers.size();
            report.errors.push_back("无法创建封面目录 " + path_text(folder) + "：" + *problem);
        }
        else
        {
            // Pointers into the two task lists, valid because neither list changes while the map
            // is in use. The deleted tasks are entered second, so they win if an id occurs in both
            // lists.
            std::map<std::string, state::DownloadTaskSnapshot const*, std::less<>> tasks;
            for (auto const* list : {&database.download_task_history, &database.deleted_task_history})
            {
                for (auto const& task : *list)
                {
                    tasks.insert_or_assign(uuid::to_string(task.id), &task);
                }
            }
            for (auto const& [key, asset] : covers)
            {
                auto bytes = base64::decode(state::trim(asset.base64_data));
                if (!bytes)
                {
                    ++report.failed;
                    report.errors.push_back("任务 " + key + "：封面 base64 损坏（" + bytes.error().message +
                                            "）");
                    continue;
                }
                if (bytes->empty())
                {
                    ++report.failed;
                    report.errors.push_back("任务 " + key + "：封面数据为空");
                    continue;
                }
                auto const extension =
                    normalized_database_image_extension(asset.file_extension, asset.mime_type);
                // A key that matches no task does not stop the import: the cover is still written,
                // named after the key, and may still belong to a video with that id.
                auto const task = tasks.find(key);
                auto const stem = cover_stem(key, task == tasks.end() ? nullptr : task->second)
                                      .value_or(std::string("cover"));
                std::string const wanted = stem + "." + extension;
                auto const placement = place_image(folder, wanted, *bytes);
                if (placement.failure)
                {
                    ++report.failed;
                    report.errors.push_back("任务 " + key + "：封面写入 " + path_text(placement.target) +
                                            " 失败（" + system_error_text(*placement.failure) + "）");
                    continue;
                }
                ++(placement.reused ? report.reused : report.written);
                // The relative path is always built with "/" and from the name finally used, so a
                // cover that ended up as "clip-2.jpg" is recorded under that name.
                written.insert_or_assign(key,
                                         WrittenCover{path_text(placement.target),
                                                      std::string(CoverFolderName) + "/" +
                                                          path_text(placement.target.filename())});
            }
        }
    }

    for (auto* list : {&database.download_task_history, &database.deleted_task_history})
    {
        for (auto& task : *list)
        {
            apply_imported_cover_to_task(task, written);
        }
    }

    // A cover stored under the video's own id comes first; otherwise the first task that matches
    // the video lends its cover. Deleted tasks are consulted only when no task of the download
    // history matches. The search ends at that first match even when it has no written cover, and
    // the video then stays unchanged.
    for (auto& video : database.videos)
    {
        auto entry = written.find(uuid::to_string(video.id));
        if (entry == written.end())
        {
            auto const facts = task_match::video_facts(video);
            for (auto const* list : {&database.download_task_history, &database.deleted_task_history})
            {
                auto const match =
                    std::find_if(list->begin(),
                                 list->end(),
                                 [&](state::DownloadTaskSnapshot const& task) {
                                     return task_match::task_matches_video_for_cover(task_match::task_facts(task), facts);
                                 });
                if (match != list->end())
                {
                    entry = written.find(uuid::to_string(match->id));
                    break;
                }
            }
        }
        if (entry == written.end())
        {
            continue;
        }
        video.post_cover_path = entry->second.absolute_path;
        video.post_cover_url = entry->second.absolute_path;
        relink::set_video_extra_field(video, RelativeCoverPathKey, entry->second.relative_path);
    }

    // Runs after the covers are fully applied, so the early return for an unusable folder loses
    // none of their results.
    if (!first_frames.empty())
    {
        fs::path const folder = target_folder / std::string(FirstFrameFolderName);
        if (auto problem = prepare_folder(folder, target_folder))
        {
            report.failed += first_frames.size();
            report.errors.push_back("无法创建视频首帧目录 " + path_text(folder) + "：" + *problem);
            return report;
        }
        // Walks the videos rather than the assets: a first frame whose id belongs to no video is
        // neither written nor counted in the report.
        for (auto& video : database.videos)
        {
            auto const id = uuid::to_string(video.id);
            auto const asset = first_frames.find(id);
            if (asset == first_frames.end())
            {
                continue;
            }
            auto bytes = base64::decode(state::trim(asset->second.base64_data));
            if (!bytes)
            {
                ++report.failed;
                report.errors.push_back("视频 " + id + "：首帧 base64 损坏（" + bytes.error().message + "）");
                continue;
            }
            if (bytes->empty())
            {
                ++report.failed;
                report.errors.push_back("视频 " + id + "：首帧数据为空");
                continue;
            }
            auto const extension =
                normalized_database_image_extension(asset->second.file_extension, asset->second.mime_type);
            // The suffix tells a first frame from the video it is taken from: "clips/a.mp4" with a
            // JPEG MIME type and no extension gives "a-首帧.jpg".
            std::string const wanted = first_frame_stem(video.file_name) + "-首帧." + extension;
            auto const placement = place_image(folder, wanted, *bytes);
            if (placement.failure)
            {
                ++report.failed;
                report.errors.push_back("视频 " + id + "：首帧写入失败（" +
                                        system_error_text(*placement.failure) + "）");
                continue;
            }
            ++(placement.reused ? report.reused : report.written);
            // Set only after the image is in place; each failure above leaves the video's earlier
            // path as it was.
            video.video_first_frame_path = path_text(placement.target);
        }
    }
    return report;
}

// Lends the state's lists to a temporary database by moving them, so large libraries are not
// copied, and moves them back afterwards. The state's embedded covers are taken out for good. Only
// covers are handed over, so the first-frame part has nothing to do here.
DatabaseCoverImportReport persist_state_cover_assets(state::AppState& state, fs::path const& target_folder)
{
    state::LibraryDatabase database;
    database.videos = std::move(state.videos);
    database.download_task_history = std::move(state.download_task_history);
    database.deleted_task_history = std::move(state.deleted_task_history);
    database.task_center_archived_records = std::move(state.task_center_archived_records);
    database.package_cover_assets_by_task_id = std::exchange(state.library_cover_assets_by_task_id, {});
    auto report = persist_imported_cover_assets(database, target_folder);
    state.videos = std::move(database.videos);
    state.download_task_history = std::move(database.download_task_history);
    state.deleted_task_history = std::move(database.deleted_task_history);
    state.task_center_archived_records = std::move(database.task_center_archived_records);
    return report;
}

// Adds one warning that sums up the import, and only when something failed; a fully successful
// import leaves the log alone. The entry goes to the front of the list, and its detail holds the
// report's error lines joined by line breaks, the same text being offered for copying.
void record_database_cover_import_report(state::LibraryDatabase& database,
                                         DatabaseCoverImportReport const& report,
                                         state::Clock const& clock)
{
    if (report.failed == 0)
    {
        return;
    }
    std::string lines;
    for (auto const& line : report.errors)
    {
        lines += (lines.empty() ? "" : "\n") + line;
    }
    auto entry = state::new_runtime_log_entry(clock);
    entry.category = "数据库";
    entry.level = "warning";
    entry.title = "内嵌封面恢复";
    entry.message = "内嵌封面恢复完成：写入 " + std::to_string(report.written) + " 个，复用 " +
                    std::to_string(report.reused) + " 个，失败 " + std::to_string(report.failed) + " 个";
    entry.detail = lines;
    entry.copy_text = lines;
    database.runtime_logs.insert(database.runtime_logs.begin(), std::move(entry));
}

} // namespace repository::export_
