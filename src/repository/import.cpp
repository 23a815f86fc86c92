/*
 * Brings video files from disk into a library in two stages. The first walks folders, copies a
 * video with its cover, frame and text sidecars, and gathers their details into a PreparedImport;
 * it only reads the application state. The second turns that PreparedImport into a video record
 * and a completed task in the state, either directly or through an ImportBatch that builds the
 * records on a draft beforehand. A PreparedImport lists the files it made and removes them when
 * destroyed, so an import given up halfway leaves the library as it was, and mark_committed has to
 * follow once the records are in place.
 */
#include "repository/import.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

#include "base/url.hpp"
#include "downloader/douyin.hpp"
#include "downloader/media_enrichment.hpp"
#include "downloader/metadata.hpp"
#include "downloader/validation.hpp"
#include "json/writer.hpp"
#include "repository/database.hpp"
#include "repository/fs_utils.hpp"
#include "repository/paths.hpp"
#include "repository/records.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "repository/transcript.hpp"
#include "repository/trash.hpp"
#include "runtime/control_center.hpp"
#include "state/error_text.hpp"
#include "state/file_stability.hpp"
#include "state/task_record.hpp"
#include "state/text.hpp"

namespace repository::import
{

namespace fs = std::filesystem;

namespace
{

constexpr std::string_view RelativeVideoPathKey = hidden_keys::RepositoryRelativeVideoPath;

std::string path_text(fs::path const& path)
{
    return url::utf8_lossy(path.native());
}

// Links to folders are not followed, so every folder below `folder` is reached once: no record of the
// folders seen is needed. Read with readdir: a listing's own type spares a look at each file, and each
// path is built once, as folder / name.
void walk_videos(std::string const& folder, bool recursive, VideoFileVisitor const& found)
{
    if (folder.empty())
    {
        return; // no folder, as the library's own listing takes it
    }
    // The handle closes on every way out, including an exception from the visitor. A folder that
    // cannot be opened is passed over without an error, so one unreadable subfolder does not end
    // the walk.
    std::unique_ptr<DIR, int (*)(DIR*)> const dir(::opendir(folder.c_str()), ::closedir);
    if (!dir)
    {
        return;
    }
    std::string path = folder.back() == '/' ? folder : folder + "/";
    // Length of the part that stays in the buffer. Both "/a" and "/a/" give the prefix "/a/",
    // length 3, and each entry's name is written after it.
    std::size_t const prefix = path.size();
    while (dirent const* entry = ::readdir(dir.get()))
    {
        std::string_view const name = entry->d_name;
        // A dot name is hidden only when it is valid UTF-8; one with invalid bytes goes on to the
        // checks below.
        if (name == "." || name == ".." || (name.front() == '.' && state::is_valid_utf8(name)))
        {
            continue; // hidden
        }
        // One buffer for the folder's entries: a path costs no allocation of its own here.
        path.resize(prefix);
        path += name;
        unsigned char type = entry->d_type;
        struct stat info{};
        // Some file systems leave the type out of the listing. lstat is used so that a link still
        // shows up as a link; if it fails, the type stays unknown and the entry matches neither
        // branch below.
        if (type == DT_UNKNOWN)
        {
            type = ::lstat(path.c_str(), &info) == 0 ? static_cast<unsigned char>(IFTODT(info.st_mode))
                                                      : static_cast<unsigned char>(DT_UNKNOWN);
        }
        if (records::is_video_file_name(name))
        {
            bool const link = type == DT_LNK;
            // Only a link costs a second look.
            if (type == DT_REG || (link && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)))
            {
                // The visitor receives the shared buffer itself, which the next entry overwrites,
                // so it has to copy the path if it wants to keep it.
                found(path, link);
                continue;
            }
        }
        // A folder whose name looks like a video's also arrives here, since the branch above
        // accepts only regular files and links to them. The nested call builds paths in a buffer
        // of its own, so this one is unchanged when it returns. One directory handle stays open
        // per level of depth.
        if (recursive && type == DT_DIR)
        {
            walk_videos(path, recursive, found);
        }
    }
}

// One path's components in turn, as the path library splits them: runs of "/" separate, a trailing
// "/" adds an empty last component.
class Components
{
  public:
    // Keeps only a view, so the text must outlive this object. "/a//b/" gives "a", "b" and an
    // empty part; "/" alone gives no part and differs from an empty text only through absolute().
    explicit Components(std::string_view text) : text_(text)
    {
        absolute_ = !text_.empty() && text_.front() == '/';
        skip_separators();
    }
    [[nodiscard]] bool absolute() const { return absolute_; }
    // The next component; false when there is none left.
    bool next(std::string_view& part)
    {
        if (at_ >= text_.size())
        {
            // The text is used up, but a trailing "/" still owes one empty component. Clearing the
            // flag first makes the following call report the end.
            if (!trailing_)
            {
                return false;
            }
            trailing_ = false;
            part = {};
            return true;
        }
        auto const end = std::min(text_.find('/', at_), text_.size());
        part = text_.substr(at_, end - at_);
        at_ = end;
        skip_separators();
        // True when a separator followed this component and nothing came after it: in "a/" the
        // part ends at 1, skipping moves to 2, and 2 is the size.
        trailing_ = end < text_.size() && at_ >= text_.size();
        return true;
    }

