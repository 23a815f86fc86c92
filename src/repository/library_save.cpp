#include "repository/library_save.hpp"
#include "repository/library_file_check.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <sys/stat.h>

#include "repository/compatibility.hpp"
#include "repository/database.hpp"
#include "repository/temporary_sweep.hpp"
#include "repository/fs_utils.hpp"
#include "state/text.hpp"
#include "json/reader.hpp"

namespace fs = std::filesystem;

namespace repository::library_save
{

namespace
{

[[nodiscard]] bool is_folder(fs::path const& path)
{
    std::error_code error;
    return fs::is_directory(path, error);
}

[[nodiscard]] bool is_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

[[nodiscard]] bool file_exists(fs::path const& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0;
}

[[nodiscard]] bool is_blank_library(ActiveLibrary const& library)
{
    return library.status_text == BlankLibraryStatus || state::is_blank(library.status_text);
}

[[nodiscard]] Error refusal(std::string_view text)
{
    return make_error(ErrorKind::Invalid, std::string(text));
}

// The library file this process wrote last, its identity right after the write and the digest of the
// text written, when known. While the file keeps that identity it is still the JSON written then, so
// the check before the next save need not read and parse the whole file again, and a save of a text
// with the same digest need not write it again; any other writer changes the identity.
class LastWritten
{
  public:
    void remember(fs::path const& path, std::optional<std::string> digest)
    {
        auto identity = fs_utils::file_identity(path);
        std::lock_guard const lock(mutex_);
        path_ = path;
        identity_ = identity;
        digest_ = identity ? std::move(digest) : std::nullopt;
        mirrored_ = false;
    }

    // Checked to read as JSON (nothing written): the same trust until the file changes.
    void remember_checked(fs::path const& path, fs_utils::FileIdentity const& identity)
    {
        std::lock_guard const lock(mutex_);
        if (path_ == path && identity_ && *identity_ == identity)
        {
            return; // already known, perhaps with its digest
        }
        path_ = path;
        identity_ = identity;
        digest_.reset();
        mirrored_ = false;
    }

    void forget()
    {
        std::lock_guard const lock(mutex_);
        path_.clear();
        identity_.reset();
        digest_.reset();
        mirrored_ = false;
    }

    // The last-good copy beside the file written last holds that file's own content.
    [[nodiscard]] bool mirrored(fs::path const& path)
    {
        std::lock_guard const lock(mutex_);
        return mirrored_ && path_ == path;
    }
    void set_mirrored(fs::path const& path)
    {
        std::lock_guard const lock(mutex_);
        mirrored_ = path_ == path;
    }

    [[nodiscard]] bool is_unchanged(fs::path const& path)
    {
        auto const identity = fs_utils::file_identity(path);
        std::lock_guard const lock(mutex_);
        return identity && identity_ && path_ == path && *identity == *identity_;
    }

    // The file is unchanged since it was written with a text of this digest.
    [[nodiscard]] bool holds(fs::path const& path, std::string const& digest)
    {
        auto const identity = fs_utils::file_identity(path);
        std::lock_guard const lock(mutex_);
        return identity && identity_ && path_ == path && *identity == *identity_ && digest_ == digest;
    }

  private:
    std::mutex mutex_;
    fs::path path_;
    std::optional<fs_utils::FileIdentity> identity_;
    std::optional<std::string> digest_;
    bool mirrored_ = false;
};

LastWritten& last_written()
{
    static LastWritten files;
    return files;
}

[[nodiscard]] Error write_failure(fs::path const& target, Error const& failed)
{
    return make_error(failed.kind,
                      database::friendly_database_error(target, "保存视频库失败", failed.message));
}

// Puts the automatic rename of a save back when the save ends before its write was made or handed on.
class RenameUndo
{
  public:
    RenameUndo(fs::path original, fs::path renamed) : original_(std::move(original)), renamed_(std::move(renamed)) {}
    RenameUndo(RenameUndo const&) = delete;
    RenameUndo& operator=(RenameUndo const&) = delete;
    ~RenameUndo()
    {
        if (armed_)
        {
            database::undo_automatic_rename(original_, renamed_);
        }
    }
    void disarm() noexcept { armed_ = false; }

  private:
    fs::path original_;
    fs::path renamed_;
    bool armed_ = true;
};

} // namespace

struct LibraryWrite::Parts
{
    fs::path root;
    fs::path target;
    PiecedText text;
    std::optional<std::string> digest;
    bool keep_last_good = false;
    std::function<void(fs::path const&)> written; // told once the file holds the text
    std::optional<fs_utils::StagedText> staged;
    std::optional<fs::path> renamed_from;

