// Lock order (the whole back end follows it):
//   1. the state lock of MovunaBackend (outermost; held from load_state to save_state);
//   2. then at most one short leaf lock at a time: the once-per-process path-normalisation set below,
//      a member lock of MovunaBackend, the atomic-write revision lock, the notification and tray
//      state. No code takes the state lock while holding any of them, and none of them is held across
//      a call that can wait for the main thread.
// The store's own cache (StateStore::cache_) and pending bad files are guarded by the state lock.

#include "state/state_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "base/breakable_mutex.hpp"
#include "base/held_file.hpp"
#include "base/parallel_runs.hpp"
#include "base/spilled_texts.hpp"
#include "base/thread_name.hpp"
#include "base/uuid.hpp"
#include "downloader/links.hpp"
#include "json/record_fingerprint.hpp"
#include "repository/all_transcripts.hpp"
#include "repository/database.hpp"
#include "repository/export.hpp"
#include "repository/fs_utils.hpp"
#include "repository/paths.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "repository/rich_text.hpp"
#include "repository/temporary_sweep.hpp"
#include "repository/transcript.hpp"
#include "state/error_text.hpp"
#include "state/path_mapper.hpp"
#include "state/recent_libraries.hpp"
#include "state/settings_legacy.hpp"
#include "state/settings_normalize.hpp"
#include "state/text.hpp"
#include "state/video_normalize.hpp"

namespace state_store
{
namespace fs = std::filesystem;

namespace
{

using repository::fs_utils::read_whole_file;

// A record's normalisation at load costs some twenty microseconds (its video's size looked up).
constexpr std::size_t NormalizedVideosPerThread = 256;
// A record's state-file text costs a few microseconds.
constexpr std::size_t LearntTextsPerThread = 2048;
// The texts a save makes under the state lock (the records a batch edit changed) are shared among
// threads in smaller runs: a few hundred are already worth a thread, and the lock is held meanwhile.
constexpr std::size_t SavedTextsPerThread = 128;

// Whether two records are equal apart from their type and remark, which the load's normalisation of a
// record (state::normalize_video_item) neither reads nor writes: a record a batch edit changed only
// there comes out of it as settled as before.
[[nodiscard]] bool equal_apart_from_type_and_remark(state::VideoItem const& a, state::VideoItem const& b)
{
    using Traits = json::RecordTraits<state::VideoItem>;
    auto const same = [&](auto const& field)
    {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field.member)>, decltype(&state::VideoItem::remark)>)
        {
            if (field.member == &state::VideoItem::remark || field.member == &state::VideoItem::content_type)
            {
                return true;
            }
        }
        return a.*(field.member) == b.*(field.member);
    };
    return std::apply([&](auto const&... field) { return (same(field) && ...); }, Traits::fields) &&
           a.*(Traits::unknown) == b.*(Traits::unknown);
}

bool exists_by_metadata(fs::path const& path)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0;
}

// Identities of the state files this process wrote (and flushed), right after each write; any other
// writer gives a file another identity. A leaf lock of its own.
class WrittenFiles
{
  public:
    void remember(fs::path const& path, std::optional<FileIdentity> identity)
    {
        std::lock_guard const lock(mutex_);
        if (identity)
        {
            identities_.insert_or_assign(path.native(), *identity);
        }
        else
        {
            identities_.erase(path.native());
        }
    }

    [[nodiscard]] bool wrote(fs::path const& path, std::optional<FileIdentity> const& identity)
    {
        std::lock_guard const lock(mutex_);
        auto const found = identities_.find(path.native());
        return identity && found != identities_.end() && found->second == *identity;
    }

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, FileIdentity> identities_;
};

WrittenFiles& written_state_files()
{
    static WrittenFiles files;
    return files;
}

// Whether the file holds exactly the parts of `text` in order, read in pieces so that no second copy of
// it is made.
bool file_holds(fs::path const& path, PiecedText const& text)
{
    auto const parts = text.parts();
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    // Another size: no need to read a byte.
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) != text.size())
    {
        ::close(fd);
        return false;
    }
    std::string piece(std::size_t{1} << 20, '\0');
    std::size_t done = 0;
    std::size_t part = 0;    // the part the next byte read is compared with
    std::size_t in_part = 0; // and where in it
    bool same = true;
    while (same)
    {
        auto const got = ::read(fd, piece.data(), piece.size());
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got <= 0)
        {
            same = got == 0 && done == text.size();
            break;
        }
        auto const n = static_cast<std::size_t>(got);
        same = done + n <= text.size();
        // The bytes read, against the parts from where the last read ended.
        for (std::size_t compared = 0; same && compared < n;)
        {
            auto const& current = parts[part];
            std::size_t const take = std::min(n - compared, current.size() - in_part);
            same = std::memcmp(piece.data() + compared, current.data() + in_part, take) == 0;
            compared += take;
            in_part += take;
            if (in_part == current.size())
            {
                ++part;
                in_part = 0;
            }
        }
        done += n;
    }
    ::close(fd);
    return same;
}

// Makes a file's bytes durable in place; false when it cannot be opened or flushed.
bool flush_file(fs::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    bool const flushed = ::fsync(fd) == 0;
    ::close(fd);
    return flushed;
}

// state.json, its backups and snapshots hold the user's data: private files, written atomically.
Result<void> write_private_text(fs::path const& path, std::string_view text)
{
    return repository::fs_utils::atomic_write_text(
        path, text, false, repository::fs_utils::FileAccess::Private);
}

// Gives `target`'s current content a second name without copying bytes: a hard link to a temporary
// name, renamed over `copy`. state.json is only ever replaced by rename, never rewritten in place, so
// the linked inode keeps the old bytes for good. Returns false when links are not possible here.
bool link_copy(fs::path const& target, fs::path const& copy, std::optional<FileIdentity> const& expected)
{
    auto const temp = copy.parent_path() /
                      ("." + copy.filename().string() + "." + uuid::to_string(uuid::new_v4()) + ".tmp");
    if (::link(target.c_str(), temp.c_str()) != 0)
    {
        return false;
    }
    // The file may have been replaced between reading it and linking it; then the bytes differ.
    if (expected && file_identity(temp) != expected)
    {
        ::unlink(temp.c_str());
        return false;
    }
    if (repository::fs_utils::rename_freeing_later(AT_FDCWD, temp.c_str(), copy.c_str()) != 0)
    {
        ::unlink(temp.c_str());
        return false;
    }
    // A copy that already is this file (a run killed between its link and its new state.json) makes the
    // rename do nothing and leaves the temporary name, which would keep the old bytes once state.json is
    // replaced.
    ::unlink(temp.c_str());
    // The folder is flushed by the write of the new state.json that follows in the same folder (a flush
    // of its own waited for every write the file system had pending, a downloaded video's among them).
    return true;
}

constexpr std::array<std::string_view, 7> QuotedLegacyKeys = {
    "\"enableOcr\"",
    "\"exportPerDownloadVideoTxt\"",
    "\"completedListActiveFieldPresetId\"",
    "\"controlServerUrl\"",
    "\"managedVolcResourceId\"",
    "\"managedVolcResourceIdCandidates\"",
    "\"managedVolcCompatCachedResourceId\"",
};

// The names a save can never write: non-finite floats become a value the readers take back.
bool has_non_finite_float(state::AppState const& s)
{
    auto const bad = [](double v) { return !std::isfinite(v); };
    return bad(s.update_progress) || bad(s.settings.douyin_anti_throttle_min_start_interval_seconds) ||
           bad(s.settings.completed_icon_grid_spacing) || bad(s.settings.transcript_editor_font_scale) ||
           bad(s.settings.ocr_frame_interval_seconds);
}

void make_floats_finite(state::AppState& s)
{
    auto const defaults = state::AppSettings{};
    auto const fix = [](double& v, double fallback)
    {
        if (!std::isfinite(v))
        {
            v = fallback;
        }
    };
    fix(s.update_progress, 0.0);
    fix(s.settings.douyin_anti_throttle_min_start_interval_seconds,
        defaults.douyin_anti_throttle_min_start_interval_seconds);
    fix(s.settings.completed_icon_grid_spacing, defaults.completed_icon_grid_spacing);
    fix(s.settings.transcript_editor_font_scale, defaults.transcript_editor_font_scale);
    fix(s.settings.ocr_frame_interval_seconds, defaults.ocr_frame_interval_seconds);
}

// The once-per-process set of libraries whose stored paths were normalised. Process-wide on purpose:
// the expensive normalisation runs once per library per run, whichever store or thread loads it.
struct NormalizedRepositories
{
    breakable_mutex::Mutex mutex{"视频库路径整理记录锁已损坏"};
    std::set<std::string, std::less<>> keys; // guarded by mutex
};

NormalizedRepositories& normalized_repositories_this_process()
{
    static NormalizedRepositories set;
    return set;
}

std::uint32_t clamp_every(std::uint32_t value)
{
    return std::clamp<std::uint32_t>(value, 1, 50);
}

std::uint32_t clamp_max_files(std::uint32_t value)
{
    return std::clamp<std::uint32_t>(value, 1, 20);
}

std::string local_time_name(state::Clock const& clock)
{
    auto const t = std::chrono::system_clock::to_time_t(clock.now());
    std::tm tm{};
    ::localtime_r(&t, &tm);
    std::array<char, 32> buffer{};
    std::strftime(buffer.data(), buffer.size(), "%Y%m%d-%H%M%S", &tm);
    return buffer.data();
}

