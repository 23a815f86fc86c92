#pragma once

// The one way Movuna writes a file that it later reads back (state file, library files, sidecars,
// credentials, exports and copies): the new content goes to a temporary file beside the target, is
// flushed to the disk, and replaces the target in one rename, after which the folder is flushed too. A
// reader therefore sees the old or the new content, never a mix, and after a power cut the file holds
// one of the two.
//
// Text writes add two things:
// - Ordering: every call takes a revision from a process-wide counter before it waits for the one
//   revision lock; a write whose revision is lower than the last one committed to the same file is
//   dropped (reported as success, nothing touched). Two writes racing for one file: the one issued
//   later wins even if the earlier one gets the lock second.
// - Last-good copy: on request, the target's content from before the write is kept beside it as
//   ".<name>.last-good", for the readers' recovery.
//
// Threading: every function may be called from any thread. atomic_write_text serialises the disk steps
// of the writes to one file behind that file's own lock, looked up and checked against the revisions
// under the revision lock (a short leaf lock, always taken inside the state lock, never around it);
// writes to different files go on side by side. The other writers take no lock and rely on the rename.
// Errors: I/O failures come back as the display text of the operating-system error
// (state::display_error); a broken revision lock as "原子保存修订锁已损坏". A failed write leaves the
// target and its last-good copy as they were, removes its temporary file, and records no revision.
//
// Files that hold state or secrets are written with FileAccess::Private: mode 0600, and folders that
// have to be created for them get mode 0700.
//
// Library writes: a path that a library file, a table, a web page or a record can steer (sidecars,
// covers, frames, downloads, copies, renames and deletes inside a library) goes through the library_*
// functions below with the library root. Each opens the target's folder, asks the system where that
// opened folder really is (every link and ".." resolved), refuses it unless it lies in the resolved
// library root, and then works on the final name relative to that open folder (openat and friends), so
// a folder swapped for a link after the check cannot redirect the write. A final name that is itself a
// link is refused for writes and copies; renames and deletes act on a link itself, never on what it
// points to. A folder of the library that is a link to another place inside the library is fine.
// Reads are not confined: a library may point at videos anywhere.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/pieced_text.hpp"
#include "base/result.hpp"

namespace repository::fs_utils
{

inline constexpr std::string_view RevisionLockBrokenText = "原子保存修订锁已损坏";
inline constexpr std::string_view BackupFolderName = "Movuna备份";
inline constexpr std::string_view OutsideLibraryPrefix =
    "目标位置不在视频库文件夹内（可能经符号链接指向库外），已拒绝写入：";
inline constexpr std::string_view LinkTargetPrefix = "目标文件是符号链接，已拒绝写入：";

enum class FileAccess : unsigned char
{
    Shared,  // 0666 and 0777 before the process's file-creation mask
    Private, // 0600 files; missing folders created 0700
};

// Identity of a file: equal identities mean the content was not replaced or rewritten.
struct FileIdentity
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    friend bool operator==(FileIdentity const&, FileIdentity const&) = default;
};

[[nodiscard]] std::optional<FileIdentity> file_identity(std::filesystem::path const& path);

// Every read of a whole file goes through these, and outside input names many of the files (a library
// file, a table and its cells, a video's sibling texts, a watched folder's entries): the file is opened
// without blocking and only a regular file is read. A FIFO (which would block until someone writes),
// a device (a link to /dev/zero never ends), a socket or a folder fails with EINVAL before a byte is
// read; a file larger than the cap its kind can bear fails with EFBIG, also when it grows while read.
inline constexpr std::uint64_t DefaultReadCap = 1ULL << 30; // the application's own files, libraries
inline constexpr std::uint64_t TextReadCap = 64ULL << 20;   // transcripts, subtitles, OCR and note texts

// The whole content of a file; on failure nothing, with the operating-system error in `failed` (no
// text is made, which matters for lookups of files that are usually absent).
[[nodiscard]] std::optional<std::string> read_whole_file(std::filesystem::path const& path, int& failed,
                                                         std::uint64_t max_bytes = DefaultReadCap);
// The same for a path given as its text (no path object is made).
[[nodiscard]] std::optional<std::string> read_whole_file(char const* path, int& failed,
                                                         std::uint64_t max_bytes = DefaultReadCap);
// The same with a sentence: the system's for a failed open or read, "不是普通文件，已拒绝读取：{path}" and
// "文件超过安全读取上限，已拒绝读取：{path}" for the two refusals above.
[[nodiscard]] Result<std::string> read_whole_file(std::filesystem::path const& path,
                                                  std::uint64_t max_bytes = DefaultReadCap);

// Takes the next write revision (the first of a process is 1). atomic_write_text does this itself; the
// split form exists so that a caller (and the tests) can issue a write and commit it later.
[[nodiscard]] std::uint64_t issue_write_revision() noexcept;

// Writes `content` to `target` as described above; `keep_last_good` copies the target's current content
// (when the target exists) to last_good_sidecar_path(target) first.
[[nodiscard]] Result<void> atomic_write_text(std::filesystem::path const& target,
                                             std::string_view content,
                                             bool keep_last_good,
                                             FileAccess access = FileAccess::Shared);

