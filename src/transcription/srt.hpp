#pragma once

// The SubRip subtitle format and the staged replacement of text files beside a video.
//
// - `SrtDocument` reads and writes SRT text, checks a document before it is written and is built from
//   recognised speech segments, each split into short readable cues (about 3.5 s and 18 graphemes,
//   cut at sentence marks where possible).
// - `read_srt_text_bounded` and `secure_same_stem_srt_path` read a video's subtitle file safely: plain
//   files only, in the video's own folder, at most 16 MiB of UTF-8.
// - `TextFileTransaction` (one file) and `TranscriptBundleTransaction` (a TXT transcript and its SRT
//   as one unit) stage new text beside the target (".{name}.{id}.tmp"), move the old file to
//   ".{name}.{id}.bak", rename the new one into place, and then either commit (backup deleted) or
//   roll back (old file restored). A transaction dropped unfinished rolls back by itself, so every
//   early return of a caller undoes the files it staged.
//
// Threading: no shared state; the transactions take no locks (their callers hold the state lock, so
// two transactions never work on one target at once).
// Errors: complete Chinese sentences, listed with each function. Clean-up steps never report errors;
// only steps that would lose data do (moving the old file aside, installing, restoring).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace srt
{

inline constexpr std::uintmax_t ReadLimitBytes = 16 * 1024 * 1024;
inline constexpr double MinCueSeconds = 0.2;

struct SubtitleCue
{
    std::string text;
    double start_time = 0.0; // seconds from the start of the video
    double end_time = 0.0;
};

// One recognised stretch of speech: what the cue split reads of it.
struct SpeechSegment
{
    double start = 0.0;
    double end = 0.0;
    std::string text;
};

struct SrtDocument
{
    std::vector<SubtitleCue> cues;

    // Accepts missing or wrong cue numbers, any line ends and blank-line runs; skips blocks without
    // text. Fails with "第 {k} 条 SRT 时间格式无效" (k = accepted cues + 1) at the first block whose
    // timing line cannot be read. The result is sorted, starts at >= 0 and lasts >= 0.2 s per cue.
    [[nodiscard]] static Result<SrtDocument> parse(std::string_view text);
    // Numbered blocks of a sorted copy, LF line ends, one final LF; the empty text for no cue.
    [[nodiscard]] std::string to_srt_text() const;
    // The first failing cue in stored order: "第 {i} 条字幕时间不是有效数字", "…开始时间不能小于 0",
    // "…时长不能少于 0.2 秒", "…内容不能为空".
    [[nodiscard]] Result<void> validate_for_write() const;
    [[nodiscard]] static SrtDocument from_sensevoice_segments(std::vector<SpeechSegment> const& segments);
};

// "H:M:S" with S allowing "," as the decimal mark; no range checks; nothing when unreadable.
[[nodiscard]] std::optional<double> parse_timestamp(std::string_view text);
// "HH:MM:SS,mmm", the milliseconds rounded half away from zero; 100 hours and more use more digits.
[[nodiscard]] std::string format_timestamp(double seconds);
[[nodiscard]] std::vector<SubtitleCue> segment_to_cues(SpeechSegment const& segment);
// Graphemes holding at least one non-whitespace character; at least 1.
[[nodiscard]] std::size_t readable_grapheme_count(std::vector<std::string> const& graphemes);

[[nodiscard]] Result<std::string> read_srt_text_bounded(std::filesystem::path const& path);
[[nodiscard]] Result<std::filesystem::path> secure_same_stem_srt_path(std::filesystem::path const& video_path);

// ---- staged writes ----

// P's folder / ".{name}.{id}.{suffix}"; "Movuna-transcript" stands for a name that is not UTF-8.
[[nodiscard]] std::filesystem::path
sibling_transaction_path(std::filesystem::path const& path, std::string_view id, std::string_view suffix);
// Create or truncate (0666 before the umask), write everything, fsync, close.
[[nodiscard]] Result<void> write_and_sync(std::filesystem::path const& path, std::string_view text);
void remove_if_exists(std::filesystem::path const& path) noexcept;

class TextFileTransaction
{
  public:
    TextFileTransaction(std::filesystem::path target, std::filesystem::path backup, bool had_old_file);
    TextFileTransaction(TextFileTransaction&& other) noexcept;
    TextFileTransaction& operator=(TextFileTransaction&&) = delete;
    TextFileTransaction(TextFileTransaction const&) = delete;
    TextFileTransaction& operator=(TextFileTransaction const&) = delete;
    ~TextFileTransaction();

    void commit() noexcept;
    // "恢复原文本文件失败：{error}" when the old file cannot be put back.
    [[nodiscard]] Result<void> rollback();

  private:
    std::filesystem::path target_;
    std::filesystem::path backup_;
    bool had_old_file_ = false;
    bool finished_ = false;
};

// Refuses a target that exists and is not a regular file ("文本输出目标必须是普通文件，不能是符号链接")
// before anything is written.
[[nodiscard]] Result<TextFileTransaction> begin_text_file_transaction(std::filesystem::path const& target,
                                                                      std::string_view text);
[[nodiscard]] Result<TextFileTransaction> begin_srt_file_transaction(std::filesystem::path const& target,
                                                                     SrtDocument const& document);

class TranscriptBundleTransaction
{
  public:
    struct Paths
    {
        std::filesystem::path txt;
        std::filesystem::path srt;
        std::filesystem::path txt_backup;
        std::filesystem::path srt_backup;
    };
    TranscriptBundleTransaction(Paths paths, bool had_txt, bool had_srt);
    TranscriptBundleTransaction(TranscriptBundleTransaction&& other) noexcept;
    TranscriptBundleTransaction& operator=(TranscriptBundleTransaction&&) = delete;
    TranscriptBundleTransaction(TranscriptBundleTransaction const&) = delete;
    TranscriptBundleTransaction& operator=(TranscriptBundleTransaction const&) = delete;
    ~TranscriptBundleTransaction();

    void commit() noexcept;
    // "恢复原 TXT 失败：{error}" and "恢复原 SRT 失败：{error}", joined with "；".
    [[nodiscard]] Result<void> rollback();

  private:
    Paths paths_;
    bool had_txt_ = false;
    bool had_srt_ = false;
    bool finished_ = false;
};

// Refuses targets that exist and are not regular files, like the one-file transaction: a folder named
// like the transcript would otherwise be moved aside and deleted by the commit.
[[nodiscard]] Result<TranscriptBundleTransaction>
begin_transcript_bundle_transaction(std::filesystem::path const& txt_path,
                                    std::filesystem::path const& srt_path,
                                    std::string_view transcript_text,
                                    SrtDocument const& document);

} // namespace srt