bool is_rotation_candidate(std::string const& name, bool ignore_case)
{
    if (name.size() <= 17 || !name.starts_with(BackupPrefix))
    {
        return false;
    }
    auto const dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
    {
        return false;
    }
    auto extension = name.substr(dot + 1);
    if (ignore_case)
    {
        std::transform(extension.begin(),
                       extension.end(),
                       extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    return extension == "json";
}

struct Candidate
{
    fs::path path;
    std::optional<fs::file_time_type> modified;
    std::string name;
};

// Newest first, a file whose time cannot be read counting as the oldest; the snapshot just written
// leads whatever the clocks say: a backup folder on another machine, or a file copied in, can carry
// modification times ahead of ours, and two snapshots within one timestamp tick tie and fall to the
// name order. Neither may cost the new snapshot its place, or rotation would delete the backup it was
// asked to keep and still report it as written.
void order_for_rotation(std::vector<Candidate>& candidates, fs::path const& written)
{
    std::stable_sort(candidates.begin(),
                     candidates.end(),
                     [](Candidate const& a, Candidate const& b)
                     {
                         if (a.modified.has_value() != b.modified.has_value())
                         {
                             return a.modified.has_value();
                         }
                         if (a.modified && *a.modified != *b.modified)
                         {
                             return *a.modified > *b.modified;
                         }
                         return a.name > b.name;
                     });
    auto const name = written.filename().string();
    auto const found = std::find_if(candidates.begin(),
                                    candidates.end(),
                                    [&](Candidate const& candidate) { return candidate.name == name; });
    if (found != candidates.end())
    {
        std::rotate(candidates.begin(), found, std::next(found));
    }
}

// A free name "<stem><suffix>.json", adding "-2", "-3", … within one second.
fs::path free_name(fs::path const& folder, std::string const& stem)
{
    auto path = folder / (stem + ".json");
    for (int n = 2; exists_by_metadata(path); ++n)
    {
        path = folder / (stem + "-" + std::to_string(n) + ".json");
    }
    return path;
}

} // namespace

namespace
{

// Whether the text names any of the legacy keys anywhere. Asked before every decode of a state file,
// which for a large library is tens of MB: the text is searched in pieces side by side, each piece
// reaching into the next by a key's length less one, so that a key across a cut is found too.
bool names_legacy_key(std::string_view text)
{
    constexpr std::size_t PieceBytes = std::size_t{1} << 20;
    constexpr std::size_t PiecesPerThread = 4;
    std::size_t const longest =
        std::max_element(QuotedLegacyKeys.begin(),
                         QuotedLegacyKeys.end(),
                         [](std::string_view a, std::string_view b) { return a.size() < b.size(); })
            ->size();
    std::size_t const pieces = (text.size() + PieceBytes - 1) / PieceBytes;
    std::atomic<bool> found{false};
    parallel_runs::for_each_run(
        pieces,
        PiecesPerThread,
        "legacy-keys",
        [&](std::size_t begin, std::size_t end, unsigned)
        {
            std::size_t const from = begin * PieceBytes;
            std::size_t const to = std::min(text.size(), end * PieceBytes + longest - 1);
            for (auto const key : QuotedLegacyKeys)
            {
                if (found.load(std::memory_order_relaxed))
                {
                    return;
                }
                // memmem: the standard find looks for the key's first byte, a quote, at every quote.
                if (to > from && ::memmem(text.data() + from, to - from, key.data(), key.size()) != nullptr)
                {
                    found.store(true, std::memory_order_relaxed);
                }
            }
        });
    return found.load();
}

} // namespace

Result<state::AppState> decode_app_state_text_with_alias_migration(std::string_view text)
{
    bool const legacy = names_legacy_key(text);
    if (!legacy)
    {
        return state::app_state_from_text(text);
    }
    auto tree = json::parse(text);
    if (!tree)
    {
        return std::move(tree).error();
    }
    state::normalize_settings_aliases_in_json_value(*tree);
    return state::app_state_from_json_value(*tree);
}

Result<state::AppState> read_state_file(fs::path const& path)
{
    auto text = read_whole_file(path);
    if (!text)
    {
        return std::move(text).error();
    }
    return decode_app_state_text_with_alias_migration(*text);
}

bool should_normalize_repository_paths_this_process(state::AppState const& state)
{
    if (!state.active_library)
    {
        return false;
    }
    auto key = path_mapper::normalize_compare_text(state.active_library->root_path) + "|" +
               path_mapper::normalize_compare_text(state.active_library->database_path);
    if (key == "|")
    {
        return false;
    }
    auto& set = normalized_repositories_this_process();
    auto guard = set.mutex.lock();
    if (!guard)
    {
        return true; // normalising twice is harmless; skipping it is not
    }
    return set.keys.insert(std::move(key)).second;
}

StateStore::StateStore(Services services) : services_(std::move(services)), text_seed_(json::random_seed())
{
    if (!services_.clock)
    {
        services_.clock = &state::system_clock();
    }
    services_.library.clock = services_.clock;
    // One seed for the caches of a save, so that the record prints one pass makes serve the others.
    auto const seed = json::random_seed();
    if (!services_.library.record_texts)
    {
        services_.library.record_texts = std::make_shared<repository::export_::RecordTexts>(
            repository::export_::RecordTexts::DefaultRecordsPerThread, seed);
    }
    if (!services_.library.storage_memo)
    {
        services_.library.storage_memo = std::make_shared<repository::transcript::StorageMemo>(
            repository::transcript::StorageMemo::DefaultRecordsPerThread, seed);
    }
    if (!services_.library.normalisation_memo)
    {
        services_.library.normalisation_memo = std::make_shared<repository::relink::NormalisationMemo>(
            repository::relink::NormalisationMemo::DefaultRecordsPerThread, seed);
    }
    if (!services_.library.summary_memo)
    {
        services_.library.summary_memo = std::make_shared<repository::all_transcripts::SummaryMemo>();
    }
    if (!services_.normalize_settings_with_root)
    {
        services_.normalize_settings_with_root =
            [legacy = services_.legacy_app_data, clock = services_.clock](state::AppSettings& settings,
                                                                          fs::path const& root)
        { repository::paths::normalize_app_settings_with_root(settings, root, legacy, *clock); };
    }
    if (!services_.normalize_video_item)
    {
        default_video_normalizer_ = true;
        services_.normalize_video_item = [](state::VideoItem& video) { state::normalize_video_item(video); };
    }
    if (!services_.normalize_download_task_links)
    {
        services_.normalize_download_task_links = downloader::links::normalize_download_task_links;
    }
    if (!services_.repair_active_database_path)
    {
        services_.repair_active_database_path = [clock = services_.clock](state::AppState& s)
        { repository::state_library::repair_active_database_path_if_needed(s, *clock); };
    }
    auto& library = services_.library;
    if (!library.rich_html_supported)
    {
        library.rich_html_supported = rich_text::transcript_rich_html_normalization_is_supported;
    }
}

namespace
{

// A step of a save on a thread of its own, beside the rest of it (the library file's write or flush);
// result() waits for it. `Job` is called once, on that thread, and let go there too.
template <typename Job>
class Beside
{
public:
    explicit Beside(Job job) : job_(std::move(job))
    {
        try
        {
            thread_ = std::thread(
                [this]
                {
                    thread_name::set_current("library-write");
                    result_ = (*job_)();
                    job_.reset(); // a write's text pieces are let go here, beside the rest of the save
                });
        }
        catch (std::system_error const&)
        {
            result_ = (*job_)(); // no thread to be had: done here, first
            job_.reset();
        }
    }
    Beside(Beside const&) = delete;
    Beside& operator=(Beside const&) = delete;
    ~Beside() { wait(); }

    [[nodiscard]] Result<void> result()
    {
        wait();
        return *result_;
    }

private:
    void wait()
    {
        if (thread_.joinable())
        {
            thread_.join();
        }
    }

    std::optional<Job> job_;
    std::optional<Result<void>> result_; // set by the job, read once it is joined
    std::thread thread_;
};

} // namespace

Result<void> StateStore::save_library_and_state(state::AppState& state)
{
    bool library_saved = false;
    return save_library_and_state(state, library_saved);
}

Result<void> StateStore::save_library_and_state(state::AppState& state, bool& library_saved)
{
    library_saved = false;
    repository::library_save::LibraryWrite library_write;
    if (auto library = repository::state_library::save_active_library(state, library_services(), &library_write);
        !library)
    {
        return library;
    }
    if (!library_write)
    {
        library_saved = true;
        return save_state(state);
    }
    // Both files are written and flushed side by side, but state.json replaces its old text only once
    // the library file is in place: a library write that fails leaves state.json as it was, so the two
    // never disagree about a change that did not reach the library.
    Beside library(std::move(library_write));
    auto saved = save_state(state, [&library] { return library.result(); });
    if (auto written = library.result(); !written)
    {
        return written;
    }
    library_saved = true;
    return saved;
}

Result<bool> StateStore::save_library_and_state(state::AppState& state, LockHandover const& lock)
{
    // Automatic naming may have renamed the library file already, while state.json still names the old
    // one: a load meanwhile finds it as after any rename (the one library file of the folder).
    repository::library_save::LibraryWrite library_write;
    if (auto library =
            repository::state_library::save_active_library(state, library_services(), &library_write);
        !library)
    {
        return std::move(library).error();
    }
    return save_letting_go(state, std::move(library_write), lock);
}

Result<bool> StateStore::save_state(state::AppState const& state, LockHandover const& lock)
{
    return save_letting_go(state, {}, lock);
}

Result<bool> StateStore::save_letting_go(state::AppState const& state,
                                         repository::library_save::LibraryWrite library,
                                         LockHandover const& lock)
{
    if (services_.write_text)
    {
        // A writer of the tests' own writes in one step.
        if (library)
        {
            if (auto written = library(); !written)
            {
                return std::move(written).error();
            }
        }
        if (auto saved = save_state(state); !saved)
        {
            return std::move(saved).error();
        }
        return true;
    }
    auto prepared = prepare_state(state, true);
    if (!prepared)
    {
        return std::move(prepared).error();
    }
    // What must be as it is now when the lock is taken again, for this save to go on from it.
    auto const cached_state = [this] { return cache_ ? cache_->state.get() : nullptr; };
    state::AppState const* const seen = cached_state();
    auto const state_found = prepared->found;
    auto const library_found = library ? file_identity(library.target()) : std::optional<FileIdentity>();
    std::optional<repository::fs_utils::StagedText> staged;
    if (prepared->write || library)
    {
        if (library)
        {
            library.sweep_folder();
        }
        // The texts go into their temporary files with the lock let go as well: only the temporary
        // files change meanwhile, and while the disk writes back other files (a download's video just
        // closed), even writing into the page cache waits on it.
        lock.let_go();
        Result<void> library_written;
        Result<void> state_written;
        {
            auto write_library = [&library]() -> Result<void>
            {
                if (!library)
                {
                    return {};
                }
                if (auto made = library.stage(); !made)
                {
                    return made;
                }
                return library.flush();
            };
            Beside beside(write_library);
            if (prepared->write)
            {
                auto made = repository::fs_utils::stage_text(
                    prepared->state_path, prepared->text, false, repository::fs_utils::FileAccess::Private);
                if (made)
                {
                    staged.emplace(std::move(*made));
                    state_written = staged->flush();
                }
                else
                {
                    state_written = std::move(made).error();
                }
            }
            library_written = beside.result();
            if (auto taken = lock.take_again(); !taken)
            {
                return std::move(taken).error();
            }
            if (!state_written)
            {
                return state_written.error();
            }
        }
        if (!library_written)
        {
            return std::move(library_written).error();
        }
        if (cached_state() != seen || file_identity(prepared->state_path) != state_found ||
            (library && file_identity(library.target()) != library_found))
        {
            return false; // saved or changed meanwhile: this change goes on from what is there now
        }
        // The library file first, as save_library_and_state puts it in place.
        if (library)
        {
            if (auto committed = library.commit(); !committed)
            {
                return std::move(committed).error();
            }
        }
        if (staged)
        {
            keep_last_good_state(*prepared);
            if (auto committed = staged->commit(); !committed)
            {
                cache_.reset(); // as after save_state's failed write: the next load reads the file
                offer_cache();
                return std::move(committed).error();
            }
            ++state_writes_;
        }
    }
    finish_state(std::move(*prepared));
    return true;
}

Result<void> StateStore::save_active_library(state::AppState& state)
{
    return repository::state_library::save_active_library(state, library_services());
}

Result<void> StateStore::save_library_and_state_transaction(state::AppState& state,
                                                            state::AppState const& before)
{
    if (auto library = repository::state_library::save_active_library(state, library_services()); !library)
    {
        state = before;
        return library;
    }
    auto saved = save_state(state);
    if (saved)
    {
        return saved;
    }
    std::string const failure = saved.error().message;
    state::AppState rollback = before;
    std::vector<std::string> errors;
    if (auto library = repository::state_library::save_active_library(rollback, library_services()); !library)
    {
        errors.push_back(library.error().message);
    }
    if (auto again = save_state(rollback); !again)
    {
        errors.push_back(again.error().message);
    }
    state = std::move(rollback);
    if (errors.empty())
    {
        return make_error(saved.error().kind, "保存失败，已恢复修改前状态：" + failure);
    }
    std::string text = "保存失败且自动恢复未完整完成：" + failure;
    for (auto const& error : errors)
    {
        text += "；" + error;
    }
    return make_error(saved.error().kind, std::move(text));
}

Result<fs::path> StateStore::app_state_path() const
{
    auto root = services_.resolve_user_data_root();
    if (!root)
    {
        return std::move(root).error();
    }
    return *root / StateFileName;
}

Result<fs::path> StateStore::app_state_last_good_path() const
{
    auto root = services_.resolve_user_data_root();
    if (!root)
    {
        return std::move(root).error();
    }
    return *root / LastGoodFileName;
}

Result<void> StateStore::write(fs::path const& path, std::string_view text) const
{
    return services_.write_text ? services_.write_text(path, text) : write_private_text(path, text);
}

Result<void> StateStore::write(fs::path const& path,
                               PiecedText const& text,
                               repository::fs_utils::BeforeCommit const& before_commit) const
{
    if (services_.write_text)
    {
        if (before_commit)
        {
            if (auto allowed = before_commit(); !allowed)
            {
                return allowed;
            }
        }
        return services_.write_text(path, text.joined());
    }
    return repository::fs_utils::atomic_write_text(
        path, text, false, repository::fs_utils::FileAccess::Private, before_commit);
}

std::optional<state::AppState> StateStore::read_cached_or_disk(fs::path const& path, bool& from_cache)
{
    from_cache = false;
    auto const identity = file_identity(path);
    if (identity && cache_ && cache_->path == path && cache_->identity == *identity)
    {
        from_cache = true;
        return *cache_->state;
    }
    bool decoded_here = false;
    auto decoded = decode_once(path, decoded_here);
    if (decoded_here)
    {
        ++disk_decodes_;
    }
    if (!decoded)
    {
        return std::nullopt;
    }
    // Remember it only when the file was not replaced while being read.
    if (identity && decoded->identity == *identity)
    {
        cache_ = Cached{path, *identity, decoded->state, {}, {}, {}, {}};
        from_cache = true;
    }
    return *decoded->state;
}

void StateStore::offer_cache()
{
    std::lock_guard const lock(offer_.mutex);
    offer_.state.reset();
    offer_.record_texts.clear();
    offer_.task_texts.clear();
    offer_.held.reset();
    if (cache_)
    {
        offer_.path = cache_->path;
        offer_.identity = cache_->identity;
        offer_.state = cache_->state;
        offer_.record_texts = cache_->record_texts;
        offer_.task_texts = cache_->task_texts;
        offer_.held = cache_->held;
    }
}

// Our own inode of state.json, open for reading: a file renamed over the name leaves it as we wrote it,
// and a text someone wrote into it in place no longer matches its hash. Immutable once made, so any
// thread may read it.
struct StateStore::HeldTexts
{
    struct Place
    {
        std::uint64_t at = 0;
        std::uint64_t hash = 0;
        std::size_t size = 0; // 0: the text does not lie in the file
    };

    HeldTexts(std::shared_ptr<HeldFile const> held_file, std::uint64_t hash_seed) noexcept
        : file(std::move(held_file)), seed(hash_seed)
    {
    }

    std::shared_ptr<HeldFile const> const file;
    std::uint64_t const seed;
    std::vector<Place> records; // one per record of the cached state
    std::vector<Place> tasks;   // one per task of its download task list
};

namespace
{

using HeldPlace = StateStore::HeldTexts::Place;

// Texts per thread when texts read back are checked or written ones hashed.
constexpr std::size_t HashedTextsPerThread = 2048;

// Bytes read back from the held file: a block that is never filled with anything but them (a save
// reads back hundreds of MiB at 150,000 records).
struct HeldBytes
{
    std::shared_ptr<char[]> data;
    std::size_t size = 0; // read
};

// `size` bytes of the held file from `at`, fewer when the file ends first or cannot be read.
[[nodiscard]] HeldBytes read_held(HeldFile const& file, std::uint64_t at, std::size_t size)
{
    HeldBytes out{std::make_shared_for_overwrite<char[]>(std::max<std::size_t>(size, 1)), 0};
    out.size = file.read_into(out.data.get(), at, size);
    return out;
}

// One text wanted from the held file: where it lies, and where it goes.
struct WantedText
{
    HeldPlace const* place;
    state::RecordFileText* text;
};

// The wanted texts read back from the held file: the stretches next to each other (a list's texts are)
// in one read, each text checked against its hash on a few threads. A text that does not read back
// whole and unchanged stays none, so that its reader writes it anew from its record.
void read_back(StateStore::HeldTexts const& held, std::vector<WantedText>& wanted)
{
    if (wanted.empty())
    {
        return;
    }
    std::sort(wanted.begin(),
              wanted.end(),
              [](WantedText const& a, WantedText const& b) { return a.place->at < b.place->at; });
    // Stretches further apart than this are read on their own: the bytes between them are not kept.
    constexpr std::uint64_t Gap = 64 * 1024;
    // A stretch ends after this many bytes: blocks this size come from the heap and are reused by the
    // next save, where one block of a whole list's texts would be mapped and faulted in anew each time.
    constexpr std::uint64_t Block = 8 * 1024 * 1024;
    std::size_t first = 0;
    while (first < wanted.size())
    {
        std::uint64_t const begin = wanted[first].place->at;
        std::uint64_t end = begin + wanted[first].place->size;
        std::size_t last = first + 1;
        while (last < wanted.size() && wanted[last].place->at <= end + Gap &&
               wanted[last].place->at + wanted[last].place->size - begin <= Block)
        {
            end = std::max<std::uint64_t>(end, wanted[last].place->at + wanted[last].place->size);
            ++last;
        }
        auto const bytes = read_held(*held.file, begin, end - begin);
        std::shared_ptr<void const> const owner = bytes.data;
        for (std::size_t k = first; k < last; ++k)
        {
            auto const& place = *wanted[k].place;
            std::size_t const offset = place.at - begin;
            if (offset + place.size <= bytes.size)
            {
                *wanted[k].text =
                    state::RecordFileText(owner, std::string_view(bytes.data.get() + offset, place.size));
            }
        }
        first = last;
    }
    parallel_runs::for_each_run(wanted.size(),
                                HashedTextsPerThread,
                                "state-read",
                                [&](std::size_t begin, std::size_t end, unsigned)
                                {
                                    for (std::size_t k = begin; k < end; ++k)
                                    {
                                        auto& text = *wanted[k].text;
                                        if (text && json::text_fingerprint(*text, held.seed) != wanted[k].place->hash)
                                        {
                                            text.reset();
                                        }
                                    }
                                });
}

// The kept text of each item of `items` that is an item of `kept` (mostly at the same place, or all
// shifted by records added or removed before it), else none: from memory, or read back from the held
// file (`places`: the held file's places of `kept`'s items, or none).
template <typename Item>
std::vector<state::RecordFileText> texts_of_shared(SharedList<Item> const& items,
                                                   SharedList<Item> const& kept,
                                                   std::vector<state::RecordFileText> const& texts,
                                                   StateStore::HeldTexts const* held,
                                                   std::vector<HeldPlace> const* places)
{
    std::vector<state::RecordFileText> out;
    if (texts.size() != kept.size() || items.empty())
    {
        return out;
    }
    bool const in_file = held != nullptr && places != nullptr && places->size() == kept.size();
    std::vector<WantedText> wanted;
    out.resize(items.size());
    std::size_t guess = 0;
    for (std::size_t i = 0; i < items.size(); ++i)
    {
        for (std::size_t const j : {guess, i})
        {
            if (j < kept.size() && items.same_item(i, kept, j))
            {
                if (texts[j])
                {
                    out[i] = texts[j];
                }
                else if (in_file && (*places)[j].size != 0)
                {
                    wanted.push_back(WantedText{&(*places)[j], &out[i]});
                }
                guess = j + 1;
                break;
            }
        }
    }
    if (in_file)
    {
        read_back(*held, wanted);
    }
    return out;
}

} // namespace

void StateStore::learn_record_texts(state::VideoList const& videos)
{
    auto const offered = offered_texts();
    std::unordered_set<state::VideoItem const*> kept;
    if (offered.state)
    {
        kept.reserve(offered.state->videos.size());
        for (auto const& video : std::as_const(offered.state->videos))
        {
            kept.insert(&video);
        }
    }
    // The copy shares exactly the sealed items: the others it copies, at other addresses.
    state::VideoList const held = videos;
    std::vector<state::RecordFileText> texts(held.size());
    std::vector<std::uint64_t> hashes(held.size(), 0);
    {
        // The last call's texts serve again for the very items it made them of (its list keeps them
        // alive until here, so an address it knows is still that item); the others go now, before the
        // new ones are made, rather than stay beside them. A save meanwhile makes its own.
        std::lock_guard const lock(ahead_.mutex);
        for (std::size_t i = 0; i < held.size(); ++i)
        {
            auto const* const item = &std::as_const(held)[i];
            if (auto const found = ahead_.at.find(item); found != ahead_.at.end())
            {
                texts[i] = std::move(ahead_.texts[found->second]);
                hashes[i] = found->second < ahead_.hashes.size() ? ahead_.hashes[found->second] : 0;
            }
        }
        ahead_.videos = {};
        std::vector<state::RecordFileText>().swap(ahead_.texts);
        std::vector<std::uint64_t>().swap(ahead_.hashes);
        ahead_.at = {};
    }
    std::vector<std::size_t> places;
    std::size_t reused = 0;
    for (std::size_t i = 0; i < held.size(); ++i)
    {
        auto const* const item = &std::as_const(held)[i];
        if (texts[i])
        {
            ++reused;
            continue;
        }
        if (item == &std::as_const(videos)[i] && !kept.contains(item))
        {
            places.push_back(i);
        }
    }
    // The texts go into a file of their own beside state.json as they are made, a stretch at a time,
    // rather than stay in the heap: a large library's are hundreds of MiB, made while the records are
    // held twice over (the storage job's switch), and the save that takes them copies them from there
    // into state.json (base/spilled_texts.hpp). Each text's hash is taken as it is made, so that the save
    // need not read it to hold it. Where no such file can be made, they stay in memory.
    std::filesystem::path folder;
    {
        std::lock_guard const lock(offer_.mutex);
        folder = offer_.path.parent_path();
    }
    auto spill = places.empty() || folder.empty() ? nullptr : SpilledTexts::create(folder);
    std::vector<SpilledSpot> spots(spill != nullptr ? places.size() : 0);
    parallel_runs::for_each_run_rethrowing(
        places.size(),
        LearntTextsPerThread,
        "state-texts",
        [&](std::size_t begin, std::size_t end, unsigned)
        {
            if (spill == nullptr)
            {
                for (std::size_t k = begin; k < end; ++k)
                {
                    texts[places[k]] = state::app_state_file_record_text(std::as_const(held)[places[k]]);
                    hashes[places[k]] = json::text_fingerprint(*texts[places[k]], text_seed_);
                }
                return;
            }
            SpilledRun run(*spill, spots);
            for (std::size_t k = begin; k < end; ++k)
            {
                auto const text = state::app_state_file_record_text(std::as_const(held)[places[k]]);
                hashes[places[k]] = json::text_fingerprint(*text, text_seed_);
                run.add(k, *text);
            }
            run.finish();
        });
    if (spill != nullptr)
    {
        if (spill->seal())
        {
            std::shared_ptr<void const> const owner = spill;
            for (std::size_t k = 0; k < places.size(); ++k)
            {
                texts[places[k]] = state::RecordFileText(owner, spill->view(spots[k].at, spots[k].size));
            }
        }
        else
        {
            // A write into the file failed: the texts are made again, in memory.
            spill.reset();
            parallel_runs::for_each_run_rethrowing(
                places.size(),
                LearntTextsPerThread,
                "state-texts",
                [&](std::size_t begin, std::size_t end, unsigned)
                {
                    for (std::size_t k = begin; k < end; ++k)
                    {
                        texts[places[k]] = state::app_state_file_record_text(std::as_const(held)[places[k]]);
                    }
                });
        }
    }
    std::unordered_map<state::VideoItem const*, std::size_t> at;
    at.reserve(places.size() + reused);
    for (std::size_t i = 0; i < held.size(); ++i)
    {
        if (texts[i])
        {
            at.emplace(&std::as_const(held)[i], i);
        }
    }
    std::lock_guard const lock(ahead_.mutex);
    ahead_.videos = held;
    ahead_.texts = std::move(texts);
    ahead_.hashes = std::move(hashes);
    ahead_.at = std::move(at);
}

void StateStore::let_record_texts_go(state::VideoList const& keep)
{
    if (!cache_ || cache_->record_texts.empty())
    {
        return;
    }
    std::unordered_set<state::VideoItem const*> kept;
    kept.reserve(keep.size());
    for (auto const& video : keep)
    {
        kept.insert(&video);
    }
    auto const& videos = std::as_const(cache_->state->videos);
    bool let_go = false;
    for (std::size_t i = 0; i < cache_->record_texts.size() && i < videos.size(); ++i)
    {
        if (cache_->record_texts[i] && !kept.contains(&videos[i]))
        {
            cache_->record_texts[i].reset();
            let_go = true;
        }
    }
    if (let_go)
    {
        offer_cache(); // the offer shares the texts: they go only once it lets them go as well
    }
}

StateStore::OfferedTexts StateStore::offered_texts() const
{
    std::lock_guard const lock(offer_.mutex);
    return {offer_.state, offer_.record_texts, offer_.task_texts, offer_.held};
}

std::string StateStore::ipc_text(state::AppState& state) const
{
    auto const offered = offered_texts();
    if (offered.state == nullptr)
    {
        return state::app_state_ipc_text(std::as_const(state));
    }
    auto const& kept = std::as_const(*offered.state);
    auto const* const held = offered.held.get();
    auto const records = texts_of_shared(std::as_const(state).videos,
                                         kept.videos,
                                         offered.record_texts,
                                         held,
                                         held != nullptr ? &held->records : nullptr);
    auto const tasks = texts_of_shared(std::as_const(state).download_task_history,
                                       kept.download_task_history,
                                       offered.task_texts,
                                       held,
                                       held != nullptr ? &held->tasks : nullptr);
    return state::app_state_ipc_text(state, records, tasks);
}

std::string StateStore::videos_sha256(state::VideoList const& videos) const
{
    auto const offered = offered_texts();
    if (offered.state == nullptr)
    {
        return state::videos_compact_sha256(videos);
    }
    auto const* const held = offered.held.get();
    return state::videos_compact_sha256(videos,
                                        texts_of_shared(videos,
                                                        std::as_const(*offered.state).videos,
                                                        offered.record_texts,
                                                        held,
                                                        held != nullptr ? &held->records : nullptr));
}

std::size_t StateStore::texts_in_memory() const
{
    std::lock_guard const lock(offer_.mutex);
    std::size_t count = 0;
    for (auto const* texts : {&offer_.record_texts, &offer_.task_texts})
    {
        count += static_cast<std::size_t>(
            std::count_if(texts->begin(), texts->end(), [](auto const& text) { return text != nullptr; }));
    }
    return count;
}

std::optional<StateStore::Decoded> StateStore::decode_once(fs::path const& path, bool& decoded_here) const
{
    decoded_here = false;
    {
        std::unique_lock lock(offer_.mutex);
        offer_.loaded.wait(lock, [this] { return !offer_.decoding; });
        if (offer_.state && offer_.path == path && file_identity(path) == offer_.identity)
        {
            return Decoded{offer_.identity, offer_.state};
        }
        offer_.decoding = true;
    }
    decoded_here = true;
    auto const before = file_identity(path);
    auto decoded = read_state_file(path);
    std::optional<Decoded> out;
    {
        std::lock_guard const lock(offer_.mutex);
        offer_.decoding = false;
        if (decoded && before && file_identity(path) == before)
        {
            // The file stayed the same while it was read: what it gives is offered to the other side.
            offer_.path = path;
            offer_.identity = *before;
            state::seal_lists(*decoded);
            offer_.state = std::make_shared<state::AppState>(std::move(*decoded));
            // Texts belong to the items of the state they were written from, never to a decoded one.
            offer_.record_texts.clear();
            offer_.task_texts.clear();
            offer_.held.reset();
            out = Decoded{*before, offer_.state};
        }
        else if (decoded)
        {
            out = Decoded{FileIdentity{}, std::make_shared<state::AppState>(std::move(*decoded))};
        }
    }
    offer_.loaded.notify_all();
    return out;
}

// state.json as `read_main` gives it, else the last-good copy (with its recovery text), else the
// defaults (with the other recovery text when either file exists). Each file that exists but does not
// decode is listed in `bad`, when one is given.
template <typename ReadMain>
std::optional<state::AppState> StateStore::read_with_fallbacks(fs::path const& root,
                                                               state::Clock const& clock,
                                                               ReadMain const& read_main,
                                                               std::vector<BadFile>* bad)
{
    auto const state_path = root / StateFileName;
    auto const last_good_path = root / LastGoodFileName;
    bool const state_exists = exists_by_metadata(state_path);
    bool const last_good_exists = exists_by_metadata(last_good_path);
    std::optional<state::AppState> loaded;
    auto const note_bad = [bad](fs::path const& path)
    {
        if (bad)
        {
            bad->push_back({path, file_identity(path)});
        }
    };
    if (state_exists)
    {
        loaded = read_main(state_path);
        if (!loaded)
        {
            note_bad(state_path);
        }
    }
    if (!loaded && last_good_exists)
    {
        if (auto decoded = read_state_file(last_good_path))
        {
            loaded = std::move(*decoded);
            loaded->status_text = std::string(RecoveredFromLastGoodText);
        }
        else
        {
            note_bad(last_good_path);
        }
    }
    if (!loaded)
    {
        loaded = state::AppState::defaults(clock);
        if (state_exists || last_good_exists)
        {
            loaded->status_text = std::string(RecoveredToDefaultText);
        }
    }
    return loaded;
}

// The default record normalisation gives the same record when run again, except that a record still
// without a file size looks the file up again. So a cached record known to be settled is left as it is
// unless it still lacks its size; every other record is normalised, and the cache learns which of its
// records came out unchanged. A replaced normaliser (tests) always runs on every record. A settled
// record's video that a load found missing is not looked up again while the watch of its folder
// vouches that nothing came under its name (a library whose videos were deleted outside the app would
// otherwise cost a `stat` per record on every load).
void StateStore::normalize_videos(state::AppState& s, bool from_cache)
{
    bool const learn =
        from_cache && default_video_normalizer_ && cache_ && cache_->state->videos.size() == s.videos.size();
    if (!learn)
    {
        for (auto& video : s.videos)
        {
            services_.normalize_video_item(video);
        }
        return;
    }
    auto& settled = cache_->settled;
    settled.resize(s.videos.size(), Cached::Unsettled);
    // The records not yet settled (every one at the first load after a start) are normalised first,
    // each alone, on a few threads: what differs from the record is kept for the loop below.
    std::vector<std::size_t> unsettled;
    for (std::size_t i = 0; i < settled.size(); ++i)
    {
        if (settled[i] == Cached::Unsettled)
        {
            unsettled.push_back(i);
        }
    }
    std::vector<std::optional<state::VideoItem>> normalized_ahead(unsettled.size()); // by place in `unsettled`
    std::size_t next_unsettled = 0;
    parallel_runs::for_each_run_rethrowing(unsettled.size(),
                                           NormalizedVideosPerThread,
                                           "state-videos",
                                           [&](std::size_t begin, std::size_t end, unsigned)
                                           {
                                               for (std::size_t k = begin; k < end; ++k)
                                               {
                                                   auto const& video = std::as_const(s.videos)[unsettled[k]];
                                                   auto normalized = video;
                                                   services_.normalize_video_item(normalized);
                                                   if (!(normalized == video))
                                                   {
                                                       normalized_ahead[k] = std::move(normalized);
                                                   }
                                               }
                                           });
    auto& missing_since = cache_->missing_since;
    missing_since.resize(s.videos.size(), 0);
    auto const round = ++missing_round_;
    missing_watch_.begin_round(round);
    repository::watch_before_asking(missing_watch_, {}, std::as_const(s.videos));
    std::vector<std::string> asked_missing; // their folders are watched once the loop is through
    // Whether the video of record i is missing, as this round found it (and then noted as such).
    auto const found_missing = [&](std::size_t i, std::string const& path)
    {
        struct stat info
        {
        };
        if (::stat(path.c_str(), &info) == 0)
        {
            return false;
        }
        missing_since[i] = round;
        asked_missing.push_back(path);
        return true;
    };
    // A library on an unplugged disk leaves every record without a size: when the folder itself
    // cannot be looked up, no file inside it can, so each folder is looked up once per load.
    std::unordered_map<std::string, bool> folder_found;
    auto const may_exist = [&folder_found](std::string const& path)
    {
        auto const slash = path.rfind('/');
        if (slash == 0 || slash == std::string::npos)
        {
            return true;
        }
        auto const [entry, added] = folder_found.try_emplace(path.substr(0, slash), false);
        if (added)
        {
            struct stat info
            {
            };
            entry->second = ::stat(entry->first.c_str(), &info) == 0;
        }
        return entry->second;
    };
    // Only the size lookup could change a settled record: the default options look up an absolute path
    // only, and a missing file changes nothing.
    auto const nothing_to_look_up = [](state::VideoItem const& video)
    {
        return video.file_size_bytes || !video.downloaded_video_path || video.downloaded_video_path->empty() ||
               video.downloaded_video_path->front() != '/';
    };
    for (std::size_t i = 0; i < s.videos.size(); ++i)
    {
        if (settled[i] == Cached::Quiet)
        {
            continue;
        }
        // Read first: a record reached for writing is no longer shared with the cache.
        auto const& video = std::as_const(s.videos)[i];
        if (settled[i] == Cached::Settled)
        {
            std::string const& stored = *video.downloaded_video_path;
            if (missing_since[i] != 0 && missing_watch_.unchanged_since(stored, missing_since[i]))
            {
                // Still missing as of this round: counted from here, so that the watch goes on
                // vouching for it instead of every missing video being asked again a few loads on.
                missing_since[i] = round;
                continue;
            }
            missing_since[i] = 0;
            if (!may_exist(stored))
            {
                continue;
            }
            if (found_missing(i, stored))
            {
                continue;
            }
        }
        missing_since[i] = 0;
        if (next_unsettled < unsettled.size() && unsettled[next_unsettled] == i)
        {
            if (auto& normalized = normalized_ahead[next_unsettled++])
            {
                s.videos.replace(i, std::move(*normalized));
            }
        }
        else
        {
            auto normalized = video;
            services_.normalize_video_item(normalized);
            if (!(normalized == video))
            {
                s.videos.replace(i, std::move(normalized));
            }
        }
        if (settled[i] == Cached::Unsettled)
        {
            auto const& now = std::as_const(s.videos)[i];
            // Read through const access: reaching the cached record for writing would put a copy of it
            // in the cache, which other threads may be reading and whose copies would then copy it too.
            if (!(now == std::as_const(cache_->state->videos)[i]))
            {
                continue;
            }
            if (nothing_to_look_up(now))
            {
                settled[i] = Cached::Quiet;
                continue;
            }
            // A record settled without a size: its video is looked up once here, so that the next load
            // can take the watch's word for a missing one instead of asking again.
            settled[i] = Cached::Settled;
            if (may_exist(*now.downloaded_video_path))
            {
                (void)found_missing(i, *now.downloaded_video_path);
            }
        }
    }
    for (auto const& path : asked_missing)
    {
        missing_watch_.watch_folder_of(path);
    }
}

Result<state::AppState> StateStore::load_state()
{
    auto root = services_.resolve_user_data_root();
    if (!root)
    {
        return std::move(root).error();
    }
    if (services_.migrate_legacy_app_data)
    {
        if (auto moved = services_.migrate_legacy_app_data(*root); !moved)
        {
            return std::move(moved).error();
        }
    }
    std::vector<BadFile> bad;
    bool from_cache = false;
    auto loaded = read_with_fallbacks(
        *root,
        *services_.clock,
        [this, &from_cache](fs::path const& path) { return read_cached_or_disk(path, from_cache); },
        &bad);
    pending_bad_files_ = std::move(bad);
    auto& s = *loaded;

    services_.normalize_settings_with_root(s.settings, *root);
    normalize_videos(s, from_cache);
    services_.normalize_download_task_links(s.download_task_history);
    s.recent_repositories =
        state::merge_recent_repositories(std::move(s.recent_repositories), s.settings.recent_repositories);
    s.settings.recent_repositories = s.recent_repositories;
    services_.repair_active_database_path(s);

    // Secrets an older version kept in the settings leave state.json at the first load.
    bool repaired = services_.move_settings_credentials && services_.move_settings_credentials(s.settings);
    if (s.active_library)
    {
        std::error_code ec;
        bool const root_ok = fs::is_directory(s.active_library->root_path, ec);
        bool const file_ok = fs::is_regular_file(s.active_library->database_path, ec);
        if (!root_ok || !file_ok)
        {
            for (auto& task : s.download_task_history)
            {
                if (task.state_raw == "queued" || task.state_raw == "downloading")
                {
                    task.state_raw = "paused";
                    task.message = std::string(MissingLibraryTaskText);
                }
            }
            auto const cleared = *s.active_library;
            s.active_library.reset();
            s.settings.active_repository_root_path.clear();
            s.settings.active_repository_database_path.clear();
            s.settings.active_repository_bookmark_data.reset();
            s.settings.active_movuna_file_auto_name_enabled = false;
            s.open_mode = std::string(state::OpenModeRepository);
            s.standalone_database_path.clear();
            s.standalone_database_name.clear();
            s.standalone_database_summary_text.clear();
            s.standalone_database_linked_video_count = 0;
            s.standalone_database_missing_video_count = 0;
            s.status_text = std::string(MissingLibraryText);
            state::push_runtime_log(s.runtime_logs,
                                    "数据库",
                                    "warning",
                                    nullptr,
                                    "当前视频库不可用",
                                    "视频库可能已移动、删除或处于 NAS/移动硬盘离线状态；本次仅提示一次。",
                                    "视频库：" + cleared.root_path + "\nMovuna 文件：" +
                                        cleared.database_path,
                                    *services_.clock);
            repaired = true;
        }
    }

    if (!s.library_cover_assets_by_task_id.empty())
    {
        auto again = services_.resolve_user_data_root();
        if (!again)
        {
            return std::move(again).error();
        }
        fs::path target;
        if (!s.active_library)
        {
            target = *again / "cache" / "RecoveredStateAssets";
        }
        else if (s.active_library->read_only)
        {
            // The same per-file cache folder the read-only open writes the file's images to.
            target = repository::paths::standalone_database_cache_root(
                *again, std::filesystem::path(s.active_library->database_path));
        }
        else
        {
            target = s.active_library->root_path;
        }
        CoverImportReport report;
        if (services_.persist_cover_assets)
        {
            report = services_.persist_cover_assets(s, target);
        }
        s.library_cover_assets_by_task_id.clear();
        if (report.failed > 0)
        {
            std::string detail;
            for (auto const& line : report.warnings)
            {
                detail += (detail.empty() ? "" : "\n") + line;
            }
            state::push_runtime_log(s.runtime_logs,
                                    "数据库",
                                    "warning",
                                    nullptr,
                                    "旧版运行状态封面迁移",
                                    "已迁移 " + std::to_string(report.migrated) + " 张，复用 " +
                                        std::to_string(report.reused) + " 张，失败 " +
                                        std::to_string(report.failed) + " 张。",
                                    detail,
                                    *services_.clock);
        }
        repaired = true;
    }

    if (s.active_library)
    {
        std::error_code ec;
        fs::path const library_root = s.active_library->root_path;
        if (fs::exists(library_root, ec))
        {
            // Only an empty folder goes; remove() refuses one with entries.
            auto const backup = library_root / "Movuna备份";
            if (fs::is_directory(backup, ec))
            {
                fs::remove(backup, ec);
            }
            if (should_normalize_repository_paths_this_process(s))
            {
                repository::state_library::normalize_repository_paths(s, library_root, services_.library);
            }
        }
    }

    state::refresh_app_metadata(s);

    if (repaired)
    {
        if (auto saved = save_state(s); !saved)
        {
            return std::move(saved).error();
        }
    }
    return std::move(*loaded);
}

Result<state::AppState> StateStore::read_state_unlocked() const
{
    auto root = services_.resolve_user_data_root();
    if (!root)
    {
        return std::move(root).error();
    }
    auto loaded = read_with_fallbacks(
        *root,
        *services_.clock,
        [this](fs::path const& path) -> std::optional<state::AppState>
        {
            // The state a load or save kept for this very file is what decoding it gives; copied
            // outside every lock.
            bool decoded_here = false;
            auto decoded = decode_once(path, decoded_here);
            if (decoded_here)
            {
                ++unlocked_disk_decodes_;
            }
            return decoded ? std::optional<state::AppState>(*decoded->state) : std::nullopt;
        },
        nullptr);
    // The records were normalised by the load that preceded the save that wrote them; the settings,
    // task links and recent lists are cheap and are normalised again as load_state() does.
    auto& s = *loaded;
    services_.normalize_settings_with_root(s.settings, *root);
    services_.normalize_download_task_links(s.download_task_history);
    s.recent_repositories =
        state::merge_recent_repositories(std::move(s.recent_repositories), s.settings.recent_repositories);
    s.settings.recent_repositories = s.recent_repositories;
    s.library_cover_assets_by_task_id.clear();
    state::refresh_app_metadata(s);
    return std::move(*loaded);
}

void StateStore::keep_bad_files_aside(fs::path const& root)
{
    auto const seconds = state::now_text(*services_.clock);
    for (auto const& bad : pending_bad_files_)
    {
        // Only the very file the load gave up on; one replaced since then is someone else's.
        if (!bad.identity || file_identity(bad.path) != bad.identity)
        {
            continue;
        }
        for (int n = 1; n < 1000; ++n)
        {
            auto const name = "state.corrupt-" + seconds + (n == 1 ? "" : "-" + std::to_string(n)) + ".json";
            auto const aside = root / name;
            if (::link(bad.path.c_str(), aside.c_str()) == 0)
            {
                (void)repository::fs_utils::sync_folder(root);
                break;
            }
            if (errno == EEXIST)
            {
                continue;
            }
            // No hard links here: copy the bytes under a free name.
            if (exists_by_metadata(aside))
            {
                continue;
            }
            if (auto text = read_whole_file(bad.path); text)
            {
                (void)write(aside, *text);
            }
            break;
        }
    }
    pending_bad_files_.clear();
}

Result<void> StateStore::save_state(state::AppState const& caller_state)
{
    return save_state(caller_state, repository::fs_utils::BeforeCommit{});
}

Result<void> StateStore::save_state(state::AppState const& caller_state,
                                    repository::fs_utils::BeforeCommit const& before_commit)
{
    auto prepared = prepare_state(caller_state, false);
    if (!prepared)
    {
        return std::move(prepared).error();
    }
    if (prepared->write)
    {
        keep_last_good_state(*prepared);
        if (auto written = write(prepared->state_path, prepared->text, before_commit); !written)
        {
            return written;
        }
        ++state_writes_;
    }
    finish_state(std::move(*prepared));
    return {};
}

Result<void> StateStore::save_library_and_state_sharing_lists(state::AppState& state)
{
    bool library_saved = false;
    return save_library_and_state_sharing_lists(state, library_saved);
}

Result<void> StateStore::save_library_and_state_sharing_lists(state::AppState& state, bool& library_saved)
{
    library_saved = false;
    repository::library_save::LibraryWrite library_write;
    if (auto library = repository::state_library::save_active_library(state, library_services(), &library_write);
        !library)
    {
        return library;
    }
    if (!library_write)
    {
        library_saved = true;
        return save_state_sharing_lists(state);
    }
    // As save_library_and_state: state.json replaces its old text only once the library file is in place.
    Beside library(std::move(library_write));
    auto saved = save_state_sharing_lists(state, [&library] { return library.result(); });
    if (auto written = library.result(); !written)
    {
        return written;
    }
    library_saved = true;
    return saved;
}

Result<void> StateStore::save_state_sharing_lists(state::AppState& state)
{
    return save_state_sharing_lists(state, repository::fs_utils::BeforeCommit{});
}

Result<void> StateStore::save_state_sharing_lists(state::AppState& state,
                                                  repository::fs_utils::BeforeCommit const& before_commit)
{
    auto prepared = prepare_state(state, false, &state);
    if (!prepared)
    {
        return std::move(prepared).error();
    }
    auto give_back = [&state](state::AppState& copy)
    {
        if (state.videos.empty() && state.download_task_history.empty())
        {
            state.videos = std::move(copy.videos);
            state.download_task_history = std::move(copy.download_task_history);
        }
    };
    if (prepared->write)
    {
        keep_last_good_state(*prepared);
        if (auto written = write(prepared->state_path, prepared->text, before_commit); !written)
        {
            give_back(prepared->copy);
            return written;
        }
        ++state_writes_;
    }
    auto const written = finish_state(std::move(*prepared));
    // Equal to the caller's lists by construction: the copy was made of them.
    state.videos = written->videos;
    state.download_task_history = written->download_task_history;
    return {};
}

Result<StateStore::PreparedState> StateStore::prepare_state(state::AppState const& caller_state,
                                                            bool keep_cache,
                                                            state::AppState* donor)
{
    auto root = services_.resolve_user_data_root();
    if (!root)
    {
        return std::move(root).error();
    }
    PreparedState p;
    p.root = *root;
    p.state_path = *root / StateFileName;
    p.last_good_path = *root / LastGoodFileName;
    auto const& state_path = p.state_path;
    std::error_code ec;
    fs::create_directories(*root, ec);
    if (ec)
    {
        return make_error(ErrorKind::Io, state::display_error(ec));
    }
    // What saves killed with an earlier run left beside the state files goes before the first save.
    repository::temporary_sweep::remove_abandoned_temporaries_once(
        *root, {std::string(StateFileName), std::string(LastGoodFileName)});
    if (!pending_bad_files_.empty())
    {
        keep_bad_files_aside(*root);
    }

    // The previous state: the cached record while the file is the one we know (looked at in place,
    // never copied), else read it.
    std::optional<state::AppState> decoded_previous;
    state::AppState const* previous = nullptr;
    std::optional<Cached> known; // the cache entry, moved out while this save replaces it
    if (auto const identity = file_identity(state_path))
    {
        if (cache_ && cache_->path == state_path && cache_->identity == *identity)
        {
            if (keep_cache)
            {
                known = *cache_; // its lists and texts shared: the cache stays what the file holds meanwhile
            }
            else
            {
                known = std::move(cache_);
                cache_.reset();
                offer_cache(); // withdrawn: nobody takes a new reference to the state this save replaces
            }
            previous = known->state.get();
            p.previous_identity = identity;
        }
        else if (auto text = read_whole_file(state_path); text)
        {
            if (auto decoded = decode_app_state_text_with_alias_migration(*text); decoded)
            {
                decoded_previous = std::move(*decoded);
                previous = &*decoded_previous;
                p.previous_identity = identity;
                p.previous_text = std::move(*text);
            }
        }
    }
    p.found = file_identity(state_path);

    // The very state this process last wrote (or found already written), unchanged: nothing to write.
    // Covers and non-finite floats are never written, so a state holding them is not the kept one; an
    // unchanged task list counts no new task for the backup.
    if (known && written_state_files().wrote(state_path, known->identity) &&
        caller_state.library_cover_assets_by_task_id.empty() && !has_non_finite_float(caller_state) &&
        caller_state == *known->state)
    {
        p.unchanged = std::move(known);
        return p;
    }

    // What is written: the caller's record with the counter decided by the backup count, no cover
    // images, finite floats. Copied once, here, and the copy then goes into the cache: records and tasks
    // equal to cached ones are the cached ones, shared (the cached state is never changed in place).
    std::vector<std::size_t> taken_from; // where each record of the copy was in the cached state
    std::vector<std::size_t> tasks_from; // the same for the live tasks
    std::optional<state::AppState> copied;
    if (known && donor == &caller_state)
    {
        // The records the cache does not hold move instead of being copied; the caller gets them back
        // shared once the save is done.
        copied = state::move_reusing_items(*donor, *known->state, taken_from, tasks_from);
    }
    else if (known)
    {
        copied = state::copy_reusing_items(caller_state, *known->state, taken_from, tasks_from);
    }
    else if (donor == &caller_state)
    {
        // The large lists move; the caller gets them back shared once the save is done.
        state::VideoList videos = std::move(donor->videos);
        state::TaskList tasks = std::move(donor->download_task_history);
        donor->videos.clear();
        donor->download_task_history.clear();
        copied = caller_state;
        copied->videos = std::move(videos);
        copied->download_task_history = std::move(tasks);
    }
    else
    {
        copied = caller_state;
    }
    p.copy = std::move(*copied);
    copied.reset();
    auto& copy = p.copy;
    copy.library_cover_assets_by_task_id.clear();
    if (has_non_finite_float(copy))
    {
        make_floats_finite(copy);
    }
    // What the backup counts as new: the tasks of the copy that the previous state did not have.
    if (previous)
    {
        p.backup_due = count_new_tasks_for_backup(copy, *previous);
    }
    // Records written exactly as they were cached stay settled (see normalize_videos).
    auto const cached_at = [&taken_from](std::size_t i)
    { return i < taken_from.size() ? taken_from[i] : state::NoEqualItem; };
    if (known && !known->settled.empty())
    {
        p.settled.assign(copy.videos.size(), Cached::Unsettled);
        p.missing_since.assign(copy.videos.size(), 0);
        auto const& cached_videos = std::as_const(known->state->videos);
        for (std::size_t i = 0; i < p.settled.size(); ++i)
        {
            std::size_t j = cached_at(i);
            // A record changed in place only in its type or remark (a batch edit's) keeps what the
            // cached one at its place was known to be.
            if (j == state::NoEqualItem && default_video_normalizer_ && i < cached_videos.size() &&
                cached_videos[i].id == std::as_const(copy.videos)[i].id &&
                equal_apart_from_type_and_remark(cached_videos[i], std::as_const(copy.videos)[i]))
            {
                j = i;
            }
            p.settled[i] = j < known->settled.size() ? known->settled[j] : std::uint8_t{Cached::Unsettled};
            p.missing_since[i] = p.settled[i] != Cached::Unsettled && j < known->missing_since.size()
                                     ? known->missing_since[j]
                                     : 0;
        }
    }
    // Each record's and task's file text: the kept one for one that is a cached one, else written anew.
    std::vector<state::RecordFileText> no_texts;
    auto& kept_records = known ? known->record_texts : no_texts;
    auto& kept_tasks = known ? known->task_texts : no_texts;
    p.record_texts.resize(copy.videos.size());
    p.task_texts.resize(copy.download_task_history.size());
    // Kept texts that lie in the held file are read back from it first (the file stays whole until the
    // new one is renamed over it); one that does not read back is written anew below.
    if (known && known->held != nullptr)
    {
        auto const& held = *known->held;
        p.record_hashes.assign(copy.videos.size(), 0);
        p.task_hashes.assign(copy.download_task_history.size(), 0);
        std::vector<WantedText> wanted;
        auto const want = [&wanted](std::vector<HeldPlace> const& places,
                                    std::vector<state::RecordFileText> const& kept,
                                    std::size_t j,
                                    state::RecordFileText& into,
                                    std::uint64_t& hash)
        {
            if (j < kept.size() && j < places.size() && !kept[j] && places[j].size != 0)
            {
                wanted.push_back(WantedText{&places[j], &into});
                hash = places[j].hash;
            }
        };
        for (std::size_t i = 0; i < p.record_texts.size(); ++i)
        {
            want(held.records, kept_records, cached_at(i), p.record_texts[i], p.record_hashes[i]);
        }
        for (std::size_t i = 0; i < p.task_texts.size(); ++i)
        {
            std::size_t const j = i < tasks_from.size() ? tasks_from[i] : state::NoEqualItem;
            want(held.tasks, kept_tasks, j, p.task_texts[i], p.task_hashes[i]);
        }
        read_back(held, wanted);
    }
    {
        // Texts made ahead serve the records the cache does not hold; once a save took any, they go.
        std::lock_guard const ahead_lock(ahead_.mutex);
        bool took_ahead = false;
        std::vector<std::size_t> fresh; // the records whose text is made now
        for (std::size_t i = 0; i < p.record_texts.size(); ++i)
        {
            std::size_t const j = cached_at(i);
            if (p.record_texts[i])
            {
                continue; // read back
            }
            if (i < p.record_hashes.size())
            {
                p.record_hashes[i] = 0;
            }
            if (j < kept_records.size() && kept_records[j])
            {
                p.record_texts[i] = std::move(kept_records[j]);
                continue;
            }
            auto const* const item = &std::as_const(copy.videos)[i];
            if (auto const found = ahead_.at.find(item); found != ahead_.at.end() && ahead_.texts[found->second])
            {
                p.record_texts[i] = ahead_.texts[found->second];
                // Its hash came with it: holding the written text then reads none of it.
                if (std::uint64_t const hash =
                        found->second < ahead_.hashes.size() ? ahead_.hashes[found->second] : 0;
                    hash != 0)
                {
                    p.record_hashes.resize(p.record_texts.size(), 0);
                    p.record_hashes[i] = hash;
                }
                took_ahead = true;
                continue;
            }
            fresh.push_back(i);
        }
        // Each text is made of its own record alone, so they are made side by side (a batch edit's
        // thousand changed records would otherwise be rendered one after the other under the lock).
        parallel_runs::for_each_run_rethrowing(fresh.size(),
                                               SavedTextsPerThread,
                                               "state-texts",
                                               [&](std::size_t begin, std::size_t end, unsigned)
                                               {
                                                   for (std::size_t k = begin; k < end; ++k)
                                                   {
                                                       p.record_texts[fresh[k]] = state::app_state_file_record_text(
                                                           std::as_const(copy.videos)[fresh[k]]);
                                                   }
                                               });
        if (took_ahead)
        {
            ahead_.videos = {};
            std::vector<state::RecordFileText>().swap(ahead_.texts);
            std::vector<std::uint64_t>().swap(ahead_.hashes);
            ahead_.at = {};
        }
    }
    for (std::size_t i = 0; i < p.task_texts.size(); ++i)
    {
        if (p.task_texts[i])
        {
            continue; // read back
        }
        if (i < p.task_hashes.size())
        {
            p.task_hashes[i] = 0;
        }
        std::size_t const j = i < tasks_from.size() ? tasks_from[i] : state::NoEqualItem;
        if (j < kept_tasks.size() && kept_tasks[j])
        {
            p.task_texts[i] = std::move(kept_tasks[j]);
        }
        else
        {
            p.task_texts[i] = state::app_state_file_task_text(std::as_const(copy.download_task_history)[i]);
        }
    }
    // The trash entries' texts: the kept one for an entry the cache holds as it is, else written anew.
    p.deleted_texts.assign(copy.deleted_task_history.size(), nullptr);
    if (known && !known->deleted_texts.empty() &&
        known->deleted_texts.size() == known->state->deleted_task_history.size())
    {
        auto const from = state::equal_items(copy.deleted_task_history, known->state->deleted_task_history);
        for (std::size_t i = 0; i < from.size(); ++i)
        {
            if (from[i] != state::NoEqualItem)
            {
                p.deleted_texts[i] = known->deleted_texts[from[i]];
            }
        }
    }
    std::optional<FileIdentity> const known_identity =
        known ? std::optional<FileIdentity>(known->identity) : std::nullopt;
    known.reset();
    decoded_previous.reset();

    // The text: the record and task texts are its pieces, shared with the cache, and only the rest is
    // written here; it lives for this save only, and no whole copy of the state's text is ever made.
    auto const& current = p.found;
    state::append_app_state_file_text(
        p.text, copy, p.record_texts, p.task_texts, &p.places, &p.deleted_texts);
    // A file that already holds these very bytes is not written again: one this store wrote and
    // flushed, unchanged since, or the one the kept state was loaded from (flushed first, as someone
    // else wrote it). A file anyone else touched since has another identity and is replaced.
    bool const ours = written_state_files().wrote(state_path, current);
    bool const loaded_here = !ours && current && known_identity && *current == *known_identity;
    bool const already_there =
        (ours || loaded_here) && file_holds(state_path, p.text) && (ours || flush_file(state_path));
    p.write = !already_there;
    return p;
}

void StateStore::keep_last_good_state(PreparedState& p) const
{
    if (p.previous_identity && !link_copy(p.state_path, p.last_good_path, p.previous_identity))
    {
        if (!p.previous_text)
        {
            if (auto read = read_whole_file(p.state_path); read)
            {
                p.previous_text = std::move(*read);
            }
        }
        if (p.previous_text)
        {
            (void)write(p.last_good_path, *p.previous_text);
        }
    }
    p.previous_text.reset();
}

std::shared_ptr<StateStore::HeldTexts const> StateStore::hold_texts(PreparedState& p,
                                                                    FileIdentity const& identity) const
{
    bool const records = !p.record_texts.empty() && p.places.records.size() == p.record_texts.size();
    bool const tasks = !p.task_texts.empty() && p.places.tasks.size() == p.task_texts.size();
    if (!records && !tasks)
    {
        return nullptr;
    }
    // The very file the save left (the identity it found right after writing), of the text's size.
    if (identity.size != p.text.size())
    {
        return nullptr;
    }
    auto file = HeldFile::open(p.state_path, p.text.size(), HeldFile::Inode{identity.device, identity.inode});
    if (file == nullptr)
    {
        return nullptr;
    }
    auto held = std::make_shared<HeldTexts>(std::move(file), text_seed_);
    auto const place = [this](std::vector<state::RecordFileText>& texts,
                              std::vector<std::size_t> const& at,
                              std::vector<std::uint64_t> const& hashes,
                              std::vector<HeldPlace>& out)
    {
        out.resize(texts.size());
        parallel_runs::for_each_run(
            texts.size(),
            HashedTextsPerThread,
            "state-hash",
            [&](std::size_t begin, std::size_t end, unsigned)
            {
                for (std::size_t i = begin; i < end; ++i)
                {
                    std::uint64_t const known = i < hashes.size() ? hashes[i] : 0;
                    out[i] = HeldPlace{
                        at[i], known != 0 ? known : json::text_fingerprint(*texts[i], text_seed_), texts[i]->size()};
                }
            });
    };
    if (records)
    {
        place(p.record_texts, p.places.records, p.record_hashes, held->records);
    }
    if (tasks)
    {
        place(p.task_texts, p.places.tasks, p.task_hashes, held->tasks);
    }
    // The texts now lie in the file: the kept lists keep their places but hold none of them.
    for (auto* texts : {&p.record_texts, &p.task_texts})
    {
        if (texts == &p.record_texts ? records : tasks)
        {
            for (auto& text : *texts)
            {
                text.reset();
            }
        }
    }
    return held;
}

std::shared_ptr<state::AppState const> StateStore::finish_state(PreparedState&& p)
{
    if (p.unchanged)
    {
        cache_ = std::move(p.unchanged);
        offer_cache();
        std::shared_ptr<state::AppState const> const kept = cache_->state;
        if (services_.after_save)
        {
            services_.after_save(*kept);
        }
        return kept;
    }
    auto const& state_path = p.state_path;
    auto const& last_good_path = p.last_good_path;
    std::shared_ptr<state::AppState> uncached; // holds the record when the file's identity is unknown
    auto const written_identity = file_identity(state_path);
    written_state_files().remember(state_path, written_identity);
    if (auto const identity = written_identity)
    {
        state::seal_lists(p.copy);
        auto held = hold_texts(p, *identity);
        cache_ = Cached{state_path,
                        *identity,
                        std::make_shared<state::AppState>(std::move(p.copy)),
                        std::move(p.settled),
                        std::move(p.record_texts),
                        std::move(p.task_texts),
                        std::move(p.missing_since),
                        std::move(held),
                        std::move(p.deleted_texts)};
    }
    else
    {
        uncached = std::make_shared<state::AppState>(std::move(p.copy));
    }
    offer_cache();
    std::shared_ptr<state::AppState const> const written = cache_ ? cache_->state : uncached;
    state::AppState const& written_state = *written;
    if (!exists_by_metadata(last_good_path))
    {
        (void)write(last_good_path, p.text);
    }

    state::AppState const* notified = &written_state;
    std::optional<state::AppState> with_failure;
    if (p.backup_due)
    {
        auto const folder = resolved_client_auto_backup_folder(p.root, written_state);
        auto snapshot = write_client_auto_backup_snapshot(
            folder,
            written_state,
            clamp_max_files(written_state.settings.client_auto_backup_max_files),
            *services_.clock,
            services_.write_text);
        if (!snapshot)
        {
            with_failure = written_state;
            append_client_auto_backup_failure_log(*with_failure, snapshot.error().message, *services_.clock);
            if (write(state_path, state::app_state_file_text(*with_failure)))
            {
                auto const identity = file_identity(state_path);
                written_state_files().remember(state_path, identity);
                if (identity)
                {
                    auto kept = std::make_shared<state::AppState>(*with_failure);
                    state::seal_lists(*kept);
                    cache_ = Cached{state_path, *identity, std::move(kept), {}, {}, {}, {}};
                }
                else
                {
                    cache_.reset();
                }
            }
            else
            {
                cache_.reset();
            }
            offer_cache();
            notified = &*with_failure;
        }
    }
    if (services_.after_save)
    {
        services_.after_save(*notified);
    }
    return written;
}

// ---------------------------------------------------------------------------------------------------
// Client auto-backups

std::optional<std::string> client_auto_backup_library_key(state::AppState const& state)
{
    if (!state.active_library || state.active_library->read_only ||
        state.open_mode != state::OpenModeRepository)
    {
        return std::nullopt;
    }
    auto const root_part = path_mapper::normalize_compare_text(state.active_library->root_path);
    if (root_part.empty())
    {
        return std::nullopt;
    }
    fs::path const database(std::string(state::trim(state.active_library->database_path)));
    if (!database.has_filename())
    {
        return std::nullopt;
    }
    // The record count is left out so the key survives the file growing.
    if (auto const parsed = repository::database::parsed_auto_database_file_name(database))
    {
        return root_part + "|auto|" + parsed->creation_date + "|" +
               path_mapper::normalize_compare_text(parsed->library_name);
    }
    auto const file_part = path_mapper::normalize_compare_text(state.active_library->database_path);
    if (file_part.empty())
    {
        return std::nullopt;
    }
    return root_part + "|manual|" + file_part;
}

fs::path resolved_client_auto_backup_folder(fs::path const& user_data_root, state::AppState const& state)
{
    auto const configured = state::trim(state.settings.client_auto_backup_folder_path);
    if (!configured.empty())
    {
        return fs::path(std::string(configured));
    }
    return user_data_root / "DatabaseAutoBackups";
}

bool count_new_tasks_for_backup(state::AppState& copy, state::AppState const& previous)
{
    copy.client_auto_backup_pending_new_tasks = previous.client_auto_backup_pending_new_tasks;
    auto const key = client_auto_backup_library_key(copy);
    auto const previous_key = client_auto_backup_library_key(previous);
    if (!key || !previous_key || *key != *previous_key)
    {
        return false;
    }
    std::set<uuid::Uuid> known;
    for (auto const* list : {&previous.download_task_history, &previous.deleted_task_history})
    {
        for (auto const& task : *list)
        {
            known.insert(task.id);
        }
    }
    std::uint64_t fresh = 0;
    for (auto const& task : std::as_const(copy.download_task_history))
    {
        if (!known.contains(task.id) && !task.custom_field_values.contains(hidden_keys::TaskActivity))
        {
            ++fresh;
        }
    }
    if (fresh == 0)
    {
        return false;
    }
    constexpr std::uint64_t Max = std::numeric_limits<std::uint32_t>::max();
    auto const sum = std::min<std::uint64_t>(
        Max, std::uint64_t{copy.client_auto_backup_pending_new_tasks} + std::min(fresh, Max));
    auto const every = clamp_every(copy.settings.client_auto_backup_every_new_tasks);
    if (sum >= every)
    {
        copy.client_auto_backup_pending_new_tasks = static_cast<std::uint32_t>(sum % every);
        return true;
    }
    copy.client_auto_backup_pending_new_tasks = static_cast<std::uint32_t>(sum);
    return false;
}

Result<fs::path> write_client_auto_backup_snapshot(
    fs::path const& folder,
    state::AppState const& state,
    std::uint32_t maximum,
    state::Clock const& clock,
    std::function<Result<void>(fs::path const&, std::string_view)> const& write_text)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder))
    {
        if (!ec)
        {
            ec = std::make_error_code(std::errc::not_a_directory);
        }
        return make_error(ErrorKind::Io, "创建客户端自动备份目录失败：" + state::display_error(ec));
    }
    auto id = uuid::to_string(uuid::new_v4());
    std::erase(id, '-');
    auto const path = folder / (std::string(BackupPrefix) + state::now_text(clock) + "-" + id + ".json");
    auto const text = state::app_state_file_text(state);
    auto written = write_text ? write_text(path, text) : write_private_text(path, text);
    if (!written)
    {
        return make_error(ErrorKind::Io, "写入客户端自动备份失败：" + written.error().message);
    }
    std::vector<Candidate> candidates;
    fs::directory_iterator it(folder, ec);
    if (ec)
    {
        return make_error(ErrorKind::Io, "读取客户端自动备份目录失败：" + state::display_error(ec));
    }
    for (; it != fs::directory_iterator(); it.increment(ec))
    {
        if (ec)
        {
            return make_error(ErrorKind::Io, "读取客户端自动备份文件失败：" + state::display_error(ec));
        }
        auto const name = it->path().filename().string();
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || !is_rotation_candidate(name, false))
        {
            continue;
        }
        std::error_code time_ec;
        auto const modified = fs::last_write_time(it->path(), time_ec);
        candidates.push_back({it->path(), time_ec ? std::nullopt : std::optional(modified), name});
    }
    if (ec)
    {
        return make_error(ErrorKind::Io, "读取客户端自动备份文件失败：" + state::display_error(ec));
    }
    order_for_rotation(candidates, path);
    for (std::size_t i = maximum; i < candidates.size(); ++i)
    {
        std::error_code remove_ec;
        if (!fs::remove(candidates[i].path, remove_ec) || remove_ec)
        {
            if (!remove_ec)
            {
                remove_ec = std::make_error_code(std::errc::no_such_file_or_directory);
            }
            return make_error(ErrorKind::Io, "轮转客户端自动备份失败：" + state::display_error(remove_ec));
        }
    }
    return path;
}