    [[nodiscard]] Error failed(Error const& error)
    {
        staged.reset(); // its temporary file goes before the file is renamed back
        if (renamed_from)
        {
            database::undo_automatic_rename(*renamed_from, target);
            renamed_from.reset();
        }
        return write_failure(target, error);
    }
};

LibraryWrite::LibraryWrite(fs::path root,
                           fs::path target,
                           PiecedText text,
                           std::optional<std::string> digest,
                           bool keep_last_good,
                           std::function<void(fs::path const&)> written)
    : parts_(std::make_unique<Parts>(Parts{std::move(root),
                                           std::move(target),
                                           std::move(text),
                                           std::move(digest),
                                           keep_last_good,
                                           std::move(written),
                                           {},
                                           {}}))
{
}

LibraryWrite::LibraryWrite() noexcept = default;
LibraryWrite::LibraryWrite(LibraryWrite&&) noexcept = default;
LibraryWrite& LibraryWrite::operator=(LibraryWrite&&) noexcept = default;
LibraryWrite::~LibraryWrite() = default;

fs::path const& LibraryWrite::target() const
{
    return parts_->target;
}

void LibraryWrite::undo_rename_on_failure(fs::path original)
{
    if (parts_ && original != parts_->target)
    {
        parts_->renamed_from = std::move(original);
    }
}

namespace
{

// What saves killed with an earlier run left beside the library file goes before the first save into
// its folder.
void sweep_before_first_save(fs::path const& target)
{
    temporary_sweep::remove_abandoned_temporaries_once(
        target.parent_path(),
        {target.filename().string(), fs_utils::last_good_sidecar_path(target).filename().string()});
}

} // namespace

Result<void> LibraryWrite::operator()()
{
    auto& p = *parts_;
    sweep_before_first_save(p.target);
    if (auto written = fs_utils::library_write_text(p.root, p.target, p.text, p.keep_last_good); !written)
    {
        return p.failed(written.error());
    }
    p.renamed_from.reset();
    last_written().remember(p.target, p.digest);
    if (p.written)
    {
        p.written(p.target);
    }
    fs_utils::remove_database_backup_folder(p.root);
    return {};
}

void LibraryWrite::sweep_folder()
{
    sweep_before_first_save(parts_->target);
}

Result<void> LibraryWrite::stage()
{
    auto& p = *parts_;
    sweep_before_first_save(p.target);
    auto staged = fs_utils::stage_library_text(p.root, p.target, p.text, p.keep_last_good);
    if (!staged)
    {
        return p.failed(staged.error());
    }
    p.staged.emplace(std::move(*staged));
    p.text = PiecedText(); // its bytes are in the file now
    return {};
}

Result<void> LibraryWrite::flush()
{
    auto& p = *parts_;
    if (auto flushed = p.staged->flush(); !flushed)
    {
        return p.failed(flushed.error());
    }
    return {};
}

Result<void> LibraryWrite::commit()
{
    auto& p = *parts_;
    if (auto committed = p.staged->commit(); !committed)
    {
        return p.failed(committed.error());
    }
    p.staged.reset();
    p.renamed_from.reset();
    last_written().remember(p.target, p.digest);
    if (p.written)
    {
        p.written(p.target);
    }
    fs_utils::remove_database_backup_folder(p.root);
    return {};
}

Result<void> save_active_library(LibrarySaveSubject& subject, LibraryWrite* deferred)
{
    auto library = subject.active_library();
    if (!library || subject.is_background_library_mutation_blocked())
    {
        return {};
    }
    fs::path const root = library->root_path;
    bool const blank = is_blank_library(*library);
    if (!is_folder(root))
    {
        return refusal(RootUnavailableText);
    }
    if (!is_file(library->database_path))
    {
        subject.repair_active_database_path_if_needed();
    }
    library = subject.active_library();
    if (!library)
    {
        return refusal(NoLibraryText);
    }
    fs::path const current = library->database_path;
    if (!is_file(current))
    {
        if (!blank)
        {
            return refusal(FileLostText);
        }
    }
    else if (!last_written().is_unchanged(current))
    {
        // The file on disk must still be readable JSON: a save never replaces what it cannot read.
        auto text = compatibility::read_movuna_database_text(current);
        if (!text)
        {
            return make_error(ErrorKind::Io,
                              database::friendly_database_error(
                                  current, "保存前读取视频库失败，已拒绝覆盖原文件", text.error().message));
        }
        json::ReadError error;
        if (!json::check(*text, error))
        {
            return make_error(ErrorKind::Invalid,
                              database::friendly_database_error(current,
                                                                "当前视频库 JSON 已损坏，已拒绝覆盖原文件",
                                                                error.text_with_position()));
        }
    }
    subject.auto_rename_active_database_if_needed("保存视频库");
    library = subject.active_library();
    if (!library)
    {
        return refusal(NoLibraryText);
    }
    fs::path const target = library->database_path;
    RenameUndo undo_rename(current, target);
    if (target == current)
    {
        undo_rename.disarm();
    }
    if (!is_folder(root))
    {
        return refusal(RootUnavailableText);
    }
    if (!target.has_parent_path())
    {
        return refusal(PathInvalidText);
    }
    if (!is_folder(target.parent_path()))
    {
        return refusal(FolderUnavailableText);
    }
    fs_utils::remove_database_backup_folder(root);
    subject.normalize_repository_paths(root);
    if (auto migrated = subject.migrate_dual_transcript_storage(); !migrated)
    {
        return migrated;
    }
    if (auto sidecars = subject.persist_working_library_document_sidecars(root); !sidecars)
    {
        return sidecars;
    }
    if (auto summary = subject.refresh_all_transcripts_summary(root); !summary)
    {
        subject.push_runtime_log(
            "文稿", "warning", "全量文稿汇总", "自动刷新失败：" + summary.error().message);
        subject.set_status_text("全量文稿汇总刷新失败：" + summary.error().message);
    }
    auto text = subject.library_database_text();
    if (!text)
    {
        return std::move(text).error();
    }
    // The same bytes as the file already holds need no second write (so a save that changes nothing
    // also works on a full disk, as the restore after a failed change does).
    auto digest = subject.library_database_text_digest();
    LibraryWrite write;
    if (!digest || !last_written().holds(target, *digest))
    {
        write = LibraryWrite(root,
                             target,
                             std::move(*text),
                             std::move(digest),
                             file_exists(target),
                             subject.library_database_text_written());
        write.undo_rename_on_failure(current);
    }
    else
    {
        if (auto const told = subject.library_database_text_written())
        {
            told(target);
        }
        fs_utils::remove_database_backup_folder(root);
        // Nothing to write, yet the last-good copy is what the file held before this save, as after
        // any save: the file's own content, which a damaged file is opened from (copied once; a failed
        // copy leaves the older copy standing).
        if (fs::path const last_good = fs_utils::last_good_sidecar_path(target);
            (!last_written().mirrored(target) || !file_exists(last_good)) &&
            fs_utils::library_copy_file(root, target, last_good))
        {
            last_written().set_mirrored(target);
        }
    }
    undo_rename.disarm(); // from here the write itself puts the name back when it fails
    if (write && deferred == nullptr)
    {
        if (auto written = write(); !written)
        {
            return written;
        }
    }
    if (auto after = subject.active_library(); after && is_blank_library(*after))
    {
        subject.set_active_library_status_text(std::string(CreatedLibraryStatus));
    }
    if (deferred != nullptr)
    {
        *deferred = std::move(write);
    }
    return {};
}

void check_library_file_ahead(fs::path const& file)
{
    auto const identity = fs_utils::file_identity(file);
    if (!identity || last_written().is_unchanged(file))
    {
        return;
    }
    auto text = compatibility::read_movuna_database_text(file);
    if (!text)
    {
        return;
    }
    json::ReadError error;
    // Only when the file did not change while it was read does the check vouch for it.
    if (json::check(*text, error) && fs_utils::file_identity(file) == identity)
    {
        last_written().remember_checked(file, *identity);
    }
}

void note_library_file_checked(fs::path const& file, fs_utils::FileIdentity const& identity)
{
    last_written().remember_checked(file, identity);
}

void forget_library_files()
{
    last_written().forget();
}

Result<void> save_active_library_before_switch(LibrarySaveSubject& subject)
{
    auto const library = subject.active_library();
    if (!library || subject.is_background_library_mutation_blocked())
    {
        return {};
    }
    fs::path const database = library->database_path;
    if (is_folder(library->root_path) && database.has_parent_path() && is_folder(database.parent_path()) &&
        is_file(database))
    {
        return save_active_library(subject);
    }
    return {};
}

Result<void> guard_editable_repository(bool standalone_read_only_mode,
                                       std::optional<ActiveLibrary> const& library,
                                       std::string_view action)
{
    std::string const label(action);
    if (standalone_read_only_mode || (library && library->read_only))
    {
        return make_error(ErrorKind::Invalid,
                          label + "不可用：当前是独立 Movuna 文件只读查看模式，请先转为视频库后再继续。");
    }
    if (!library)
    {
        return make_error(ErrorKind::Invalid, label + "不可用：请先创建或打开一个视频库。");
    }
    fs::path const database = library->database_path;
    if (is_folder(library->root_path) && database.has_parent_path() && is_folder(database.parent_path()) &&
        is_file(database))
    {
        return {};
    }
    return make_error(ErrorKind::NotFound,
                      label + "不可用：当前视频库路径已离线、移动或删除，已停止相关操作；原数据仍保留。");
}

} // namespace repository::library_save