// Asked once the temporary file is written and flushed, just before it replaces the target: a failure
// keeps the target as it was (the temporary file is removed) and is the write's answer. A save whose
// files must reach the disk in order flushes the second while the first is still being written.
using BeforeCommit = std::function<Result<void>()>;

// The same with a text in pieces, written from where the pieces are, and `before_commit` asked first
// when set.
[[nodiscard]] Result<void> atomic_write_text(std::filesystem::path const& target,
                                             PiecedText const& content,
                                             bool keep_last_good,
                                             FileAccess access = FileAccess::Shared,
                                             BeforeCommit const& before_commit = {});

// The same with a revision taken earlier by issue_write_revision().
[[nodiscard]] Result<void> atomic_write_text_at_revision(std::uint64_t revision,
                                                         std::filesystem::path const& target,
                                                         std::string_view content,
                                                         bool keep_last_good,
                                                         FileAccess access = FileAccess::Shared);

// Temporary file, flush, rename, folder flush; no revision, no lock, no last-good copy.
[[nodiscard]] Result<void> atomic_write_bytes(std::filesystem::path const& target,
                                              std::string_view content,
                                              FileAccess access = FileAccess::Shared);

// Streams the source (a regular file) into a temporary file beside the target, flushes it, checks its
// size and renames it over the target. Memory use does not grow with the file.
[[nodiscard]] Result<void> atomic_copy_file(std::filesystem::path const& source,
                                            std::filesystem::path const& target);

// Copies a non-empty regular file through ".movuna-copy-{uuid}.tmp" in the target's folder and checks
// the size before replacing the target. Refusals: "源文件不是有效的非空普通文件：{source}",
// "复制目标路径无效", "文件复制不完整：{source}" (the target is then left as it was).
[[nodiscard]] Result<void> atomic_copy_nonempty_regular_file(std::filesystem::path const& source,
                                                             std::filesystem::path const& target);

// Returns once the kernel has written the file's bytes to the disk. A file that cannot be opened or
// flushed is left as it is: callers go on and meet the fault where they read it.
void write_out_file(std::filesystem::path const& file) noexcept;

// Renames `from` to `to`, replacing an existing `to`.
[[nodiscard]] Result<void> replace_file(std::filesystem::path const& from, std::filesystem::path const& to);

// renameat(dirfd, from, dirfd, to) that leaves the freeing of the file `to` named until then to a
// thread of its own: the rename that takes a large file's last name frees its blocks, and that waits for
// the file system's journal, which the flushes of a save keep busy (tens of milliseconds under the state
// lock). The old file is held by a second name beside it (".{name}.spent") until that thread removes it;
// one left by a crash is removed at the next such replacement. A file below FreedLaterFromBytes is
// replaced by the plain rename. 0 or the errno of the rename.
inline constexpr long long FreedLaterFromBytes = 8LL << 20;
[[nodiscard]] int rename_freeing_later(int dirfd, char const* from, char const* to);

// Renames `from` to `to` only when `to` does not exist; an existing `to` is never replaced (the call
// then fails with the system's "file exists" text). Used wherever a name is chosen automatically.
[[nodiscard]] Result<void> rename_no_replace(std::filesystem::path const& from,
                                             std::filesystem::path const& to);

// Flushes the folder's entry list (an empty path: the current folder), so that a rename into it survives
// a power cut. 0, or the errno of the failure; a file system that cannot flush folders counts as done.
[[nodiscard]] int sync_folder(std::filesystem::path const& folder) noexcept;

// ".{file name}.last-good" beside the file ("Movuna.mvlb" stands in for a missing or non-UTF-8 name;
// a path without a folder gives a name in the current folder).
[[nodiscard]] std::filesystem::path last_good_sidecar_path(std::filesystem::path const& file);

// "{file name}.last-good" with the extension blank or not UTF-8 replaced by "bak" (notes gives
// notes.bak.last-good). Read for recovery and carried along on rename; never written.
[[nodiscard]] std::filesystem::path legacy_last_good_sidecar_path(std::filesystem::path const& file);

// Removes "Movuna备份" inside `library_root` when it is a folder without entries. Never fails.
void remove_database_backup_folder(std::filesystem::path const& library_root) noexcept;

// The temporary file name used for `target` at Unix second `seconds` with the given UUID text:
// "{stem}.{extension or tmp}.{seconds}.{uuid}.tmp". Exposed so tests can recognise leftovers.
[[nodiscard]] std::filesystem::path
temporary_path_for(std::filesystem::path const& target, std::string_view seconds, std::string_view uuid_text);

// A folder that was opened and found inside a library root; writes through it use the open folder, not
// its path again. Move-only; closes the folder when destroyed.
class LibraryFolder
{
  public:
    // Opens `folder`, creating missing components one by one below the deepest existing one (each
    // created component is entered without following links). Refusals: OutsideLibraryPrefix + folder
    // when the opened folder does not lie in `library_root` once both are resolved; the system's error
    // text when the root or the folder cannot be opened.
    [[nodiscard]] static Result<LibraryFolder> open(std::filesystem::path const& library_root,
                                                    std::filesystem::path const& folder,
                                                    FileAccess access = FileAccess::Shared);
    LibraryFolder(LibraryFolder&& other) noexcept;
    LibraryFolder& operator=(LibraryFolder&&) = delete;
    LibraryFolder(LibraryFolder const&) = delete;
    LibraryFolder& operator=(LibraryFolder const&) = delete;
    ~LibraryFolder();