void append_client_auto_backup_failure_log(state::AppState& state,
                                           std::string_view failure,
                                           state::Clock const& clock)
{
    state::push_runtime_log(state.runtime_logs,
                            "系统",
                            "warning",
                            nullptr,
                            "客户端自动备份失败",
                            "新增任务已保存，但本次客户端自动备份未完成。",
                            state::concise_runtime_error(failure),
                            clock);
}

Result<std::optional<fs::path>> StateStore::perform_client_auto_backup(state::AppState const& state)
{
    auto const configured = state::trim(state.settings.client_auto_backup_folder_path);
    if (configured.empty())
    {
        return std::optional<fs::path>{};
    }
    fs::path const folder{std::string(configured)};
    std::lock_guard const serialised(client_backup_mutex_);
    auto const stamp = local_time_name(*services_.clock);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
    {
        return make_error(ErrorKind::Io, state::display_error(ec));
    }
    // Two snapshots within one second get distinct names instead of one replacing the other.
    auto const path = free_name(folder, std::string(BackupPrefix) + stamp);
    state::AppState copy = state;
    copy.settings.active_repository_bookmark_data.reset();
    if (has_non_finite_float(copy))
    {
        make_floats_finite(copy);
    }
    if (auto written = write(path, state::app_state_file_text(copy)); !written)
    {
        return std::move(written).error();
    }
    if (fs::is_directory(folder, ec))
    {
        fs::directory_iterator it(folder, ec);
        if (ec)
        {
            return make_error(ErrorKind::Io, state::display_error(ec));
        }
        std::vector<Candidate> candidates;
        for (; it != fs::directory_iterator(); it.increment(ec))
        {
            if (ec)
            {
                break;
            }
            std::error_code entry_ec;
            auto const name = it->path().filename().string();
            if (!it->is_regular_file(entry_ec) || entry_ec || !is_rotation_candidate(name, true))
            {
                continue;
            }
            std::error_code time_ec;
            auto const modified = fs::last_write_time(it->path(), time_ec);
            candidates.push_back({it->path(), time_ec ? std::nullopt : std::optional(modified), name});
        }
        order_for_rotation(candidates, path);
        auto const keep = clamp_max_files(state.settings.client_auto_backup_max_files);
        for (std::size_t i = keep; i < candidates.size(); ++i)
        {
            std::error_code remove_ec;
            fs::remove(candidates[i].path, remove_ec);
        }
    }
    return std::optional<fs::path>(path);
}

