#pragma once

// The state store: the only code that reads and writes state.json and state.last-good.json in the
// user-data root, with the client auto-backups ("MovunaClient-auto-…" snapshots).
//
// Every operation on persistent state follows one discipline: take the state lock of the backend
// holder, load(), change the record, save(), release. load() also repairs: it falls back to the
// last-good copy and then to the default record (with the two recovery messages), normalises settings,
// records and task links, merges the recent lists, clears a library that has disappeared (pausing its
// queued and running tasks), writes out covers that old versions kept in the state, and normalises a
// library's stored paths once per process. save() keeps the previous decodable file as the last-good
// copy, writes the new one atomically, counts new tasks for the auto-backup, and then reports the change
// (Services::after_save).
//
// Speed: the store keeps the last state it wrote or read, with the identity (device, inode, size,
// modification time) of state.json at that moment, and does not read or decode the file again while its
// identity is unchanged; a file changed by anyone else is read again. The result is the same as a real
// reload, because the cached record is exactly what decoding the written text gives. The lock-free
// reader (read_state_unlocked) is served from that same kept state while the file's identity is
// unchanged, and waits for a load that is decoding the file instead of decoding it a second time.
// A save of a state equal to the kept one, into a file this process wrote or checked, writes nothing;
// the first save after a load compares its bytes with the file before writing.
// Memory: the file texts of the kept records and tasks, which spare a save writing the unchanged ones
// again, are not held in memory once written: the store holds the file it wrote open (its own inode,
// which a file renamed over the name leaves as it was) and reads each text back from there, checked
// against a hash of its bytes, when a save or an answer needs it; a text that does not read back as
// written is written anew from its record.
//
// Kept safe beyond the plain rules:
// - before the first save after a load that fell back, an undecodable state.json (and an undecodable
//   last-good copy) is kept aside as "state.corrupt-<unix seconds>.json" (distinct names within one
//   second), so the recovery message's "原文件未被删除" stays true;
// - a non-finite float is never written (the readers would refuse the file);
// - snapshots made within one second get distinct names.
//
// Threading: load(), save() and the backup functions require the caller to hold the state lock; the
// store's cache is guarded by that lock too. after_save runs on the saving thread, under the state lock:
// it may post to the main thread, never wait for it. A save given a LockHandover lets the lock go only
// between making its texts and putting them in place (their temporary files are written and flushed
// meanwhile); the cache and the files stay what they were meanwhile.
// Errors: every failure is returned as a sentence (the resolver's, the system's or the writer's text);
// nothing throws. Recovery is not an error: it shows in `statusText`.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "repository/change_watch.hpp"
#include "repository/fs_utils.hpp"
#include "repository/state_library.hpp"
#include "state/app_state.hpp"
#include "state/movuna_backend.hpp"
#include "state/time_text.hpp"

