#pragma once

// Editing records: `update_video_item` (one record's fields, counts and transcripts) and
// `batch_update_video_fields` (type and remark of many), with the steps of the edit transaction that
// the SRT and OCR savers share, and the copies of a record's transcript kept by its task-history
// entries.
//
// The edit of one record is all or nothing over the transcript sidecars, the record's document sidecar,
// the library file and state.json: the new texts are staged (srt::TextFileTransaction), both state
// files are saved, and on a failed save every staged file is put back and the pre-edit state is written
// to both files again. A transcript changed by someone else since the editor opened it is never
// overwritten (the caller sends the text it started from).
//
// Beyond the plain steps:
// - a record without a document sidecar gets none from the transaction: the absence is remembered and a
//   rollback removes what the failed save wrote there;
// - a failed state.json save of the batch edit writes the pre-change state back into the library file
//   too, so the two files never disagree;
// - the transcript found beside a newly given video path is read only from a regular file of at most
//   16 MiB.
//
// Threading: command threads. The two commands take the state lock themselves (the caller must not
// hold it) and keep it to the end of their saves; every other function here needs the caller to hold
// it.
// Errors: complete sentences, listed with each function; every refusal leaves the sidecars, the library
// file and state.json as they were.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "state/app_state.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"
#include "transcription/srt.hpp"