  private:
    void skip_separators()
    {
        while (at_ < text_.size() && text_[at_] == '/')
        {
            ++at_;
        }
    }
    std::string_view text_;
    std::size_t at_ = 0;
    bool absolute_ = false;
    bool trailing_ = false;
};

// The order of path comparison, without building each path's component list.
bool path_less_by_components(std::string_view left, std::string_view right)
{
    Components a(left);
    Components b(right);
    if (a.absolute() != b.absolute())
    {
        // Exactly one side is absolute here, and the relative path sorts first.
        return b.absolute();
    }
    std::string_view x;
    std::string_view y;
    while (true)
    {
        bool const has_x = a.next(x);
        bool const has_y = b.next(y);
        if (!has_x || !has_y)
        {
            // The path that runs out first is the lesser, so "a" comes before "a/b". When both end
            // together they are equal and the answer is false, as std::sort requires of its
            // comparison.
            return !has_x && has_y;
        }
        if (int const c = x.compare(y); c != 0)
        {
            return c < 0;
        }
    }
}

// Follows links, so a link to a regular file counts. An error, such as an unreadable parent
// folder, reads as "not a regular file".
bool is_regular(fs::path const& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Looks at the entry itself without following it, so a dangling link still occupies its name. That
// matters to the callers that search for a free name.
bool exists_entry(fs::path const& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Comparing sizes first avoids reading files that cannot match; after that both are held in memory
// whole. A failure on either side counts as different, which makes copy_asset move on to another
// name instead of reusing a file it could not check.
bool same_bytes(fs::path const& a, fs::path const& b)
{
    std::error_code ec;
    auto const size_a = fs::file_size(a, ec);
    if (ec)
    {
        return false;
    }
    auto const size_b = fs::file_size(b, ec);
    if (ec || size_a != size_b)
    {
        return false;
    }
    auto left = fs_utils::read_whole_file(a);
    auto right = fs_utils::read_whole_file(b);
    return left && right && left.value() == right.value();
}

// The extension as text, or `fallback` when it has none or is not UTF-8.
std::string extension_or(fs::path const& path, std::string_view fallback)
{
    // The path library keeps the dot: "a.jpg" gives ".jpg" here and "jpg" after the erase. A name
    // that ends in a bare dot becomes empty and takes the fallback.
    std::string ext = path.extension().native();
    if (!ext.empty() && ext.front() == '.')
    {
        ext.erase(0, 1);
    }
    if (ext.empty() || !state::is_valid_utf8(ext))
    {
        return std::string(fallback);
    }
    return ext;
}

// Copies a sidecar text beside the destination unless something is there already (then, when it is
// the same file, the copy counts as done). true when the target now holds the sidecar's text.
bool copy_sidecar(fs::path const& root, fs::path const& from, fs::path const& to, PreparedImport& prepared)
{
    // An import in place has its sidecar already under the target name. It must not go into
    // `created`, because abandoning the import would then delete the user's own file.
    if (records::path_key(path_text(from)) == records::path_key(path_text(to)))
    {
        return true;
    }
    if (fs_utils::library_copy_new_file(root, from, to))
    {
        // Only a file this call made is listed for removal; one that was there before is never
        // added.
        prepared.created.push_back(to);
        return true;
    }
    return false;
}

// Returns the content whole, surrounding whitespace included; trimming only decides whether there
// is text at all. A failed read, invalid UTF-8 and a blank file all give nothing.
std::optional<std::string> trimmed_text_of(fs::path const& file)
{
    int failed = 0;
    auto content = fs_utils::read_whole_file(file, failed, fs_utils::TextReadCap);
    if (!content || !state::is_valid_utf8(*content))
    {
        return std::nullopt;
    }
    std::string_view const trimmed = state::trim(*content);
    if (trimmed.empty())
    {
        return std::nullopt;
    }
    return std::string(*content);
}

// The copy of an image: the file and whether this call made it.
struct AssetCopy
{
    fs::path path;
    // Tells the caller whether to list the file for removal. A reused image may belong to another
    // record and has to stay if this import is dropped.
    bool created = false;
};

// Tries "clip.jpg", then "clip-2.jpg", "clip-3.jpg" and so on up to "clip-9999.jpg", and stops at
// the first name that is free or already holds the same bytes.
std::optional<AssetCopy>
copy_asset(fs::path const& root, fs::path const& folder, std::string const& name, fs::path const& source)
{
    if (!fs_utils::prepare_library_folder(root, folder))
    {
        return std::nullopt;
    }
    fs::path const wanted(name);
    std::string const stem = wanted.stem().native();
    std::string const ext = wanted.extension().native();
    for (int n = 1; n < 10000; ++n)
    {
        fs::path const candidate = folder / (n == 1 ? name : stem + "-" + std::to_string(n) + ext);
        if (exists_entry(candidate))
        {
            // An identical image is reused instead of copied once more.
            if (same_bytes(candidate, source))
            {
                return AssetCopy{candidate, false};
            }
            continue;
        }
        if (fs_utils::library_copy_new_file(root, source, candidate))
        {
            return AssetCopy{candidate, true};
        }
        // The name was free a moment ago, so if it exists after the failed copy something else
        // took it and the next number is tried. Other failures, such as a full disk, would repeat
        // under each name, so the search ends.
        if (exists_entry(candidate))
        {
            continue; // taken meanwhile
        }
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

bool path_less(fs::path const& left, fs::path const& right)
{
    return path_text_less(left.native(), right.native());
}

bool path_text_less(std::string_view x, std::string_view y)
{
    // Without repeated separators, comparing components is comparing the texts with "/" below every
    // other byte; a walk's paths share their folder's text, so the first difference decides at once.
    bool const x_absolute = !x.empty() && x.front() == '/';
    bool const y_absolute = !y.empty() && y.front() == '/';
    // The byte comparison below cannot handle these cases: "a//b" and "a/b" have equal components
    // but different bytes.
    if (x_absolute != y_absolute || x.find("//") != std::string_view::npos || y.find("//") != std::string_view::npos)
    {
        return path_less_by_components(x, y);
    }
    auto const [i, j] = std::mismatch(x.begin(), x.end(), y.begin(), y.end());
    // The right text ended without a difference, so it equals the left one or is a prefix of it;
    // the left is not less in either case.
    if (j == y.end())
    {
        return false;
    }
    // At the first difference, a "/" on the left means its component ended while the right one's
    // goes on. So "a/b" sorts before "a-b", although the byte "/" is greater than "-".
    if (i == x.end() || *i == '/')
    {
        return true;
    }
    // A "/" on the right is the mirrored case and makes the right path the lesser. The casts keep
    // bytes from 0x80 up above ASCII even where char is signed.
    return *j != '/' && static_cast<unsigned char>(*i) < static_cast<unsigned char>(*j);
}

// Calls the visitor in the order the file system lists the entries; nothing is sorted or compared
// for duplicates here.
void visit_video_files(fs::path const& folder, bool recursive, VideoFileVisitor const& found)
{
    walk_videos(folder.native(), recursive, found);
}

ListedVideos list_video_files(fs::path const& folder, bool recursive)
{
    ListedVideos listed;
    walk_videos(folder.native(),
                recursive,
                [&](std::string const& path, bool link)
                {
                    if (link)
                    {
                        // A link is listed here in addition to `files`, so that
                        // collect_video_files knows which entries might name a file reached
                        // another way.
                        listed.links.push_back(path);
                    }
                    listed.files.emplace_back(path);
                });
    return listed;
}

// Adds the folder's videos to those already in `files` and leaves the whole list sorted. An entry
// is dropped when its key equals that of the last one kept.
void collect_video_files(fs::path const& folder, bool recursive, std::vector<fs::path>& files)
{
    // Entries given by the caller and links may name a file another entry names; two other entries of
    // the walk are two files, and no key (a path resolution each) is needed to tell them apart.
    std::set<std::string, std::less<>> shared;
    for (auto const& file : files)
    {
        shared.insert(file.native());
    }
    ListedVideos listed = list_video_files(folder, recursive);
    shared.insert(std::make_move_iterator(listed.links.begin()), std::make_move_iterator(listed.links.end()));
    files.insert(files.end(), std::make_move_iterator(listed.files.begin()), std::make_move_iterator(listed.files.end()));
    // Sorting must come before the loop below, which compares each entry only with the one kept
    // just before it.
    std::sort(files.begin(), files.end(), path_less);
    if (shared.empty())
    {
        return;
    }
    std::vector<fs::path> unique;
    unique.reserve(files.size());
    std::optional<std::string> previous_key; // computed only when a comparison needs it
    bool previous_plain = false;
    for (auto& file : files)
    {
        bool const plain = !shared.contains(file.native());
        // Keys are needed only if at least one of the two neighbours is a link or came from the
        // caller. Two plain entries of the walk are kept without resolving either path.
        if (!unique.empty() && !(previous_plain && plain))
        {
            if (!previous_key)
            {
                previous_key = records::path_key(path_text(unique.back()));
            }
            std::string key = records::path_key(path_text(file));
            if (key == *previous_key)
            {
                // The last kept entry has not changed, so previous_key and previous_plain still
                // describe it and stay as they are.
                continue;
            }
            previous_key = std::move(key);
        }
        else
        {
            // The entry kept next gets no key here. Leaving the old one in place would compare a
            // later file with the wrong neighbour.
            previous_key.reset();
        }
        previous_plain = plain;
        unique.push_back(std::move(file));
    }
    files = std::move(unique);
}

// Builds names only and does not touch the disk. Suffixes form the outer loop, and the order is
// the precedence used by first_existing: for clip.mp4 with the suffixes "" and "-cover", each
// extension of "clip" is tried before "clip-cover.jpg". A source without a folder part gives no
// candidates.
std::vector<fs::path> same_stem_candidate_paths(fs::path const& source,
                                                std::vector<std::string_view> const& suffixes,
                                                std::vector<std::string_view> const& extensions)
{
    std::vector<fs::path> out;
    fs::path const folder = source.parent_path();
    std::string const stem = source.stem().native();
    if (folder.empty() || !state::is_valid_utf8(stem))
    {
        return out;
    }
    for (auto const suffix : suffixes)
    {
        for (auto const ext : extensions)
        {
            out.push_back(folder / (stem + std::string(suffix) + "." + std::string(ext)));
        }
    }
    return out;
}

std::vector<std::string_view> const& cover_suffixes()
{
    // The last entries are "-封面" as it reads after its UTF-8 bytes were decoded as GBK.
    static std::vector<std::string_view> const list{"", "-cover", "-thumbnail", "-thumb", "-封面", "-灏侀潰"};
    return list;
}

// The empty suffix is left out on purpose of meaning: an image with the video's bare stem, such as
// clip.jpg, is taken as the cover and not as the first frame.
std::vector<std::string_view> const& first_frame_suffixes()
{
    static std::vector<std::string_view> const list{"-first-frame", "-frame", "-首帧", "-棣栧抚"};
    return list;
}

std::vector<std::string_view> const& transcript_suffixes()
{
    // The last is "-转写" read as GBK: "-杞", U+E100, "啓".
    static std::vector<std::string_view> const list{
        "", "-subtitle", "-subtitles", "-转写", "-\xE6\x9D\x9E\xEE\x84\x80\xE5\x95\x93"};
    return list;
}

namespace
{

std::vector<std::string_view> const& image_extensions()
{
    static std::vector<std::string_view> const list{"jpg", "jpeg", "png", "webp"};
    return list;
}

std::optional<fs::path> first_existing(std::vector<fs::path> const& candidates)
{
    for (auto const& candidate : candidates)
    {
        if (is_regular(candidate))
        {
            return candidate;
        }
    }
    return std::nullopt;
}

} // namespace

// Guards against copying a file that is still being written. The source is recorded before and
// after the copy, and the copy is kept only if both snapshots agree and its length matches. On
// failure after copying, the destination is removed here, so callers list it for removal only on
// success.
Result<void> stable_atomic_copy_local_video(fs::path const& root, fs::path const& source, fs::path const& destination)
{
    auto before = file_stability::file_snapshot(source);
    if (!before)
    {
        return before.error();
    }
    // An empty file is refused before anything is copied, with its own message, since a download
    // that has just begun may look like this.
    if (before.value().size == 0)
    {
        return make_error(ErrorKind::Invalid, std::string(StillEmptyPrefix) + path_text(source));
    }
    if (auto copied = fs_utils::library_copy_new_file(root, source, destination); !copied)
    {
        return copied.error();
    }
    auto after = file_stability::file_snapshot(source);
    if (!after)
    {
        (void)fs_utils::library_remove_file(root, destination);
        return after.error();
    }
    std::error_code ec;
    std::uintmax_t const copied_length = fs::file_size(destination, ec);
    if (!ec && before.value() == after.value() && copied_length == after.value().size)
    {
        return {};
    }
    (void)fs_utils::library_remove_file(root, destination);
    // Separates two failures: the size of the copy could not be read, or the source changed or the
    // lengths differ, which is reported as still being written.
    if (ec)
    {
        return make_error(ErrorKind::Io, state::display_error(ec));
    }
    return make_error(ErrorKind::Io, std::string(StillWritingPrefix) + path_text(source));
}

// Creates the folder if needed and finds a name for the video, but does not reserve it; the name
// is only known to be free at the time of the check.
Result<fs::path> free_video_path(fs::path const& folder, std::string_view file_name)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
    {
        return make_error(ErrorKind::Io, state::display_error(ec));
    }
    fs::path const wanted{std::string(file_name)};
    std::string const stem = wanted.stem().native();
    std::string const ext = wanted.extension().native();
    for (std::uint64_t n = 1;; ++n)
    {
        std::string const base = n == 1 ? stem : stem + "-" + std::to_string(n);
        fs::path const video = folder / (base + ext);
        // The sidecar names must be free too, because they are later derived from the video's
        // stem. With a leftover clip.txt in the folder, clip.mp4 becomes clip-2.mp4, and the old
        // text is not mistaken for the new video's transcript.
        if (!exists_entry(video) && !exists_entry(folder / (base + ".txt")) &&
            !exists_entry(folder / (base + ".ocr.txt")) && !exists_entry(folder / (base + ".srt")))
        {
            return video;
        }
    }
}

std::optional<fs::path>
copy_asset_file(fs::path const& root, fs::path const& folder, std::string const& name, fs::path const& source, bool* created)
{
    auto copied = copy_asset(root, folder, name, source);
    if (!copied)
    {
        return std::nullopt;
    }
    // `created` may be null, and it is written only on success; after an empty result the caller's
    // value is unchanged.
    if (created != nullptr)
    {
        *created = copied->created;
    }
    return copied->path;
}

// The list of created files is emptied in the source object, so its destructor removes nothing and
// exactly one object is responsible for the files.
PreparedImport::PreparedImport(PreparedImport&& other) noexcept
    : root(std::move(other.root)), source(std::move(other.source)), destination(std::move(other.destination)),
      task_id(other.task_id), enrichment(std::move(other.enrichment)), transcript(std::move(other.transcript)),
      transcript_text(std::move(other.transcript_text)), subtitle(std::move(other.subtitle)),
      ocr(std::move(other.ocr)), ocr_text(std::move(other.ocr_text)), created(std::exchange(other.created, {}))
{
}

PreparedImport& PreparedImport::operator=(PreparedImport&& other) noexcept
{
    if (this != &other)
    {
        // Takes over the files this object made before the assignment, together with their root.
        // They are removed when `discarded` goes out of scope at the end of this block.
        PreparedImport discarded(std::move(*this));
        root = std::move(other.root);
        source = std::move(other.source);
        destination = std::move(other.destination);
        task_id = other.task_id;
        enrichment = std::move(other.enrichment);
        transcript = std::move(other.transcript);
        transcript_text = std::move(other.transcript_text);
        subtitle = std::move(other.subtitle);
        ocr = std::move(other.ocr);
        ocr_text = std::move(other.ocr_text);
        created = std::exchange(other.created, {});
    }
    return *this;
}

PreparedImport::~PreparedImport()
{
    // Removes in reverse order of creation. Failures are ignored, as a destructor has nobody to
    // report them to.
    for (auto it = created.rbegin(); it != created.rend(); ++it)
    {
        (void)fs_utils::library_remove_file(root, *it);
    }
}

// Has three outcomes: an error, an empty optional when there is nothing to import (not a regular
// video file, or already recorded), or a prepared import. `known` is only read. Every early return
// after this object has made files removes them through its destructor. Covers, frames, sidecars
// and probing are optional extras, and their failure does not fail the import.
Result<std::optional<PreparedImport>> prepare_local_import(state::AppState const& known,
                                                           fs::path const& root,
                                                           fs::path const& source,
                                                           bool copy,
                                                           ImportTools const& tools)
{
    if (!is_regular(source) || !records::is_video_path(source) || records::video_exists(known, source))
    {
        return std::optional<PreparedImport>{};
    }
    PreparedImport prepared;
    prepared.root = root;
    prepared.source = source;
    prepared.destination = source;
    // The id is chosen now so that child processes can be tied to the task before it exists;
    // add_import_record later gives the task this same id.
    prepared.task_id = uuid::new_v4();
    std::optional<child_process::TaskLink> link;
    if (tools.registries != nullptr)
    {
        link = child_process::TaskLink{tools.registries, prepared.task_id};
    }
    if (copy)
    {
        std::string name = source.filename().native();
        if (name.empty() || !state::is_valid_utf8(name))
        {
            name = "video.mp4";
        }
        auto free = free_video_path(root / std::string(database::MaterialFolderName), name);
        if (!free)
        {
            return free.error();
        }
        prepared.destination = free.value();
        if (prepared.destination.lexically_normal() != source.lexically_normal())
        {
            if (auto copied = stable_atomic_copy_local_video(root, source, prepared.destination); !copied)
            {
                return copied.error();
            }
            // From here on, a later return or a refused commit also removes the copied video.
            prepared.created.push_back(prepared.destination);
        }
    }
    fs::path const& destination = prepared.destination;
    // free_video_path looks only at the disk, so a record whose file has gone may still hold this
    // name. Returning here also removes the copy just made.
    if (records::video_exists(known, destination))
    {
        return std::optional<PreparedImport>{};
    }
    auto& enrichment = prepared.enrichment;
    enrichment.file_size_text = downloader::metadata::file_size_text(destination);
    if (tools.ffprobe)
    {
        if (auto probe = downloader::validation::probe_media(*tools.ffprobe, destination, link))
        {
            enrichment.duration_seconds = probe->duration_seconds;
            enrichment.duration_text = probe->duration_text;
            enrichment.resolution_text = probe->resolution_text;
        }
    }
    fs::path const frames = root / std::string(relink::FirstFrameFolderName);
    (void)fs_utils::prepare_library_folder(root, frames);
    // Taken from the destination, not the source, so a video renamed to clip-2.mp4 gets images
    // named after clip-2.
    std::string stem = destination.stem().native();
    if (!state::is_valid_utf8(stem))
    {
        stem = "video";
    }
    // Looked for beside the source under the source's own stem, since the destination folder holds
    // none of its companions yet.
    if (auto cover = first_existing(same_stem_candidate_paths(source, cover_suffixes(), image_extensions())))
    {
        if (auto copied = copy_asset(root,
                                     root / std::string(relink::CoverFolderName),
                                     stem + "." + extension_or(*cover, "jpg"),
                                     *cover))
        {
            enrichment.post_cover_path = path_text(copied->path);
            if (copied->created)
            {
                prepared.created.push_back(copied->path);
            }
        }
    }
    if (auto frame = first_existing(same_stem_candidate_paths(source, first_frame_suffixes(), image_extensions())))
    {
        if (auto copied = copy_asset(root, frames, stem + "-frame." + extension_or(*frame, "jpg"), *frame))
        {
            enrichment.video_first_frame_path = path_text(copied->path);
            if (copied->created)
            {
                prepared.created.push_back(copied->path);
            }
        }
    }
    // A frame is generated only when no ready image was found or its copy failed.
    if (!enrichment.video_first_frame_path && tools.ffmpeg)
    {
        fs::path const expected = frames / (stem + "-首帧.jpg");
        // Must be checked before the call, because afterwards the file is there in both cases. A
        // frame that existed earlier is not listed for removal.
        bool const existed = exists_entry(expected);
        if (auto made = downloader::media_enrichment::generate_first_frame(root, destination, *tools.ffmpeg, link))
        {
            enrichment.video_first_frame_path = *made;
            if (!existed)
            {
                prepared.created.emplace_back(*made);
            }
        }
    }
    if (auto transcript = first_existing(same_stem_candidate_paths(source, transcript_suffixes(), {"txt"})))
    {
        // The target drops the suffix of the file found: clip-subtitle.txt beside clip.mp4 is
        // copied to clip.txt next to the destination.
        fs::path target = destination;
        target.replace_extension("txt");
        if (copy_sidecar(root, *transcript, target, prepared))
        {
            prepared.transcript_text = trimmed_text_of(target);
        }
        prepared.transcript = target;
    }
    fs::path srt = source;
    srt.replace_extension("srt");
    if (is_regular(srt))
    {
        fs::path target = destination;
        target.replace_extension("srt");
        if (copy_sidecar(root, srt, target, prepared))
        {
            prepared.subtitle = target;
        }
    }
    std::string const source_stem = source.stem().native();
    if (state::is_valid_utf8(source_stem))
    {
        fs::path const folder = source.parent_path().empty() ? fs::path(".") : source.parent_path();
        fs::path const ocr_source = folder / (source_stem + ".ocr.txt");
        if (exists_entry(ocr_source))
        {
            fs::path const target = transcript::ocr_sidecar_path(destination);
            if (copy_sidecar(root, ocr_source, target, prepared))
            {
                prepared.ocr_text = trimmed_text_of(target);
            }
            prepared.ocr = target;
        }
    }
    // The move hands over the list of created files, so the local object's destructor leaves them
    // alone.
    return std::optional<PreparedImport>(std::move(prepared));
}

namespace
{

// The record (first in `videos`) and the completed task (first in the task history) of a prepared
// import; its files stay with `prepared`.
void add_import_record(state::AppState& state,
                       state::ActiveLibrary const& library,
                       PreparedImport const& prepared,
                       state::Clock const& clock)
{
    fs::path const root(library.root_path);
    std::string const source_text = path_text(prepared.source);
    records::add_video_item_record(state,
                                   prepared.destination,
                                   "localImport",
                                   std::string("localImport"),
                                   source_text,
                                   prepared.enrichment,
                                   clock);
    // The new record stands first. The reference stays valid because nothing below adds to or
    // removes from `videos`.
    state::VideoItem& record = state.videos.front();
    if (prepared.transcript)
    {
        std::string const text = path_text(*prepared.transcript);
        record.transcript_path = text;
        relink::set_video_extra_field(record, hidden_keys::TranscriptTextPath, text);
    }
    if (prepared.transcript_text)
    {
        record.transcript_text = *prepared.transcript_text;
    }
    // Decides which source is named for the transcript: text from the .txt sidecar leaves it as it
    // is, otherwise a subtitle file is named, and OCR text only when there is neither.
    auto const transcript_blank = [&] { return !record.transcript_text || state::is_blank(*record.transcript_text); };
    if (prepared.subtitle)
    {
        record.custom_field_values[hidden_keys::SensevoiceSrtPath] = path_text(*prepared.subtitle);
        if (transcript_blank())
        {
            record.transcript_source = "srtSubtitle";
            relink::set_video_extra_field(record, hidden_keys::TranscriptSource, "srtSubtitle");
        }
    }
    if (prepared.ocr)
    {
        if (prepared.ocr_text)
        {
            record.ocr_text = *prepared.ocr_text;
            record.custom_field_values[hidden_keys::OcrSubtitleText] = *prepared.ocr_text;
            if (transcript_blank() && !record.custom_field_values.contains(hidden_keys::SensevoiceSrtPath))
            {
                record.transcript_source = "ocrSubtitle";
                relink::set_video_extra_field(record, hidden_keys::TranscriptSource, "ocrSubtitle");
            }
        }
        std::string const text = path_text(*prepared.ocr);
        record.ocr_transcript_path = text;
        relink::set_video_extra_field(record, hidden_keys::OcrSubtitleTextPath, text);
    }
    record.custom_field_values[hidden_keys::TranscriptStorageSchema] = "markdownTripleV2";
    record.custom_field_values.erase(hidden_keys::OcrTranscriptSrtPath);
    record.extra_fields.erase(hidden_keys::OcrTranscriptSrtPath);

    std::string const now = state::now_text(clock);
    // Built from the finished record, so the fields above must be set first. The helper describes
    // a deleted video; the assignments below turn that into a completed import by replacing the
    // state, clearing the failure and deletion times and dropping the embedded deleted item.
    state::DownloadTaskSnapshot task = trash::deleted_task_from_video(record, now, clock);
    task.id = prepared.task_id;
    // A version 5 UUID is computed from its input, so the same root path text gives the same
    // folder id each time.
    task.folder_id = uuid::v5_url(library.root_path);
    task.link = source_text;
    task.source_platform = std::string("导入");
    task.state_raw = std::string(state::task_state::Completed);
    task.progress = 1.0;
    task.message = std::string(ImportDoneText);
    task.completed_at = now;
    task.failed_at = std::nullopt;
    task.deleted_at = std::nullopt;
    task.extra_fields.erase(std::string(trash::DeletedVideoItemKey));
    task.custom_field_values[std::string(state::task_key::VideoId)] = uuid::to_string(record.id);
    task.custom_field_values[hidden_keys::RepositoryOriginalVideoPath] = source_text;
    // The task is marked as a library asset only when the destination can be expressed relative to
    // the root.
    if (auto relative = relink::repository_relative_path(root, prepared.destination))
    {
        task.custom_field_values[std::string(RelativeVideoPathKey)] = *relative;
        task.custom_field_values[hidden_keys::RepositoryMaterialMode] = "repositoryAsset";
    }
    state.download_task_history.insert(state.download_task_history.begin(), std::move(task));
}

} // namespace

bool commit_local_import(state::AppState& state,
                         state::ActiveLibrary const& library,
                         PreparedImport&& taken,
                         state::Clock const& clock)
{
    // Takes ownership at once. An rvalue reference alone would leave the files with the caller
    // when the import is refused below.
    PreparedImport prepared(std::move(taken));
    // Checked again because the state may have gained this video since the import was prepared.
    if (records::video_exists(state, prepared.source) || records::video_exists(state, prepared.destination))
    {
        return false; // the prepared files go with `prepared`
    }
    add_import_record(state, library, prepared, clock);
    // Comes after the records are added: if adding them throws, the files are still removed.
    prepared.mark_committed();
    return true;
}

Result<ImportBatch> ImportBatch::make(state::AppState const& known,
                                      state::ActiveLibrary const& library,
                                      std::vector<PreparedImport> prepared,
                                      state::Clock const& clock)
{
    ImportBatch batch;
    batch.prepared_ = std::move(prepared);
    batch.entries_.resize(batch.prepared_.size());
    // The records are built on a copy, so `known` stays unchanged and the costly path work is done
    // before insert touches the live state.
    state::AppState draft = known;
    std::map<uuid::Uuid, std::size_t> video_of_id;
    std::map<uuid::Uuid, std::size_t> task_of_id;
    for (std::size_t i = 0; i < batch.prepared_.size(); ++i)
    {
        auto const& ready = batch.prepared_[i];
        add_import_record(draft, library, ready, clock);
        video_of_id.emplace(draft.videos.front().id, i);
        task_of_id.emplace(ready.task_id, i);
        // Keys are computed here once, so insert can test for duplicates without working out
        // paths.
        batch.entries_[i].source_key = records::path_key(path_text(ready.source));
        batch.entries_[i].destination_key = records::path_key(path_text(ready.destination));
    }
    fs::path const root(library.root_path);
    relink::normalize_repository_paths(draft, root);
    if (auto covers = downloader::metadata::attach_cover_paths(draft, root); !covers)
    {
        // Returning destroys the batch, and the files of its uncommitted imports go with it.
        return covers.error();
    }
    // Each record and task is taken back by its id.
    for (auto& video : draft.videos)
    {
        // Position would not do: each import is put at the front, so with three prepared, the last
        // stands first. Records that were already in `known` have no entry in the map and are left
        // in the draft.
        if (auto const it = video_of_id.find(video.id); it != video_of_id.end())
        {
            batch.entries_[it->second].video = std::move(video);
        }
    }
    for (auto& task : draft.download_task_history)
    {
        if (auto const it = task_of_id.find(task.id); it != task_of_id.end())
        {
            batch.entries_[it->second].task = std::move(task);
        }
    }
    batch.keys_ = records::VideoKeys(known);
    for (auto const& entry : batch.entries_)
    {
        batch.keys_.add(entry.video);
    }
    return batch;
}

// Adds one entry to the live state, or returns false and changes nothing when its source or
// destination is already among `keys`. `i` must be a valid index, and added_ must already have a
// slot for it.
bool ImportBatch::insert(state::AppState& state, records::VideoKeys& keys, std::size_t i)
{
    Entry& entry = entries_[i];
    if (keys.contains(entry.source_key) || keys.contains(entry.destination_key))
    {
        return false;
    }
    // Copies: the batch may be added again to the state a later hold finds.
    state.videos.insert(state.videos.begin(), entry.video);
    // Numbered from the live state, because the draft's number was based on `known`: with 10
    // videos present, the new one gets 11.
    state.videos.front().sequence_number = static_cast<std::uint32_t>(state.videos.size());
    state.download_task_history.insert(state.download_task_history.begin(), entry.task);
    keys.add(state.videos.front(), &keys_);
    added_[i] = true;
    return true;
}

// Called once the additions are to stay. Entries that insert refused remain uncommitted, so their
// files are removed with the batch.
void ImportBatch::keep_added() noexcept
{
    for (std::size_t i = 0; i < added_.size() && i < prepared_.size(); ++i)
    {
        if (added_[i])
        {
            prepared_[i].mark_committed();
        }
    }
}

// Runs both stages against the same state for a single file. False means nothing was imported,
// because the file is not a video or is already recorded; an error means the preparation failed.
Result<bool> import_video_to_repository(state::AppState& state,
                                        state::ActiveLibrary const& library,
                                        fs::path const& source,
                                        bool copy,
                                        ImportTools const& tools,
                                        state::Clock const& clock)
{
    auto prepared = prepare_local_import(state, fs::path(library.root_path), source, copy, tools);
    if (!prepared)
    {
        return prepared.error();
    }
    if (!prepared.value())
    {
        return false;
    }
    return commit_local_import(state, library, std::move(*prepared.value()), clock);
}

} // namespace repository::import