namespace state_store
{

inline constexpr std::string_view StateFileName = "state.json";
inline constexpr std::string_view LastGoodFileName = "state.last-good.json";
inline constexpr std::string_view RecoveredFromLastGoodText = "主状态文件不可用，已从最后可用状态恢复；原文件未被删除";
inline constexpr std::string_view RecoveredToDefaultText =
    "主状态和最后可用状态均不可用，已使用空状态启动；原文件未被删除";
inline constexpr std::string_view MissingLibraryText =
    "当前视频库不可用，已停止相关任务并清除失效配置；原记录仍保留，请重新打开或新建视频库。";
inline constexpr std::string_view MissingLibraryTaskText = "当前视频库不可用，相关任务已停止；原记录仍保留";
inline constexpr std::string_view BackupPrefix = "MovunaClient-auto-";

// What the import of embedded covers reports.
struct CoverImportReport
{
    std::uint64_t migrated = 0;
    std::uint64_t reused = 0;
    std::uint64_t failed = 0;
    std::vector<std::string> warnings;
};

// Everything the store needs from other modules. Unset members take the defaults named; tests replace
// them. Each is called on the thread that loads or saves, under the state lock.
struct Services
{
    // The user-data root. Required.
    std::function<Result<std::filesystem::path>()> resolve_user_data_root;
    // Moves an older location's data into the root. Default: nothing to move.
    std::function<Result<void>(std::filesystem::path const& root)> migrate_legacy_app_data;
    // Settings normalisation against the root. Default: repository::paths::normalize_app_settings_with_root
    // with `legacy_app_data`.
    std::function<void(state::AppSettings&, std::filesystem::path const& root)> normalize_settings_with_root;
    std::optional<std::filesystem::path> legacy_app_data; // the old framework data folder, if it exists
    // Default: state::normalize_video_item.
    std::function<void(state::VideoItem&)> normalize_video_item;
    // Default: downloader::links::normalize_download_task_links.
    std::function<void(state::TaskList&)> normalize_download_task_links;
    // Default: repository::state_library::repair_active_database_path_if_needed.
    std::function<void(state::AppState&)> repair_active_database_path;
    // The library-records subsystem's services: at load (stored paths, once per library per process)
    // and in save_library_and_state. Each unset member keeps library_save's default (see
    // repository/state_library.hpp); `library.clock` is replaced by `clock`.
    repository::state_library::LibraryServices library;
    // Writes the state's cover map as image files into `target` and points the records at them.
    // Default: writes nothing and reports nothing (the embedded-image importer fills it; until then
    // covers that an old version kept inside state.json are not carried over).
    std::function<CoverImportReport(state::AppState&, std::filesystem::path const& target)> persist_cover_assets;
    // The atomic text write (temporary file beside the target, flush, rename, folder flush).
    // Default: the store's own.
    std::function<Result<void>(std::filesystem::path const&, std::string_view)> write_text;
    // Moves credentials found among the settings' unknown members into the credential store; true when
    // one left the settings (state.json is then written again without it). Default: nothing moves.
    std::function<bool(state::AppSettings&)> move_settings_credentials;
    // After every successful write of state.json: activity notifications, the change event, the tray.
    std::function<void(state::AppState const&)> after_save;
    // Time of log entries, snapshot names and kept-aside names.
    state::Clock const* clock = &state::system_clock();
};

using repository::fs_utils::file_identity;
using repository::fs_utils::FileIdentity;

// Decoding: a text holding one of the seven quoted legacy setting keys goes through a tree (keys
// promoted); any other text is read straight from the text.
[[nodiscard]] Result<state::AppState> decode_app_state_text_with_alias_migration(std::string_view text);
[[nodiscard]] Result<state::AppState> read_state_file(std::filesystem::path const& path);

// True the first time this process sees the state's open library (compare forms of root and file).
[[nodiscard]] bool should_normalize_repository_paths_this_process(state::AppState const& state);

// How a save lets go of the state lock while the disk works, and takes it again.
struct LockHandover
{
    std::function<void()> let_go;
    std::function<Result<void>()> take_again;
};

class StateStore
{
public:
    explicit StateStore(Services services);
    StateStore(StateStore const&) = delete;
    StateStore& operator=(StateStore const&) = delete;

    [[nodiscard]] Result<std::filesystem::path> app_state_path() const;
    [[nodiscard]] Result<std::filesystem::path> app_state_last_good_path() const;

    // Caller holds the state lock.
    [[nodiscard]] Result<state::AppState> load_state();
    [[nodiscard]] Result<void> save_state(state::AppState const& state);
    // The state as load_state() would give it, for readers that must not take the state lock (the
    // runtime state cache). Reads the files and normalises in memory only: it touches neither the
    // store's cache nor any file, so the repairs that load_state() writes back (a vanished library,
    // covers kept in the state, stored paths) show only after the next load under the lock.
    // Safe from any thread.
    [[nodiscard]] Result<state::AppState> read_state_unlocked() const;
    // The IPC answer of `state` (state::app_state_ipc_text), made from the kept file texts of the records
    // and tasks it shares with the state this store last wrote or loaded; the others are written anew.
    // Safe from any thread, without the state lock.
    [[nodiscard]] std::string ipc_text(state::AppState& state) const;
    // The SHA-256 of the compact text of `videos` (state::compact_json_sha256), its records' texts made
    // from the kept file texts as ipc_text makes them. Safe from any thread, without the state lock.
    [[nodiscard]] std::string videos_sha256(state::VideoList const& videos) const;