bool StateStore::count_new_videos_for_client_auto_backup(movuna_backend::MovunaBackend const& backend,
                                                         state::AppSettings const& settings,
                                                         std::uint64_t new_videos) const
{
    if (new_videos == 0)
    {
        return false;
    }
    auto const every = clamp_every(settings.client_auto_backup_every_new_tasks);
    auto& counter = *backend.pending_new_video_backup_count;
    auto const current = counter.load(std::memory_order_acquire);
    auto const sum = current > std::numeric_limits<std::uint64_t>::max() - new_videos
                         ? std::numeric_limits<std::uint64_t>::max()
                         : current + new_videos;
    if (sum < every)
    {
        counter.store(sum, std::memory_order_release);
        return false;
    }
    counter.store(sum % every, std::memory_order_release);
    return true;
}

void StateStore::record_client_auto_backup_failure(state::AppState& state, std::string_view failure) const
{
    state::push_runtime_log(state.runtime_logs,
                            "数据库",
                            "warning",
                            nullptr,
                            "客户端自动备份失败",
                            "自动备份失败：" + std::string(failure),
                            std::nullopt,
                            *services_.clock);
}

void StateStore::handle_client_auto_backup_trigger_for_new_videos(
    movuna_backend::MovunaBackend const& backend, state::AppState& state, std::uint64_t new_videos)
{
    if (!count_new_videos_for_client_auto_backup(backend, state.settings, new_videos))
    {
        return;
    }
    if (auto made = perform_client_auto_backup(state); !made)
    {
        record_client_auto_backup_failure(state, made.error().message);
    }
}