    // The folder's resolved location at the time it was opened (what external tools are given).
    [[nodiscard]] std::filesystem::path const& real_path() const noexcept { return real_path_; }

    // Writes `name` in this folder through a temporary file beside it (flush, rename, folder flush);
    // refuses a `name` that is a link, a path of several components, "." or "..".
    [[nodiscard]] Result<void> write_bytes(std::string const& name, std::string_view content) const;

  private:
    LibraryFolder(int fd, std::filesystem::path shown, std::filesystem::path real_path);
    friend struct LibraryFolderAccess;
    int fd_ = -1;
    std::filesystem::path shown_;     // the folder as the caller named it, for messages
    std::filesystem::path real_path_; // where it resolved when opened
};

// Creates (when missing) and checks a library folder that an external tool will write into; returns its
// resolved location, which the caller hands to the tool.
[[nodiscard]] Result<std::filesystem::path> prepare_library_folder(std::filesystem::path const& library_root,
                                                                   std::filesystem::path const& folder);

// atomic_write_text confined to the library (same ordering and last-good rules).
[[nodiscard]] Result<void> library_write_text(std::filesystem::path const& library_root,
                                              std::filesystem::path const& target,
                                              std::string_view content,
                                              bool keep_last_good = false);
// The same with a text in pieces, written from where the pieces are.
[[nodiscard]] Result<void> library_write_text(std::filesystem::path const& library_root,
                                              std::filesystem::path const& target,
                                              PiecedText const& content,
                                              bool keep_last_good = false);

// A text written into a temporary file beside its target now, and flushed and put in place in later
// steps, so that the holder of a lock can let it go while the disk works on the bytes: stage it under
// the lock, flush() without it, commit() once the lock is held again. The target does not change
// before commit(), which does what atomic_write_text does after its flush (last-good copy when asked,
// rename, folder flush, in revision order: the revision is taken at the commit). The temporary file
// goes with the object unless it was committed.
class StagedText
{
  public:
    struct Parts;
    explicit StagedText(std::unique_ptr<Parts> parts) noexcept;
    StagedText(StagedText&&) noexcept;
    StagedText& operator=(StagedText&&) = delete;
    StagedText(StagedText const&) = delete;
    StagedText& operator=(StagedText const&) = delete;
    ~StagedText();

    // Flushes the bytes to the disk. Any thread; once.
    [[nodiscard]] Result<void> flush();
    // After a successful flush(): refused otherwise.
    [[nodiscard]] Result<void> commit();

  private:
    std::unique_ptr<Parts> parts_;
};

// The staged forms of atomic_write_text (the text in pieces) and library_write_text.
[[nodiscard]] Result<StagedText> stage_text(std::filesystem::path const& target,
                                            PiecedText const& content,
                                            bool keep_last_good,
                                            FileAccess access = FileAccess::Shared);
[[nodiscard]] Result<StagedText> stage_library_text(std::filesystem::path const& library_root,
                                                    std::filesystem::path const& target,
                                                    PiecedText const& content,
                                                    bool keep_last_good = false);

// atomic_copy_file confined to the library.
[[nodiscard]] Result<void> library_copy_file(std::filesystem::path const& library_root,
                                             std::filesystem::path const& source,
                                             std::filesystem::path const& target);

// atomic_copy_nonempty_regular_file confined to the library.
[[nodiscard]] Result<void> library_copy_nonempty_regular_file(std::filesystem::path const& library_root,
                                                              std::filesystem::path const& source,
                                                              std::filesystem::path const& target);

// The same, but an existing target is never replaced: the copy then fails with the system's "file
// exists" text and the target stays as it was. For names picked as free, which another writer may take
// between the pick and the copy.
[[nodiscard]] Result<void> library_copy_new_file(std::filesystem::path const& library_root,
                                                 std::filesystem::path const& source,
                                                 std::filesystem::path const& target);

enum class RenameMode : unsigned char
{
    Replace,   // as replace_file
    NoReplace, // as rename_no_replace
};

// Renames within the library: both folders must lie in it; a `from` that is a link moves the link.
[[nodiscard]] Result<void> library_rename(std::filesystem::path const& library_root,
                                          std::filesystem::path const& from,
                                          std::filesystem::path const& to,
                                          RenameMode mode);

// Removes one file (or link) whose folder lies in the library; a missing file is an error like any
// other, which callers that do not care ignore. Ordered with the text writes to the file as one of them
// (see atomic_write_text_at_revision): a write issued before it and put in place after it, such as a
// storage batch's, does not bring the file back.
[[nodiscard]] Result<void> library_remove_file(std::filesystem::path const& library_root,
                                               std::filesystem::path const& file);

} // namespace repository::fs_utils