    // "Save library and state": the one call with which every command and worker ends a change of the
    // open library, while it still holds the state lock taken before load_state():
    //   1. the library file (repository::state_library::save_active_library: refusals for a missing
    //      folder or file and for a file that no longer parses, automatic naming, sidecars, the atomic
    //      write with its last-good copy); nothing is written for no open library or a read-only one;
    //   2. then state.json (save_state).
    // `state` is changed in place by step 1 (new file path, status texts, log entries) and is what
    // step 2 writes. When step 1 refuses, its sentence is returned and state.json is not written, so
    // the file on disk and state.json never disagree about a change that did not reach the library.
    [[nodiscard]] Result<void> save_library_and_state(state::AppState& state);
    // The same, telling a caller that must undo a half-saved change whether the library file took it:
    // `library_saved` is true once the library file holds the change (or had nothing to write), so a
    // failure with it true is state.json's own.
    [[nodiscard]] Result<void> save_library_and_state(state::AppState& state, bool& library_saved);
    // The same for a holder that can let the state lock go while the two new texts reach the disk, so
    // that the disk's work on them holds up nobody: the texts are made under the lock, written into
    // temporary files and flushed with the lock let go (`lock.let_go`), and put in place once it is taken
    // again (`lock.take_again`), unless anything saved or changed the files meanwhile: then nothing is
    // put in place, the answer is false, and the caller holds the lock again, to load and make its
    // change anew (and save it with save_library_and_state). The answer is given with the lock held in
    // every case but a failure to take it again.
    [[nodiscard]] Result<bool> save_library_and_state(state::AppState& state, LockHandover const& lock);
    // save_state in the same way.
    [[nodiscard]] Result<bool> save_state(state::AppState const& state, LockHandover const& lock);
    // save_state for a state whose record and task lists are not the kept ones (a library just read):
    // they move into the kept state instead of being copied, and `state` then shares them, sealed, so
    // that the records are held once. `state` keeps its values whatever the outcome.
    [[nodiscard]] Result<void> save_state_sharing_lists(state::AppState& state);
    // save_library_and_state for a caller that keeps `state` only to answer with it: the records the
    // store does not hold yet (a large import's) move into the kept state instead of being copied, and
    // `state` then shares them, sealed. `state` keeps its values whatever the outcome.
    [[nodiscard]] Result<void> save_library_and_state_sharing_lists(state::AppState& state);
    // The same, telling whether the library file took the change (as save_library_and_state does).
    [[nodiscard]] Result<void> save_library_and_state_sharing_lists(state::AppState& state, bool& library_saved);
    // Step 1 alone, for transactions that save state.json themselves.
    [[nodiscard]] Result<void> save_active_library(state::AppState& state);

    // The same for commands that also move files on disk: on a library failure `state` becomes
    // `before` again; on a state.json failure both are rolled back to `before` and the answer is
    // "保存失败，已恢复修改前状态：{error}" or, when the rollback failed too,
    // "保存失败且自动恢复未完整完成：{error}；{rollback errors joined by ；}".
    [[nodiscard]] Result<void> save_library_and_state_transaction(state::AppState& state,
                                                                  state::AppState const& before);

    // Client auto-backups. A snapshot of `state` written and the folder rotated; backups are serialised
    // among themselves, so a caller may let go of the state lock first and back up the state it saved.
    [[nodiscard]] Result<std::optional<std::filesystem::path>> perform_client_auto_backup(state::AppState const& state);
    // New videos counted toward the next backup (caller holds the state lock); true when one is due.
    [[nodiscard]] bool count_new_videos_for_client_auto_backup(movuna_backend::MovunaBackend const& backend,
                                                               state::AppSettings const& settings,
                                                               std::uint64_t new_videos) const;
    // The runtime log entry of a failed backup.
    void record_client_auto_backup_failure(state::AppState& state, std::string_view failure) const;
    // All three under the state lock, for callers whose hold is short anyway.
    void handle_client_auto_backup_trigger_for_new_videos(movuna_backend::MovunaBackend const& backend,
                                                          state::AppState& state,
                                                          std::uint64_t new_videos);

    // How many loads decoded state.json from disk (tests of the cache).
    [[nodiscard]] std::uint64_t disk_decodes() const noexcept { return disk_decodes_; }
    // How many lock-free reads decoded state.json from disk instead of taking the kept state.
    [[nodiscard]] std::uint64_t unlocked_disk_decodes() const noexcept { return unlocked_disk_decodes_.load(); }
    // How many saves wrote state.json (a save whose bytes were already there writes nothing).
    [[nodiscard]] std::uint64_t state_writes() const noexcept { return state_writes_; }

    // The library-records services of this store's saves, with the memos they keep between saves, for
    // work that lets them learn the open library off the lock (repository::storage_job).
    [[nodiscard]] repository::state_library::LibraryServices const& library_services() const noexcept
    {
        return services_.library;
    }

