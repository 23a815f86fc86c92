/*
 * Builds version 2.1 library documents as JSON values. task() gives a bare task, the public
 * builders fill in what they need, and document_shell() wraps the lists and counts them.
 * v21_document() puts many kinds of field into a few tasks, while v21_document_with_tasks()
 * repeats one simple task to reach a chosen size. References inside a document, such as custom
 * field IDs, are plain strings that have to match.
 */
#include "support/v21_document.hpp"

#include <cstdio>

#include "base/base64.hpp"
#include "state/record_digest.hpp"

namespace test_support
{

namespace
{

using json::Value;

Value empty_object()
{
    return Value::object();
}

// Absent texts are left out altogether, not set to null or to an empty string.
Value transcripts_without_text()
{
    return Value{{"schema", "movuna.transcripts.v2.1-candidate"},
                 {"creativeTranscripts", Value::array()},
                 {"extensions", empty_object()}};
}

// Each section exists with at least its empty extensions, so a caller can add a single key to it.
// Assigning a whole section replaces it, which is why those assignments list extensions again. The
// callers give each task of a document its own number, deleted ones included.
Value task(std::string const& id, std::uint32_t number, std::string const& state)
{
    return Value{
        {"id", id},
        {"state", state},
        {"sequence", {{"date", "20260105"}, {"number", number}}},
        {"createdAt", "2026-01-05T08:00:00+08:00"},
        {"media", {{"extensions", empty_object()}}},
        {"transcripts", transcripts_without_text()},
        {"metadata", {{"extensions", empty_object()}}},
        {"cover", {{"extensions", empty_object()}}},
        {"classification", {{"customFields", empty_object()}, {"extensions", empty_object()}}},
        {"runtime", {{"extensions", empty_object()}}},
        {"attachments", Value::array()},
        {"extensions", empty_object()},
    };
}

Value document_shell(Value tasks, Value deleted, Value covers)
{
    // Counted before the lists are moved into the result. Deleted tasks add to deletedCount alone:
    // v21_document() has a completed, a failed and a queued task plus a deleted one in state
    // completed, which gives taskCount 3 and 1 for each of the other counts.
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    for (auto const& t : tasks)
    {
        completed += t.at("state") == "completed" ? 1 : 0;
        failed += t.at("state") == "failed" ? 1 : 0;
    }
    Value statistics{{"taskCount", tasks.size()},
                     {"completedCount", completed},
                     {"failedCount", failed},
                     {"deletedCount", deleted.size()}};
    return Value{
        {"schema", "com.movuna.library"},
        {"formatVersion", 2},
        {"formatMinorVersion", 1},
        {"minimumReaderVersion", 2},
        {"minimumReaderMinorVersion", 1},
        {"contractStatus", "candidate"},
        {"writerIntent", "explicitExperimentalNewFile"},
        {"revision", 7},
        {"appVersion", "2.1.0"},
        {"writerPlatform", "macos-appkit"},
        {"databaseID", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
        {"databaseName", "候选库"},
        {"createdAt", "2026-01-01T00:00:00Z"},
        {"updatedAt", "2026-01-06T12:30:00+08:00"},
        {"saveMode", "library"},
        {"library",
         {{"videoFolder", "视频下载与文稿"},
          {"coverFolder", "封面图"},
          {"attachmentFolder", "附件"},
          {"preferences",
           {{"typeOptions", {"口播", "剧情"}},
            {"columnTitleOverrides", {{"title", "标题名"}}},
            {"previewFieldOrder", {"title", "author"}},
            {"customFieldDefinitions", {{{"id", "custom1"}, {"title", "客户"}}}}}},
          {"extensions", {{"theme", "dark"}}}}},
        {"tasks", std::move(tasks)},
        {"deletedTasks", std::move(deleted)},
        {"assets", {{"coverPolicy", "embeddedThumbnails"}, {"covers", std::move(covers)}, {"extensions", empty_object()}}},
        {"statistics", std::move(statistics)},
        {"extensions", {{"writerNote", "kept"}}},
    };
}

} // namespace

std::string v21_cover_bytes()
{
    // The eight-byte PNG signature and 14 bytes of text, 22 in all: enough for a check of the
    // leading bytes, but not a picture that can be decoded.
    return std::string("\x89PNG\r\n\x1A\n", 8) + "v21-cover-body";
}

Value v21_document()
{
    Value one = task(V21TaskOne, 1, "completed");
    one["completedAt"] = "2026-01-05T09:00:00+08:00";
    one["link"] = "https://v.example/v21/1";
    one["sourcePlatform"] = "抖音";
    one["media"] = {{"fileName", "一号.mp4"},
                    {"relativePath", "视频下载与文稿/一号.mp4"},
                    {"fileSizeBytes", 1048576},
                    {"durationSeconds", 12.5},
                    {"resolutionText", "1080x1920"},
                    {"width", 1080},
                    {"height", 1920},
                    {"sha256", std::string(64, 'A')},
                    {"availabilityHint", "missing"},
                    {"extensions", empty_object()}};
    // The text starts with a line feed, and its first filled line has spaces on both sides. Code
    // that takes a title from it has to skip the empty line and trim to get 第一条的标题.
    one["metadata"] = {{"authorNickname", "作者甲"},
                       {"publishedAt", "2026-01-04 20:00"},
                       {"publishText", "\n  第一条的标题  \n第二行说明"},
                       {"likeCount", 12},
                       {"playCount", 3400},
                       {"extensions", empty_object()}};
    // Refers to the entry stored under the same V21CoverAsset key in covers, at the end of this
    // function.
    one["cover"] = {{"relativePath", "封面图/一号.jpg"}, {"embeddedAssetID", V21CoverAsset}, {"extensions", empty_object()}};
    // custom1 is defined in the shell's customFieldDefinitions; the second key has no definition
    // there.
    one["classification"] = {{"contentType", "口播"},
                             {"remark", "备注一"},
                             {"customFields", {{"custom1", "客户甲"}, {"__repositoryMaterialMode", "mine"}}},
                             {"extensions", empty_object()}};
    // Agrees with the media section: 1048576 of 1048576 bytes is a progress of 1.0, and
    // fileSizeBytes is the same number.
    one["runtime"] = {{"progress", 1.0}, {"downloadedBytes", 1048576}, {"totalBytes", 1048576}, {"message", "完成"},
                      {"extensions", {{"attempts", 2}}}};
    one["attachments"] = {{{"id", "e4eaaaf2-d142-11e1-b3e4-080027620cdd"},
                           {"displayName", "脚本.pdf"},
                           {"relativePath", "附件/脚本.pdf"},
                           {"role", "reference"},
                           {"byteLength", 2048},
                           {"extensions", empty_object()}}};
    one["extensions"] = {{"pinned", true}};
    // The drafts are listed with index 2 before index 1, so "creative.2" means the draft whose
    // index is 2, the first in the list, and not the second by position. The second speech segment
    // has no language or tokens, which shows a reader the shorter form.
    one["transcripts"] = {
        {"schema", "movuna.transcripts.v2.1-candidate"},
        {"selectedSource", "creative.2"},
        {"speech",
         {{"text", "大家好，这是第一条的语音文稿。"},
          {"relativePath", "视频下载与文稿/一号.txt"},
          {"recognition",
           {{"engine", "sensevoice"},
            {"modelName", "SenseVoiceSmall"},
            {"modelSource", "bundled"},
            {"elapsedSeconds", 1.25},
            {"mediaDurationSeconds", 12.5},
            {"peakMemoryBytes", 104857600},
            {"segments",
             {{{"startSeconds", 0}, {"endSeconds", 1.5}, {"text", "大家好"}, {"language", "zh"}, {"tokens", {"大", "家", "好"}}},
              {{"startSeconds", 1.5}, {"endSeconds", 4}, {"text", "这是第一条的语音文稿。"}}}},
            {"extensions", empty_object()}}},
          {"extensions", empty_object()}}},
        {"srtSubtitle",
         {{"relativePath", "视频下载与文稿/一号.srt"},
          {"encoding", "utf-8"},
          {"cues", {{{"startSeconds", 0}, {"endSeconds", 1.5}, {"text", "大家好"}}}},
          {"style", {{"presetID", "classic"}, {"fontSize", 18}, {"normalizedY", 0.9}, {"extensions", empty_object()}}},
          {"extensions", empty_object()}}},
        {"creativeTranscripts",
         {{{"index", 2}, {"name", "改写稿"}, {"markdown", "# 改写\n\n第二份"}, {"extensions", empty_object()}},
          {{"index", 1},
           {"name", "提纲"},
           {"markdown", "- 要点"},
           {"relativePath", "视频下载与文稿/一号.creative1.md"},
           {"extensions", empty_object()}}}},
        {"aiWorkspace", {{"comparisonOrder", {"speech", "creative.1"}}}},
        {"extensions", empty_object()},
    };

    Value two = task(V21TaskTwo, 2, "failed");
    // In UTC, whereas createdAt has an offset of +08:00. Creation is at 00:00 UTC, so the failure
    // comes ten hours later, not the two that the written hours suggest.
    two["failedAt"] = "2026-01-05T10:00:00Z";
    two["media"] = {{"originalPathHint", "D:\\素材\\二号.mov"}, {"extensions", empty_object()}};
    two["metadata"] = {{"publishText", "第二条"}, {"extensions", empty_object()}};
    two["cover"] = {{"remoteURL", "https://img.example/2.jpg"}, {"relativePath", "封面图/二号.jpg"}, {"extensions", empty_object()}};
    // Adds to the transcripts from task(), so their schema and empty creativeTranscripts stay. The
    // region is in fractions and ends inside the picture: 0.1 + 0.8 = 0.9 across and 0.7 + 0.2 =
    // 0.9 down.
    two["transcripts"]["ocrSubtitle"] = {{"text", "画面里的字"},
                                         {"relativePath", "视频下载与文稿/二号.ocr.txt"},
                                         {"srtRelativePath", "视频下载与文稿/二号.ocr.srt"},
                                         {"region", {{"x", 0.1}, {"y", 0.7}, {"width", 0.8}, {"height", 0.2}}},
                                         {"extensions", empty_object()}};

    Value three = task(V21TaskThree, 3, "queued");
    three["metadata"] = {{"publishText", "第三条只有任务"}, {"extensions", empty_object()}};

    Value deleted = task(V21DeletedTask, 4, "completed");
    deleted["media"] = {{"fileName", "删掉的.mp4"}, {"extensions", empty_object()}};

    // Length, digest and Base64 text all come from this one string, so they still agree when
    // v21_cover_bytes() changes. byteLength counts the 22 raw bytes, not the Base64 text.
    std::string const bytes = v21_cover_bytes();
    state::Sha256 digest;
    digest.update(bytes);
    Value covers{{V21CoverAsset,
                  {{"mimeType", "image/png"},
                   {"fileExtension", "png"},
                   {"byteLength", bytes.size()},
                   {"sha256", digest.hex_digest()},
                   {"base64Data", base64::encode(bytes)}}}};
    return document_shell(Value::array({one, two, three}), Value::array({deleted}), std::move(covers));
}

Value v21_document_with_tasks(std::size_t tasks, std::size_t text_bytes)
{
    Value list = Value::array();
    std::string const text(text_bytes, 'x');
    for (std::size_t i = 0; i < tasks; ++i)
    {
        char id[40];
        // Index 10 gives 0000000a-0000-4000-8000-00000000000a. The 36 characters and the closing
        // null fit into the 40 bytes.
        std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-%012zx", i, i);
        Value one = task(id, static_cast<std::uint32_t>(i + 1), "completed");
        // The number stands on the first line and the padding on the second. For the first task
        // the prefix takes 3 + 1 + 3 + 1 = 8 bytes in UTF-8, so publishText has text_bytes + 8
        // bytes.
        one["metadata"]["publishText"] = "第" + std::to_string(i + 1) + "条\n" + text;
        list.push_back(std::move(one));
    }
    return document_shell(std::move(list), Value::array(), Value::object());
}

} // namespace test_support
