#pragma once

// Saving the open library's database file: the one place it is written. The save refuses when the
// library folder or its file has gone away, or when the file on disk no longer parses, so that it can
// never replace a library the user still needs with a fresh or damaged one. It keeps the automatic
// name current, writes the document sidecars and the all-transcripts file before the database text, and
// stores the text through the atomic write with a last-good copy.
//
// The save reaches the application state and the neighbouring subsystems through LibrarySaveSubject, a
// small interface that lists exactly what it needs; the state module implements it over the whole
// state, tests over a fake.
//
// Threading: callers hold the state lock; the only lock taken here is the atomic write's revision lock.
// Errors: the refusal sentences below; a refusal leaves the database file's content as it was.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/pieced_text.hpp"
#include "base/result.hpp"

namespace repository::library_save
{

inline constexpr std::string_view RootUnavailableText =
    "当前视频库文件夹不可用，已停止写入；请重新打开或新建视频库。";
inline constexpr std::string_view NoLibraryText = "当前没有打开的视频库";
inline constexpr std::string_view FileLostText =
    "当前 Movuna 文件已丢失，已拒绝创建同名空文件覆盖原库；请重新选择视频库。";
inline constexpr std::string_view PathInvalidText = "当前 Movuna 文件路径无效，已停止写入。";
inline constexpr std::string_view FolderUnavailableText =
    "当前 Movuna 文件所在目录不可用，已停止写入；原数据仍保留。";
inline constexpr std::string_view BlankLibraryStatus = "空白视频库";
inline constexpr std::string_view CreatedLibraryStatus = "已创建";

struct ActiveLibrary
{
    std::string display_name;
    std::string root_path;
    std::string database_path;
    std::string status_text;
    bool read_only = false;
};

// What saving needs from the application state and the neighbouring subsystems.
class LibrarySaveSubject
{
  public:
    virtual ~LibrarySaveSubject() = default;

    [[nodiscard]] virtual std::optional<ActiveLibrary> active_library() const = 0;
    [[nodiscard]] virtual bool is_background_library_mutation_blocked() const = 0;
    virtual void set_active_library_status_text(std::string text) = 0;
    virtual void set_status_text(std::string text) = 0;
    virtual void push_runtime_log(std::string_view category,
                                  std::string_view level,
                                  std::string_view title,
                                  std::string message) = 0;

    // Library records: points the open library at the one library file of its folder when its own is gone.
    virtual void repair_active_database_path_if_needed() = 0;
    // Automatic naming of the open file (may move the file and change the database path).
    virtual void auto_rename_active_database_if_needed(std::string_view reason) = 0;
    virtual void normalize_repository_paths(std::filesystem::path const& root) = 0;
    [[nodiscard]] virtual Result<void> migrate_dual_transcript_storage() = 0;
    [[nodiscard]] virtual Result<void>
    persist_working_library_document_sidecars(std::filesystem::path const& root) = 0;
    [[nodiscard]] virtual Result<void> refresh_all_transcripts_summary(std::filesystem::path const& root) = 0;
    // The working file's text (in pieces, written from where they are).
    [[nodiscard]] virtual Result<PiecedText> library_database_text() const = 0;
    // A digest of the text library_database_text() just gave (equal digests: equal texts); nothing when
    // unknown. A file last written with a text of the same digest and not touched since is not written
    // again.
    [[nodiscard]] virtual std::optional<std::string> library_database_text_digest() const { return std::nullopt; }
    // What to call, on any thread, once the text library_database_text() just gave is what the file at
    // the path holds (written by this save, or found there unchanged); none: nothing to tell.
    [[nodiscard]] virtual std::function<void(std::filesystem::path const&)> library_database_text_written() const
    {
        return {};
    }
};

// The file's write when the text differs from what the file holds, with what follows it: run once, on
// any thread, while the state it was made from stays unchanged. Or in steps, for a holder of the state
// lock that lets it go while the disk works (see fs_utils::StagedText): sweep_folder() under the lock,
// stage() and flush() without it, commit() under it again. Empty when nothing is to be written.
class LibraryWrite
{
  public:
    LibraryWrite() noexcept;
    LibraryWrite(std::filesystem::path root,
                 std::filesystem::path target,
                 PiecedText text,
                 std::optional<std::string> digest,
                 bool keep_last_good,
                 std::function<void(std::filesystem::path const&)> written = {});
    LibraryWrite(LibraryWrite&&) noexcept;
    LibraryWrite& operator=(LibraryWrite&&) noexcept;
    ~LibraryWrite();

    [[nodiscard]] explicit operator bool() const noexcept { return parts_ != nullptr; }
    [[nodiscard]] std::filesystem::path const& target() const;

    // All steps at once.
    [[nodiscard]] Result<void> operator()();
    // What killed saves of an earlier run left beside the file goes (once per folder and process), so
    // that a stage() without the lock never meets a sweep of its folder; stage() sweeps too when this
    // was not called.
    void sweep_folder();
    [[nodiscard]] Result<void> stage();
    [[nodiscard]] Result<void> flush();
    [[nodiscard]] Result<void> commit();

    // The target was renamed from `original` by automatic naming in this save: a failed step puts it
    // back there.
    void undo_rename_on_failure(std::filesystem::path original);

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// Everything up to the write, which is left in `deferred` when given (empty when nothing is to be
// written), else done here. The subject's changes that follow a successful write are made before it.
[[nodiscard]] Result<void> save_active_library(LibrarySaveSubject& subject, LibraryWrite* deferred = nullptr);

// Before another library is opened: saves only when folder and file are still there.
[[nodiscard]] Result<void> save_active_library_before_switch(LibrarySaveSubject& subject);

// The gate of user commands: "{action}不可用：…" unless an editable library is open and present.
[[nodiscard]] Result<void> guard_editable_repository(bool standalone_read_only_mode,
                                                     std::optional<ActiveLibrary> const& library,
                                                     std::string_view action);

} // namespace repository::library_save

// These functions under the names the rest of the subsystem knows them by.
namespace repository::database
{
using repository::library_save::guard_editable_repository;
} // namespace repository::database