    // Off the state lock: the state-file texts of the sealed records of `videos` that the kept state
    // does not share, made now, so that the next save that writes those records takes these instead of
    // making them under the lock (an import's new records). A text serves only the very item it was
    // made of (a sealed item never changes); they are kept until a save takes them or the next call,
    // which keeps those of the very items it is given again and lets the others go before it makes any.
    // Safe from any thread.
    void learn_record_texts(state::VideoList const& videos);
    // Caller holds the state lock: the kept state-file texts held in memory of the kept records that
    // `keep` does not hold go, so that a library about to have its records replaced (the storage job's
    // switch) does not hold their texts beside the new ones while those are made. A save or answer that
    // meets such a record afterwards reads its text back from the held file, or writes it anew: the same
    // bytes, made under the lock.
    void let_record_texts_go(state::VideoList const& keep);

    // Kept record and task texts held in memory (the others lie in the held state.json, or are none).
    // Safe from any thread.
    [[nodiscard]] std::size_t texts_in_memory() const;

    // state.json as this store last wrote it, held open, and where the kept texts lie in it (the
    // store's own; public only for its helpers).
    struct HeldTexts;

private:
    struct Cached
    {
        std::filesystem::path path;
        FileIdentity identity;
        // Exactly what decoding the file gives. Shared with the lock-free reader while it copies it:
        // a save changes it in place only when the store holds the last reference.
        std::shared_ptr<state::AppState> state;
        // settled[i]: state.videos[i] is known to come out of the default record normalisation
        // unchanged (apart from the file-size lookup, which depends on the disk and is always redone):
        // Settled, or Quiet where the record has nothing to look up (a size, or no absolute video path),
        // so that a load passes it over without reading it. Shorter than the list when not known.
        enum Settledness : std::uint8_t
        {
            Unsettled = 0,
            Settled = 1,
            Quiet = 2,
        };
        std::vector<std::uint8_t> settled;
        // The file text of each record of `state.videos` as last written, when kept (else empty), so that
        // a save writes again only the records that changed.
        std::vector<state::RecordFileText> record_texts;
        // The same for each task of `state.download_task_history`.
        std::vector<state::RecordFileText> task_texts;
        // missing_since[i]: the load (missing_watch_'s round) that found the video of the settled
        // record state.videos[i] missing, or 0. Shorter than the list when not known.
        std::vector<std::uint64_t> missing_since;
        // The file as written, holding the texts that are none in `record_texts` and `task_texts`.
        std::shared_ptr<HeldTexts const> held;
        // The file text of each trash entry of `state.deleted_task_history`, when kept (else empty):
        // each entry holds a whole record, so a save writes again only the entries that changed.
        std::vector<state::RecordFileText> deleted_texts;
    };
    // The state kept for state.json as it is, shared by the locked and the lock-free side so that each
    // version of the file is decoded once: whichever side needs it first decodes it, the other waits
    // and takes it. A leaf lock of its own. The object is changed in place only by a save that
    // withdrew it from here and then holds the last reference.
    struct Offer
    {
        std::mutex mutex;
        std::condition_variable loaded;
        bool decoding = false; // one side is decoding state.json right now
        std::filesystem::path path;
        FileIdentity identity;
        std::shared_ptr<state::AppState> state;
        // The cache's file texts of the state's records and tasks, when kept (see Cached).
        std::vector<state::RecordFileText> record_texts;
        std::vector<state::RecordFileText> task_texts;
        std::shared_ptr<HeldTexts const> held;
    };
    // The offered state with its kept texts, as the answers are made from them.
    struct OfferedTexts
    {
        std::shared_ptr<state::AppState> state;
        std::vector<state::RecordFileText> record_texts;
        std::vector<state::RecordFileText> task_texts;
        std::shared_ptr<HeldTexts const> held;
    };
    struct Decoded
    {
        FileIdentity identity; // of the file read; all zero when it changed while being read
        std::shared_ptr<state::AppState> state;
    };
    // A save of state.json made up to its write (see save_state).
    struct PreparedState
    {
        std::filesystem::path root;
        std::filesystem::path state_path;
        std::filesystem::path last_good_path;
        // The kept state when the state to save is that very one: nothing is written.
        std::optional<Cached> unchanged;
        // What is written, with what goes into the cache with it.
        state::AppState copy;
        std::vector<std::uint8_t> settled;
        std::vector<state::RecordFileText> record_texts;
        std::vector<state::RecordFileText> task_texts;
        std::vector<state::RecordFileText> deleted_texts;
        // The hash of each text read back from the held file (0: to be hashed once written).
        std::vector<std::uint64_t> record_hashes;
        std::vector<std::uint64_t> task_hashes;
        std::vector<std::uint64_t> missing_since;
        PiecedText text;
        state::FileTextPlaces places; // where the texts lie in `text`
        bool write = false; // the file does not hold `text` yet
        bool backup_due = false;
        std::optional<FileIdentity> found;             // state.json's identity when prepared
        std::optional<FileIdentity> previous_identity; // of the decodable file `text` replaces
        std::optional<std::string> previous_text;      // that file's text, when read already
    };
    // The texts learn_record_texts made: `videos` holds the items they were made of (so that none of
    // their addresses is reused meanwhile), `at` each item's place by its address. A leaf lock of its
    // own, taken inside the state lock by a save.
    struct AheadTexts
    {
        std::mutex mutex;
        state::VideoList videos;
        std::vector<state::RecordFileText> texts;
        std::vector<std::uint64_t> hashes; // of each text with the store's seed, 0: not known
        std::unordered_map<state::VideoItem const*, std::size_t> at;
    };
    struct BadFile
    {
        std::filesystem::path path;
        std::optional<FileIdentity> identity;
    };