Result<LockedState> lock_and_load(movuna_backend::MovunaBackend const& backend, StateStore& store)
{
    auto guard = backend.lock_state();
    if (!guard)
    {
        return std::move(guard).error();
    }
    auto loaded = store.load_state();
    if (!loaded)
    {
        return std::move(loaded).error();
    }
    return LockedState{std::move(*guard), std::move(*loaded)};
}

Result<LockedState>
lock_and_load(movuna_backend::MovunaBackend const& backend, StateStore& store, std::string_view broken_lock_text)
{
    auto guard = backend.lock_state();
    if (!guard)
    {
        return make_error(ErrorKind::BrokenLock, std::string(broken_lock_text));
    }
    auto loaded = store.load_state();
    if (!loaded)
    {
        return std::move(loaded).error();
    }
    return LockedState{std::move(*guard), std::move(*loaded)};
}

Result<void> drain_queue(movuna_backend::MovunaBackend const& backend, StateStore& store, QueueDrain const& drain)
{
    auto& registries = drain.registries ? *drain.registries : *backend.registries;
    if (backend.update_installing->load() || backend.exit_requested->load() || registries.exit_requested())
    {
        return {};
    }
    std::vector<uuid::Uuid> picked;
    {
        auto locked = lock_and_load(backend, store);
        if (!locked)
        {
            return std::move(locked).error();
        }
        auto& state = locked->state;
        // Without an editable open library nothing can be committed, so nothing starts.
        if (state::is_background_library_mutation_blocked(state) || (drain.needs_open_library && !state.active_library))
        {
            return {};
        }
        auto running = registries.running_tasks_or(drain.running_lock_broken_text);
        if (!running)
        {
            return std::move(running).error();
        }
        auto chosen = drain.pick(state, *running);
        if (!chosen)
        {
            return {};
        }
        picked = std::move(*chosen);
        if (auto saved = store.save_library_and_state(state); !saved)
        {
            return saved;
        }
    }
    for (auto const& id : picked)
    {
        if (state::try_mark_task_running(registries, id))
        {
            drain.start(id);
        }
    }
    return {};
}

QueuePick recognition_pick(bool (*of_kind)(state::DownloadTaskSnapshot const&),
                           std::function<bool(uuid::Uuid const&)> skipped,
                           std::string_view waiting_text)
{
    return [of_kind, skipped = std::move(skipped), waiting_text](
               state::AppState& state, std::set<uuid::Uuid> const& running) -> std::optional<std::vector<uuid::Uuid>>
    {
        std::size_t const limit = std::max<std::size_t>(state.settings.max_concurrent_jobs, 1);
        if (!state::has_free_slot(state.download_task_history, running, limit, of_kind))
        {
            return std::nullopt;
        }
        return state::pick_queued_tasks(state.download_task_history, running, limit, of_kind, skipped, waiting_text);
    };
}

} // namespace state_store