namespace commands::record_edit
{

inline constexpr std::string_view SavedText = "视频字段已保存";
inline constexpr std::string_view NoRecordText = "没有找到要更新的视频记录";
inline constexpr std::string_view StaleSpeechText =
    "语音文稿已在其他窗口或后台任务中更新，本次旧稿未覆盖；请重新打开后再编辑";
inline constexpr std::string_view StaleOcrText =
    "OCR 文稿已在其他窗口或后台任务中更新，本次旧稿未覆盖；请重新打开后再编辑";
inline constexpr std::string_view BadPublishTimeText = "发布时间无效，请输入有效的日期和时间";
inline constexpr std::string_view CountRefusalSuffix = "只接受非负整数或空值";
inline constexpr std::string_view NoTranscriptRecordText = "没有找到要保存文稿的视频记录";
inline constexpr std::string_view NoLocalVideoText = "当前记录没有本地视频路径，无法保存文稿";
inline constexpr std::string_view DocumentUnreadablePrefix = "无法暂存原文稿状态：";

struct Host
{
    state_store::StateStore* store = nullptr; // required
    movuna_backend::MovunaBackend backend;
};

// The arguments of `update_video_item`; an absent member leaves its field alone.
struct VideoItemPatch
{
    uuid::Uuid id;
    std::optional<std::string> title;
    std::optional<std::string> author_nickname;
    std::optional<std::string> platform;
    std::optional<std::string> publish_time;
    std::optional<std::string> content_type;
    std::optional<std::string> remark;
    std::optional<std::string> publish_text;
    std::optional<std::string> like_count;
    std::optional<std::string> comment_count;
    std::optional<std::string> share_count;
    std::optional<std::string> favorite_count;
    std::optional<std::string> play_count;
    std::optional<std::string> transcript_text;
    std::optional<std::string> ocr_text;
    std::optional<std::string> expected_transcript_text;
    std::optional<std::string> expected_ocr_text;
    std::optional<std::string> transcript_source;
    std::optional<std::string> source_link;
    std::optional<std::string> downloaded_video_path;
    std::optional<std::map<std::string, std::string, std::less<>>> custom_field_values;
    std::optional<std::map<std::string, std::string, std::less<>>> custom_field_patch;
    std::optional<std::vector<std::string>> custom_field_remove_keys;
};

// The editability gate of every record command: "{action}不可用：…" unless an editable library is open.
[[nodiscard]] Result<void> guard_editable(state::AppState const& state, std::string_view action);

// The text trimmed; absent when nothing remains.
[[nodiscard]] std::optional<std::string> optional_trimmed_text(std::string_view text);

// Publish time as stored: "" clears (nullopt inside the value), positive digits as typed, a date and
// time as "%Y-%m-%d %H:%M:%S"; otherwise BadPublishTimeText.
[[nodiscard]] Result<std::optional<std::string>> parse_publish_time(std::string_view text);

// A count as stored: "" clears; a decimal 64-bit integer with an optional sign that is 0 or more;
// otherwise "{label}只接受非负整数或空值".
[[nodiscard]] Result<std::optional<std::int64_t>> parse_count(std::string_view text, std::string_view label);

// "视频字段已保存" and the saved state (tasks newest first), or the refusal.
[[nodiscard]] Result<state::AppState> update_video_item(Host const& host, VideoItemPatch const& patch);

// The record's texts staged in their sidecars, speech first: NoTranscriptRecordText, NoLocalVideoText,
// or the staging's own sentence (transactions begun are rolled back).
[[nodiscard]] Result<std::vector<srt::TextFileTransaction>>
begin_transcript_edit_file_transactions(state::AppState const& state,
                                        uuid::Uuid const& id,
                                        bool speech_changed,
                                        bool ocr_changed);

// A restorable copy of the record's document sidecar (none without an open library). A sidecar that
// does not exist is not created: the transaction remembers its absence and a rollback removes what a
// save wrote there. "无法暂存原文稿状态：{error}" when it cannot be read.
[[nodiscard]] Result<std::optional<srt::TextFileTransaction>>
begin_working_document_state_transaction(state::AppState const& state, uuid::Uuid const& id);

// The library file, then state.json; the first failure's sentence (state.json untouched when the
// library failed).
[[nodiscard]] Result<void> persist_repository_and_app_state(state_store::StateStore& store, state::AppState& state);

// Writes `before` to the library file and state.json again: nothing when both worked, else
// "恢复视频库状态失败：{}" and/or "恢复应用状态失败：{}" joined with "；".
[[nodiscard]] std::optional<std::string> restore_repository_and_app_state(state_store::StateStore& store,
                                                                          state::AppState const& before);

// "{error}", then "文件回滚异常：{file}", then "状态回滚异常：{state}", joined with "；".
[[nodiscard]] std::string transaction_failure_message(std::string_view error,
                                                      std::optional<std::string_view> file_rollback,
                                                      std::optional<std::string_view> state_rollback);

// Copies the record's transcript and transcript keys into every entry of both task histories that
// repository::task_match::task_matches_video says belongs to it.
void sync_transcript_edit_to_task_histories(state::AppState& state, state::VideoItem const& record);

// The SRT save's state step: "没有找到要保存字幕的视频记录", else the record's source becomes the
// saved SRT file and its entries follow; "SRT 字幕已保存".
[[nodiscard]] Result<void> apply_srt_result_to_state(state::AppState& state,
                                                     uuid::Uuid const& id,
                                                     std::filesystem::path const& srt_path);

// Sets or clears (blank) the type and/or remark of every named record: "请先选择要修改的视频",
// "请提供要批量修改的类型或备注", NoRecordText, or the save's failure (after which both files hold
// the state from before).
[[nodiscard]] Result<state::AppState> batch_update_video_fields(Host const& host,
                                                                std::vector<uuid::Uuid> const& ids,
                                                                std::optional<std::string> const& content_type,
                                                                std::optional<std::string> const& remark);

} // namespace commands::record_edit

// These functions under the names the rest of the subsystem knows them by.
namespace commands
{
using commands::record_edit::update_video_item;
using commands::record_edit::batch_update_video_fields;
using commands::record_edit::begin_working_document_state_transaction;
using commands::record_edit::persist_repository_and_app_state;
using commands::record_edit::restore_repository_and_app_state;
using commands::record_edit::transaction_failure_message;
using commands::record_edit::sync_transcript_edit_to_task_histories;
using commands::record_edit::apply_srt_result_to_state;
using commands::record_edit::optional_trimmed_text;
using commands::record_edit::begin_transcript_edit_file_transactions;
} // namespace commands