    [[nodiscard]] std::optional<state::AppState> read_cached_or_disk(std::filesystem::path const& path,
                                                                     bool& from_cache);
    template <typename ReadMain>
    [[nodiscard]] static std::optional<state::AppState> read_with_fallbacks(std::filesystem::path const& root,
                                                                            state::Clock const& clock,
                                                                            ReadMain const& read_main,
                                                                            std::vector<BadFile>* bad);
    void normalize_videos(state::AppState& state, bool from_cache);
    // Offers the cache (or nothing) to the lock-free reader; caller holds the state lock.
    void offer_cache();
    // A copy of what the offer holds (the texts shared, not copied). Safe from any thread.
    [[nodiscard]] OfferedTexts offered_texts() const;
    // What `path` decodes to, from the offer or decoded here (then offered); nothing when it does not
    // decode. Waits for a decode in progress on the other side. Safe from any thread.
    [[nodiscard]] std::optional<Decoded> decode_once(std::filesystem::path const& path, bool& decoded_here) const;
    void keep_bad_files_aside(std::filesystem::path const& root);
    [[nodiscard]] Result<void> write(std::filesystem::path const& path, std::string_view text) const;
    [[nodiscard]] Result<void> write(std::filesystem::path const& path,
                                     PiecedText const& text,
                                     repository::fs_utils::BeforeCommit const& before_commit = {}) const;
    // save_state with `before_commit` asked just before state.json is replaced (not when nothing is
    // written).
    [[nodiscard]] Result<void> save_state(state::AppState const& state,
                                          repository::fs_utils::BeforeCommit const& before_commit);
    [[nodiscard]] Result<void> save_state_sharing_lists(state::AppState& state,
                                                        repository::fs_utils::BeforeCommit const& before_commit);
    // Everything of a save before its write; `keep_cache`: the cache stays in place meanwhile (a save
    // that lets the lock go before the write).
    // `donor`, when given, is `state` itself, whose record and task lists may be moved into the copy
    // when the cache has none of them to share.
    [[nodiscard]] Result<PreparedState> prepare_state(state::AppState const& state,
                                                      bool keep_cache,
                                                      state::AppState* donor = nullptr);
    // The previous file made the last-good copy, just before the new text replaces it.
    void keep_last_good_state(PreparedState& prepared) const;
    // The written file held open with the places of the save's texts, which it then no longer holds in
    // memory; none (the texts stay) when the file at the state path is not the one the save wrote.
    [[nodiscard]] std::shared_ptr<HeldTexts const> hold_texts(PreparedState& p,
                                                              FileIdentity const& identity) const;
    // Everything after the write: the cache, the last-good copy when there is none, the backup, after_save.
    // Answers the state as written.
    std::shared_ptr<state::AppState const> finish_state(PreparedState&& prepared);
    // The two save_…(…, LockHandover) forms, the library file's part given or empty.
    [[nodiscard]] Result<bool> save_letting_go(state::AppState const& state,
                                               repository::library_save::LibraryWrite library,
                                               LockHandover const& lock);

    Services services_;
    std::optional<Cached> cache_;           // guarded by the caller's state lock
    std::vector<BadFile> pending_bad_files_; // files a load fell back from; guarded by the state lock
    std::uint64_t disk_decodes_ = 0;
    std::uint64_t state_writes_ = 0;
    mutable Offer offer_;
    AheadTexts ahead_;
    mutable std::atomic<std::uint64_t> unlocked_disk_decodes_{0};
    std::uint64_t const text_seed_; // of the hashes of the texts held in state.json
    std::mutex client_backup_mutex_; // one backup writes and rotates at a time
    bool default_video_normalizer_ = false; // normalize_video_item is state::normalize_video_item
    // Vouches, between loads, for the absence of videos that a load looked up for their size and did not
    // find (one `stat` per missing video and load otherwise). Guarded by the state lock.
    repository::ChangeWatch missing_watch_;
    std::uint64_t missing_round_ = 0;
};

// Library key for counting at save: present only for a writable library opened as a folder.
[[nodiscard]] std::optional<std::string> client_auto_backup_library_key(state::AppState const& state);
[[nodiscard]] std::filesystem::path resolved_client_auto_backup_folder(std::filesystem::path const& user_data_root,
                                                                       state::AppState const& state);
// Writes an at-save snapshot and rotates to `maximum` (already clamped); the new path or a failure text.
[[nodiscard]] Result<std::filesystem::path> write_client_auto_backup_snapshot(
    std::filesystem::path const& folder,
    state::AppState const& state,
    std::uint32_t maximum,
    state::Clock const& clock = state::system_clock(),
    std::function<Result<void>(std::filesystem::path const&, std::string_view)> const& write_text = {});
void append_client_auto_backup_failure_log(state::AppState& state,
                                           std::string_view failure,
                                           state::Clock const& clock = state::system_clock());
// The counting at save: sets `copy`'s counter from `previous`; true when a snapshot is due.
[[nodiscard]] bool count_new_tasks_for_backup(state::AppState& copy, state::AppState const& previous);


// The state lock held and the state loaded under it, as a change begins; the lock is released with the
// guard. A broken lock gives "状态锁已损坏" (or the caller's `broken_lock_text`), a failed load its own
// text.
struct LockedState
{
    breakable_mutex::Guard guard;
    state::AppState state;
};
[[nodiscard]] Result<LockedState> lock_and_load(movuna_backend::MovunaBackend const& backend, StateStore& store);
[[nodiscard]] Result<LockedState>
lock_and_load(movuna_backend::MovunaBackend const& backend, StateStore& store, std::string_view broken_lock_text);


// One drain of a task queue (downloads, metadata refresh, OCR, transcription): nothing while an update
// installs or the app exits, while background changes are blocked (or, with `needs_open_library`, no
// library is open); otherwise, under one hold of the lock, `pick` chooses the queued tasks that start
// now and marks them in the state, and unless it answers nullopt (nothing to write, e.g. no free
// slot) the library and state.json are saved; then each chosen task that can be claimed is started,
// in the order `pick` gave.
// Errors: the lock's or the load's sentence, `running_lock_broken_text` when the running set cannot be
// read, the save's sentence; a failure starts nothing.
using QueuePick = std::function<std::optional<std::vector<uuid::Uuid>>(state::AppState& state,
                                                                       std::set<uuid::Uuid> const& running)>;
struct QueueDrain
{
    QueuePick pick;
    std::function<void(uuid::Uuid const&)> start;
    bool needs_open_library = false;
    state::TaskRegistries* registries = nullptr; // the running set and the claims; null: the backend's
    std::string_view running_lock_broken_text = state::RunningStateLockBrokenText;
};
[[nodiscard]] Result<void>
drain_queue(movuna_backend::MovunaBackend const& backend, StateStore& store, QueueDrain const& drain);

// The pick of a recognition queue: as many queued tasks of the kind, in list order and not `skipped`,
// as the free slots under `maxConcurrentJobs` (at least 1) leave; each is told `waiting_text`. With
// no slot free, nothing to write; with one, the state is saved even when nothing is queued.
[[nodiscard]] QueuePick recognition_pick(bool (*of_kind)(state::DownloadTaskSnapshot const&),
                                         std::function<bool(uuid::Uuid const&)> skipped,
                                         std::string_view waiting_text);

} // namespace state_store
