#include "repository/transcript.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "repository/fs_utils.hpp"
#include "repository/trash.hpp"

#include "support/record_prints.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using repository::transcript::hydrate_video_document_sidecars;
using repository::transcript::persist_working_library_document_sidecars;
using test_support::read_file;
using test_support::write_file;

namespace
{

struct TranscriptLibrary
{
    test_support::TempDir temp;
    fs::path root = temp / "库";
    fs::path material = root / "视频下载与文稿";
    fs::path documents = material / ".movuna-documents";

    TranscriptLibrary() { fs::create_directories(material); }
};

state::VideoItem record_for(fs::path const& video, std::string speech, std::string ocr = {})
{
    state::VideoItem record;
    record.id = uuid::new_v4();
    record.file_name = video.filename().string();
    record.downloaded_video_path = video.string();
    record.transcript_text = std::move(speech);
    if (!ocr.empty())
    {
        record.ocr_text = std::move(ocr);
    }
    return record;
}

std::string id_text(state::VideoItem const& record)
{
    return uuid::to_string(record.id);
}

TEST(Transcript, VideoInSubFolderIsSavedToTheMaterialFolder)
{
    TranscriptLibrary lib;
    auto const video = lib.root / "子目录" / "clip.mp4";
    write_file(video, "v");
    state::VideoList videos{record_for(video, "第一句\n第二句")};
    ASSERT_TRUE(persist_working_library_document_sidecars(videos, lib.root));
    auto const expected = lib.material / "clip.txt";
    EXPECT_EQ("第一句\n第二句", read_file(expected));
    EXPECT_EQ(std::optional<std::string>(expected.string()), videos[0].transcript_path);
    EXPECT_EQ(expected.string(), videos[0].custom_field_values.at("__transcriptTextPath"));
    EXPECT_EQ(repository::transcript::working_content_sha256("第一句\n第二句"),
              videos[0].custom_field_values.at("__workingSpeechSHA256"));
}

TEST(Transcript, VideoOutsideTheRootGoesToTheDocumentsFolder)
{
    TranscriptLibrary lib;
    auto const video = lib.temp / "外部" / "clip.mp4";
    write_file(video, "v");
    state::VideoList videos{record_for(video, "语音", "字幕")};
    // A recorded path outside the root is never written to.
    auto const outside = lib.temp / "外部" / "clip.txt";
    videos[0].transcript_path = outside.string();
    ASSERT_TRUE(persist_working_library_document_sidecars(videos, lib.root));
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_EQ("语音", read_file(lib.documents / (id_text(videos[0]) + ".speech.txt")));
    EXPECT_EQ("字幕", read_file(lib.documents / (id_text(videos[0]) + ".ocr.txt")));
}

TEST(Transcript, RecordedPathClimbingOutOfTheLibraryWritesNothingOutside)
{
    TranscriptLibrary lib;
    auto const video = lib.material / "clip.mp4";
    write_file(video, "v");
    for (std::string const recorded : {"视频下载与文稿/../../x.txt", "../x.txt", "封面图/../../x.txt"})
    {
        SCOPED_TRACE(recorded);
        state::VideoList videos{record_for(video, "文稿")};
        videos[0].custom_field_values["__transcriptTextPath"] = recorded;
        ASSERT_TRUE(persist_working_library_document_sidecars(videos, lib.root));
        EXPECT_FALSE(fs::exists(lib.temp / "x.txt"));
        EXPECT_EQ("文稿", read_file(lib.material / "clip.txt"));
        EXPECT_EQ(std::optional<std::string>((lib.material / "clip.txt").string()), videos[0].transcript_path);
    }
}

TEST(Transcript, RecordedPathWithANulByteIsNotTrusted)
{
    // Up to the NUL byte the recorded path names another record's transcript file.
    TranscriptLibrary lib;
    auto const video = lib.material / "clip.mp4";
    write_file(video, "v");
    write_file(lib.material / "other.txt", "别人的文稿");
    state::VideoList videos{record_for(video, "文稿")};
    videos[0].transcript_path = (lib.material / std::string("other.txt\0x", 11)).string();
    auto const saved = persist_working_library_document_sidecars(videos, lib.root);
    EXPECT_EQ("别人的文稿", read_file(lib.material / "other.txt"));
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ("文稿", read_file(lib.material / "clip.txt"));
    EXPECT_EQ(std::optional<std::string>((lib.material / "clip.txt").string()), videos[0].transcript_path);
}

TEST(Transcript, LinkedFolderInsideTheMaterialFolderIsNotFollowedOutside)
{
    TranscriptLibrary lib;
    fs::create_directories(lib.temp / "别处");
    fs::create_directory_symlink(lib.temp / "别处", lib.material / "链接");
    auto const video = lib.material / "clip.mp4";
    write_file(video, "v");
    state::VideoList videos{record_for(video, "文稿")};
    videos[0].transcript_path = (lib.material / "链接" / "x.txt").string();
    ASSERT_TRUE(persist_working_library_document_sidecars(videos, lib.root));
    EXPECT_FALSE(fs::exists(lib.temp / "别处" / "x.txt"));
    EXPECT_EQ("文稿", read_file(lib.material / "clip.txt"));

    // A documents folder that links out of the library refuses the save instead of writing there.
    fs::create_directory_symlink(lib.temp / "别处", lib.documents);
    auto const outside_video = lib.temp / "外部.mp4";
    write_file(outside_video, "v");
    state::VideoList outside{record_for(outside_video, "文稿")};
    auto const result = persist_working_library_document_sidecars(outside, lib.root);
    ASSERT_FALSE(result);
    EXPECT_TRUE(fs::is_empty(lib.temp / "别处"));
}

TEST(Transcript, MaterialFolderLinkedOutOfTheLibraryRefusesEverySidecarAndKeepsTheText)
{
    // A prepared library whose material folder is a link to a folder of the user's own files of the
    // same names: opening or saving must not replace them.
    struct Row
    {
        std::string name;
        std::string speech;
        std::string ocr;
        std::string document;
        std::string written_file; // the first file the save tries, below the material folder
        std::string label;
    };
    std::vector<Row> const rows = {
        {"speech", "语音", "", "", "clip.txt", "语音文稿"},
        {"ocr", "", "字幕", "", "clip.ocr.txt", "OCR 文稿"},
        {"document", "", "", "# 创作", ".movuna-documents/{id}.json", "创作文稿"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        test_support::TempDir temp;
        fs::path const root = temp / "库";
        fs::path const elsewhere = temp / "用户文件";
        fs::create_directories(root);
        write_file(elsewhere / "clip.txt", "用户自己的文件");
        write_file(elsewhere / "clip.ocr.txt", "用户自己的文件");
        fs::create_directories(elsewhere / ".movuna-documents");
        fs::create_directory_symlink(elsewhere, root / "视频下载与文稿");
        auto const video = root / "视频下载与文稿" / "clip.mp4";
        state::VideoItem record = record_for(video, row.speech, row.ocr);
        if (row.speech.empty())
        {
            record.transcript_text.reset();
        }
        if (!row.document.empty())
        {
            record.custom_field_values["__creativeTranscriptMarkdown"] = row.document;
        }
        std::string file = row.written_file;
        if (auto const at = file.find("{id}"); at != std::string::npos)
        {
            file.replace(at, 4, id_text(record));
        }
        state::VideoList videos{record};
        auto const saved = persist_working_library_document_sidecars(videos, root);
        ASSERT_FALSE(saved);
        // Text files are named by their resolved folder, which shows where the link leads.
        auto const target = (row.document.empty() ? elsewhere / file : root / "视频下载与文稿" / file).string();
        EXPECT_EQ("保存" + row.label + "外链文件失败（" + target + "）：" +
                      std::string(repository::fs_utils::OutsideLibraryPrefix) + target,
                  saved.error().message);
        EXPECT_EQ("用户自己的文件", read_file(elsewhere / "clip.txt"));
        EXPECT_EQ("用户自己的文件", read_file(elsewhere / "clip.ocr.txt"));
        EXPECT_TRUE(fs::is_empty(elsewhere / ".movuna-documents"));
        // The texts stay in the record, so the library file keeps them.
        EXPECT_EQ(record.transcript_text, videos[0].transcript_text);
        EXPECT_EQ(record.ocr_text, videos[0].ocr_text);
        EXPECT_EQ(record.custom_field_values, videos[0].custom_field_values);
    }
}

TEST(Transcript, SameStemVideosKeepTheirOwnTranscriptsAcrossSaveAndReopen)
{
    TranscriptLibrary lib;
    auto const first = lib.root / "甲" / "clip.mp4";
    auto const second = lib.root / "乙" / "clip.mp4";
    write_file(first, "1");
    write_file(second, "2");
    state::VideoList videos{record_for(first, "甲的文稿", "甲的字幕"),
                                         record_for(second, "乙的文稿", "乙的字幕")};
    ASSERT_TRUE(persist_working_library_document_sidecars(videos, lib.root));
    ASSERT_NE(videos[0].transcript_path, videos[1].transcript_path);
    ASSERT_NE(videos[0].ocr_transcript_path, videos[1].ocr_transcript_path);
    // A second save keeps each record on its own file.
    auto const paths = std::pair{videos[0].transcript_path, videos[1].transcript_path};
    ASSERT_TRUE(persist_working_library_document_sidecars(videos, lib.root));
    EXPECT_EQ(paths, (std::pair{videos[0].transcript_path, videos[1].transcript_path}));

    // Reopen: the texts are left out of the library file and come back from the files.
    for (auto& record : videos)
    {
        record.transcript_text.reset();
        record.ocr_text.reset();
    }
    hydrate_video_document_sidecars(videos, lib.root);
    EXPECT_EQ(std::optional<std::string>("甲的文稿"), videos[0].transcript_text);
    EXPECT_EQ(std::optional<std::string>("乙的文稿"), videos[1].transcript_text);
    EXPECT_EQ(std::optional<std::string>("甲的字幕"), videos[0].ocr_text);
    EXPECT_EQ(std::optional<std::string>("乙的字幕"), videos[1].ocr_text);
}

TEST(Transcript, UnchangedSaveWritesNothingAndAMissingFileIsWrittenAgain)
{
    TranscriptLibrary lib;
    auto const video = lib.material / "clip.mp4";
    write_file(video, "v");
    state::VideoList videos{record_for(video, "文稿")};
    ASSERT_TRUE(persist_working_library_document_sidecars(videos, lib.root));
    auto const file = lib.material / "clip.txt";
    // The hash says the file is current, so a save must not even look at its content.
    write_file(file, "手工修改");
    ASSERT_TRUE(persist_working_library_document_sidecars(videos, lib.root));
    EXPECT_EQ("手工修改", read_file(file));
    fs::remove(file);
    ASSERT_TRUE(persist_working_library_document_sidecars(videos, lib.root));
    EXPECT_EQ("文稿", read_file(file));
}

TEST(Transcript, UnknownLayoutIsNeitherPersistedNorHydrated)
{
    TranscriptLibrary lib;
    auto const video = lib.material / "clip.mp4";
    write_file(video, "v");
    state::VideoList videos{record_for(video, "文稿")};
    videos[0].custom_field_values["__transcriptStorageSchema"] = "futureV9";
    videos[0].custom_field_values["__creativeTranscriptMarkdown.1"] = "创作";
    auto const before = videos;
    ASSERT_TRUE(persist_working_library_document_sidecars(videos, lib.root));
    EXPECT_EQ(before, videos);
    EXPECT_FALSE(fs::exists(lib.material / "clip.txt"));

    write_file(lib.material / "other.txt", "旧文稿");
    videos[0].transcript_text.reset();
    videos[0].transcript_path = (lib.material / "other.txt").string();
    auto const unchanged = videos;
    hydrate_video_document_sidecars(videos, lib.root);
    EXPECT_EQ(unchanged, videos);
}

TEST(Transcript, DocumentSidecarHoldsOnlyContentKeys)
{
    TranscriptLibrary lib;
    auto const video = lib.material / "clip.mp4";
    write_file(video, "v");
    state::VideoList videos{record_for(video, ""), record_for(video, "")};
    videos[0].custom_field_values["__creativeTranscriptMarkdown.2"] = "第二份";
    videos[0].custom_field_values["custom1"] = "用户列";
    ASSERT_TRUE(persist_working_library_document_sidecars(videos, lib.root));

    auto const path = lib.documents / (id_text(videos[0]) + ".json");
    auto const text = read_file(path);
    auto const parsed = json::read_text<repository::transcript::WorkingDocumentSidecar>(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(1U, parsed->schema_version);
    EXPECT_EQ(id_text(videos[0]), parsed->video_id);
    EXPECT_EQ((std::map<std::string, std::string, std::less<>>{{"__creativeTranscriptMarkdown.2", "第二份"}}),
              parsed->custom_field_values);
    EXPECT_EQ(json::Object{}, parsed->extra_fields);
    EXPECT_EQ(".movuna-documents", path.parent_path().filename().string());
    EXPECT_EQ("视频下载与文稿/.movuna-documents/" + id_text(videos[0]) + ".json",
              videos[0].custom_field_values.at("__workingDocumentSidecarPath"));
    EXPECT_FALSE(text.ends_with('\n'));
    EXPECT_FALSE(fs::exists(lib.documents / (id_text(videos[1]) + ".json")));
    EXPECT_EQ(0U, videos[1].custom_field_values.count("__workingDocumentSidecarPath"));
}

TEST(Transcript, HydrationChecksTheSidecarOwnerAndSize)
{
    TranscriptLibrary lib;
    auto record = record_for(lib.material / "clip.mp4", "");
    record.transcript_text.reset();
    auto const write_sidecar = [&](std::string const& name, std::string const& video_id)
    {
        repository::transcript::WorkingDocumentSidecar sidecar;
        sidecar.schema_version = 1;
        sidecar.video_id = video_id;
        sidecar.custom_field_values["__transcriptRichHTML"] = "<p>富文本</p>";
        sidecar.custom_field_values["custom1"] = "丢弃";
        write_file(lib.documents / name, repository::transcript::working_document_sidecar_text(sidecar));
        return "视频下载与文稿/.movuna-documents/" + name;
    };
    struct Row
    {
        std::string name;
        std::string video_id;
        bool accepted;
    };
    for (auto const& row : std::vector<Row>{{"mine.json", id_text(record), true},
                                            {"blank.json", "", true},
                                            {"other.json", uuid::to_string(uuid::new_v4()), false}})
    {
        SCOPED_TRACE(row.name);
        auto copy = record;
        copy.custom_field_values["__workingDocumentSidecarPath"] = write_sidecar(row.name, row.video_id);
        state::VideoList videos{copy};
        hydrate_video_document_sidecars(videos, lib.root);
        EXPECT_EQ(row.accepted, videos[0].custom_field_values.count("__transcriptRichHTML") == 1);
        EXPECT_EQ(0U, videos[0].custom_field_values.count("custom1"));
    }
    auto big = record;
    big.custom_field_values["__workingDocumentSidecarPath"] = write_sidecar("big.json", "");
    fs::resize_file(lib.documents / "big.json", repository::transcript::MaxDocumentSidecarBytes + 1);
    state::VideoList videos{big};
    hydrate_video_document_sidecars(videos, lib.root);
    EXPECT_EQ(0U, videos[0].custom_field_values.count("__transcriptRichHTML"));
}

TEST(Transcript, PathRules)
{
    fs::path const root = "/库";
    EXPECT_EQ(fs::path("/库/视频下载与文稿/a.txt"),
              repository::transcript::preferred_transcript_sidecar_path(root, "/库/x/y/a.mp4"));
    EXPECT_EQ(fs::path("/外/a.ocr.txt"), repository::transcript::preferred_ocr_sidecar_path(root, "/外/a.mp4"));
    EXPECT_EQ(fs::path("/库/视频下载与文稿/a.b.srt"),
              repository::transcript::preferred_subtitle_sidecar_path(root, "/库/a.b.mp4"));
    EXPECT_EQ(fs::path("./a-转写.txt"), repository::transcript::legacy_transcript_sidecar_path("a.mp4"));
    EXPECT_EQ(fs::path("/v/video.ocr.txt"), repository::transcript::ocr_sidecar_path("/v/\xff\xfe.mp4"));
}

// The misdecoded suffixes are what Python makes of the UTF-8 bytes of the real ones read as GB18030.
TEST(Transcript, MisdecodedSuffixesMatchAGb18030Decoding)
{
    TranscriptLibrary lib;
    auto const fixture = lib.temp / "suffixes.txt";
    write_file(fixture,
               std::string(repository::transcript::LegacyTranscriptSuffix) + "\n" +
                   std::string(repository::transcript::LegacyCoverSuffix) + "\n" +
                   std::string(repository::transcript::LegacyFirstFrameSuffix) + "\n");
    auto const out = test_support::run_program(
        {"python3",
         "-c",
         "import sys\n"
         "for line in open(sys.argv[1], encoding='utf-8').read().split():\n"
         "    sys.stdout.write(line.encode().decode('gb18030') + '\\n')\n",
         fixture.string()});
    ASSERT_EQ(0, out.exit_code);
    EXPECT_EQ(std::string(repository::transcript::MisdecodedTranscriptSuffix) + "\n" +
                  std::string(repository::transcript::MisdecodedCoverSuffix) + "\n" +
                  std::string(repository::transcript::MisdecodedFirstFrameSuffix) + "\n",
              out.out);
    EXPECT_EQ("2D E6 9D 9E EE 84 80 E5 95 93",
              [&]
              {
                  std::string hex;
                  for (unsigned char c : repository::transcript::MisdecodedTranscriptSuffix)
                  {
                      char buffer[4];
                      std::snprintf(buffer, sizeof buffer, hex.empty() ? "%02X" : " %02X", c);
                      hex += buffer;
                  }
                  return hex;
              }());
}

} // namespace

namespace
{

using repository::transcript::StorageMemo;

// An open library for the two save passes run with a memo, beside the same passes without one.
struct MemoLibrary
{
    test_support::TempDir temp;
    fs::path root = temp / "库";
    fs::path material = root / "视频下载与文稿";
    fs::path documents = material / ".movuna-documents";
    state::AppState state = state::AppState::reading_defaults();
    // Three records per thread: even these small lists are fingerprinted on threads, as large ones are.
    static constexpr std::uint64_t Seed = 0x5eed;
    StorageMemo memo;

    explicit MemoLibrary(std::size_t records_per_thread = 3) : memo(records_per_thread, Seed)
    {
        fs::create_directories(material);
        state.open_mode = "repository";
        state.active_library = state::ActiveLibrary{"库", root.string(), (root / "库.mvlb").string(), "", false};
    }

    state::VideoItem& add(fs::path const& video, std::string speech, std::string ocr = {}, bool with_task = true)
    {
        write_file(video, "v");
        state.videos.push_back(record_for(video, std::move(speech), std::move(ocr)));
        if (with_task)
        {
            auto task = state::new_download_task();
            task.custom_field_values["__taskVideoId"] = id_text(state.videos.back());
            task.downloaded_video_path = video.string();
            state.download_task_history.push_back(std::move(task));
        }
        return state.videos.back();
    }
};

// With a memo, the passes take the record prints a save hands them (as the first pass of a save makes
// them) and must leave them describing the records as they are after each pass.
[[nodiscard]] Result<void> save_passes(state::AppState& state, fs::path const& root, StorageMemo* memo)
{
    auto prints = test_support::fresh_prints(state, MemoLibrary::Seed);
    auto* const handed = memo != nullptr ? &prints : nullptr;
    if (auto migrated = repository::transcript::migrate_dual_transcript_storage(state, memo, handed); !migrated)
    {
        return std::move(migrated).error();
    }
    if (handed != nullptr)
    {
        test_support::expect_prints_current(state, prints);
    }
    auto persisted = persist_working_library_document_sidecars(state.videos, root, memo, handed);
    if (handed != nullptr && persisted)
    {
        test_support::expect_prints_current(state, prints);
    }
    return persisted;
}

// Every file and link under `root` with its bytes (a document sidecar without the time it was written).
std::map<std::string, std::string> tree_of(fs::path const& root)
{
    std::map<std::string, std::string> out;
    for (auto const& entry : fs::recursive_directory_iterator(root))
    {
        auto const name = fs::relative(entry.path(), root).string();
        if (entry.is_symlink())
        {
            out.emplace(name, "-> " + fs::read_symlink(entry.path()).string());
        }
        else if (entry.is_regular_file())
        {
            auto text = read_file(entry.path());
            if (entry.path().extension() == ".json")
            {
                auto const at = text.find("\"updatedAt\"");
                text.erase(at, text.find('\n', at) - at);
            }
            out.emplace(name, std::move(text));
        }
        else
        {
            out.emplace(name, "folder");
        }
    }
    return out;
}

// The passes over `lib` with its memo, and over `plain` without one from the library folder as it was
// before: both outcomes and folders; `lib`'s folder is the first run's afterwards.
struct TwoRuns
{
    Result<void> saved;
    std::map<std::string, std::string> files;
    Result<void> expected;
    std::map<std::string, std::string> expected_files;
};

TwoRuns run_with_memo_and_without(MemoLibrary& lib, state::AppState& plain)
{
    auto const before = lib.temp / "before";
    auto const first = lib.temp / "first";
    fs::copy(lib.root, before, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    auto saved = save_passes(lib.state, lib.root, &lib.memo);
    auto files = tree_of(lib.root);
    fs::rename(lib.root, first);
    fs::rename(before, lib.root);
    auto expected = save_passes(plain, lib.root, nullptr);
    auto expected_files = tree_of(lib.root);
    fs::remove_all(lib.root);
    fs::rename(first, lib.root);
    return {std::move(saved), std::move(files), std::move(expected), std::move(expected_files)};
}

// The passes with the memo, and without it over the library folder as it was before: the same records,
// the same files, the same outcome.
void expect_same_as_without_memo(MemoLibrary& lib)
{
    auto reference = lib.state;
    auto const [saved, files, expected, expected_files] = run_with_memo_and_without(lib, reference);

    ASSERT_EQ(static_cast<bool>(expected), static_cast<bool>(saved));
    if (!expected)
    {
        EXPECT_EQ(expected.error().message, saved.error().message);
    }
    EXPECT_TRUE(reference == lib.state) << "records after the passes";
    EXPECT_EQ(expected_files, files);
}

// Records of every kind the passes tell apart: texts beside a video, an OCR text, a document of its own,
// no video (texts in the documents folder), two videos of one name in two folders, a task or none, and
// a task without its record.
void fill(MemoLibrary& lib)
{
    lib.add(lib.material / "a.mp4", "甲文稿");
    lib.add(lib.material / "b.mp4", "乙文稿", {}, false);
    lib.add(lib.material / "c.mp4", "丙文稿", "丙字幕");
    lib.add(lib.material / "d.mp4", "丁文稿").custom_field_values["__creativeTranscriptMarkdown"] = "丁创作";
    state::VideoItem loose;
    loose.id = uuid::new_v4();
    loose.transcript_text = "无视频文稿";
    lib.state.videos.push_back(loose);
    lib.add(lib.material / "x" / "同名.mp4", "一号同名");
    lib.add(lib.material / "y" / "同名.mp4", "二号同名", "二号字幕", false);
    // A task whose record is gone.
    auto orphan = state::new_download_task();
    orphan.downloaded_video_path = (lib.material / "z.mp4").string();
    orphan.transcript_text = "孤儿任务文稿";
    lib.state.deleted_task_history.push_back(std::move(orphan));
}

void settle_filled(MemoLibrary& lib, std::function<void(MemoLibrary&)> const& before)
{
    fill(lib);
    before(lib);
    for (int pass = 0; pass < 3; ++pass)
    {
        ASSERT_TRUE(save_passes(lib.state, lib.root, &lib.memo));
    }
}

TEST(TranscriptStorageMemo, UnchangedRecordsArePassedOverAndAChangedOneIsRedone)
{
    MemoLibrary lib;
    fill(lib);
    // The first pass migrates, the second settles the paths the sidecar pass recorded, the third the
    // tasks that took them over; the fourth has nothing left to redo.
    for (int pass = 0; pass < 4; ++pass)
    {
        SCOPED_TRACE(pass);
        expect_same_as_without_memo(lib);
    }
    EXPECT_EQ(0U, lib.memo.last_migrated());
    EXPECT_EQ(0U, lib.memo.last_persisted());

    lib.state.videos[1].transcript_text = "乙改写";
    expect_same_as_without_memo(lib);
    EXPECT_EQ(1U, lib.memo.last_migrated());
    EXPECT_EQ(1U, lib.memo.last_persisted());
    EXPECT_EQ("乙改写", read_file(lib.material / "b.txt"));
}

// The passes with the memo over records shared with another copy of the state (the state store's, the one
// the storage job took), and without it over the same records held alone and the library folder as it
// was before: the same records, the same files; and the other copy comes out as it went in (a shared
// record is never written in place).
void expect_shared_same_as_owned(MemoLibrary& lib)
{
    auto const held = lib.state;
    std::vector<state::VideoItem> const held_records(std::as_const(held.videos).begin(),
                                                     std::as_const(held.videos).end());
    auto owned = lib.state;
    owned.videos = state::VideoList(held_records.begin(), held_records.end());
    auto const [saved, files, expected, expected_files] = run_with_memo_and_without(lib, owned);

    ASSERT_TRUE(expected) << expected.error().message;
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_TRUE(owned.videos == lib.state.videos) << "records after the passes";
    EXPECT_TRUE(owned.download_task_history == lib.state.download_task_history) << "tasks after the passes";
    EXPECT_TRUE(owned.deleted_task_history == lib.state.deleted_task_history) << "trash after the passes";
    EXPECT_EQ(expected_files, files);
    EXPECT_EQ(held_records,
              std::vector<state::VideoItem>(std::as_const(held.videos).begin(), std::as_const(held.videos).end()));
}

// A save meets records it holds alone and records it shares with the state store's cache; the storage
// job's plan and learning meet only shared ones. Over shared records the passes must do what they do
// over owned ones: the first pass migrates every record, the later ones settle them.
TEST(TranscriptStorageMemo, SharedRecordsComeOutAsOwnedOnesDo)
{
    struct Row
    {
        char const* name;
        void (*edit)(MemoLibrary&); // after the first sealing: the edited record is then the list's alone
    };
    std::vector<Row> const rows{
        {"every record shared", [](MemoLibrary&) {}},
        {"one record edited, the others shared", [](MemoLibrary& lib) { lib.state.videos[1].transcript_text = "乙改写"; }},
        {"a record given an OCR text", [](MemoLibrary& lib) { lib.state.videos[0].ocr_text = "甲字幕"; }},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        MemoLibrary lib;
        fill(lib);
        for (int pass = 0; pass < 3; ++pass)
        {
            SCOPED_TRACE(pass);
            state::seal_lists(lib.state);
            if (pass == 0)
            {
                row.edit(lib);
            }
            expect_shared_same_as_owned(lib);
        }
    }
}

// Records without a transcript (most of a large library) go through the migration unchanged: from
// then on they and their tasks are passed over, until a text file appears beside one or one is given
// a transcript.
TEST(TranscriptStorageMemo, RecordsWithoutATranscriptArePassedOver)
{
    MemoLibrary lib;
    lib.add(lib.material / "a.mp4", "甲文稿");
    for (int i = 0; i < 3; ++i)
    {
        auto const video = lib.material / ("bare-" + std::to_string(i) + ".mp4");
        write_file(video, "v");
        state::VideoItem bare;
        bare.id = uuid::new_v4();
        bare.file_name = video.filename().string();
        bare.downloaded_video_path = video.string();
        lib.state.videos.push_back(bare);
        auto task = state::new_download_task();
        task.custom_field_values["__taskVideoId"] = id_text(bare);
        task.downloaded_video_path = video.string();
        lib.state.download_task_history.push_back(std::move(task));
    }
    for (int pass = 0; pass < 4; ++pass)
    {
        expect_same_as_without_memo(lib);
    }
    EXPECT_EQ(0U, lib.memo.last_migrated());

    write_file(lib.material / "bare-0.txt", "别人放进来的文稿");
    expect_same_as_without_memo(lib);
    EXPECT_GE(lib.memo.last_migrated(), 1U);

    lib.state.videos[3].transcript_text = "后来识别的文稿";
    lib.state.videos[3].transcript_source = "speech";
    expect_same_as_without_memo(lib);
    EXPECT_EQ("后来识别的文稿", read_file(lib.material / "bare-2.txt"));
}

// A record added in front, the list reversed, a record removed: the others keep their files and are
// passed over (a download adds its task and record at the front of a large library).
TEST(TranscriptStorageMemo, RecordsThatOnlyMovedArePassedOver)
{
    MemoLibrary lib;
    fill(lib);
    for (int pass = 0; pass < 4; ++pass)
    {
        expect_same_as_without_memo(lib);
    }
    ASSERT_EQ(0U, lib.memo.last_migrated());

    lib.add(lib.material / "new.mp4", "新文稿");
    std::rotate(lib.state.videos.rbegin(), lib.state.videos.rbegin() + 1, lib.state.videos.rend());
    auto& tasks = lib.state.download_task_history;
    std::rotate(tasks.rbegin(), tasks.rbegin() + 1, tasks.rend());
    expect_same_as_without_memo(lib);
    EXPECT_LE(lib.memo.last_migrated(), 2U) << "the new record and its task";
    EXPECT_EQ("新文稿", read_file(lib.material / "new.txt"));
    for (int pass = 0; pass < 3; ++pass)
    {
        expect_same_as_without_memo(lib);
    }

    std::reverse(lib.state.videos.begin(), lib.state.videos.end());
    std::reverse(tasks.begin(), tasks.end());
    expect_same_as_without_memo(lib);
    EXPECT_EQ(0U, lib.memo.last_migrated());

    lib.state.videos.erase(lib.state.videos.begin() + 2);
    expect_same_as_without_memo(lib);
    expect_same_as_without_memo(lib);

    // A record that takes the id of another one in the list, then goes again: an id held twice speaks
    // for neither holder, whether the lists are compared from their ends or sorted.
    auto twin = lib.add(lib.material / "twin.mp4", "双胞胎文稿", {}, false);
    twin.id = lib.state.videos[1].id;
    lib.state.videos.back() = twin;
    std::rotate(lib.state.videos.begin() + 2, lib.state.videos.end() - 1, lib.state.videos.end());
    for (int pass = 0; pass < 2; ++pass)
    {
        expect_same_as_without_memo(lib);
    }
    lib.state.videos.erase(lib.state.videos.begin() + 2);
    for (int pass = 0; pass < 2; ++pass)
    {
        expect_same_as_without_memo(lib);
    }
}

// Two tasks without their record name one video: the first takes its text files (the OCR text beside
// it), the other none. Once the first is gone, the other takes them, though no record changed.
TEST(TranscriptStorageMemo, AFileATaskHeldIsFreeOnceTheTaskIsGone)
{
    MemoLibrary lib;
    fill(lib);
    write_file(lib.material / "共用.ocr.txt", "共用字幕");
    for (auto const* text : {"先来的孤儿文稿", "后来的孤儿文稿"})
    {
        auto orphan = state::new_download_task();
        orphan.downloaded_video_path = (lib.material / "共用.mp4").string();
        orphan.transcript_text = text;
        lib.state.deleted_task_history.push_back(std::move(orphan));
    }
    for (int pass = 0; pass < 3; ++pass)
    {
        expect_same_as_without_memo(lib);
    }
    auto& trash = lib.state.deleted_task_history;
    trash.erase(trash.end() - 2);
    expect_same_as_without_memo(lib);
    expect_same_as_without_memo(lib);
    // And the task added again, after the other one: that one keeps the files.
    auto again = state::new_download_task();
    again.downloaded_video_path = (lib.material / "共用.mp4").string();
    again.transcript_text = "又来的孤儿文稿";
    trash.push_back(std::move(again));
    expect_same_as_without_memo(lib);
    expect_same_as_without_memo(lib);
}

// Records taken out of the list (as a move to the trash takes them) free their files: whoever a pass
// without the memo gives them to must get them, and the others keep theirs.
TEST(TranscriptStorageMemo, RemovedRecordsLeaveTheFilesAFreshPassGives)
{
    struct Row
    {
        char const* name;
        std::function<void(MemoLibrary&)> before;
        std::function<void(MemoLibrary&)> remove;
    };
    auto const erase_at = [](std::vector<std::size_t> places)
    {
        return [places = std::move(places)](MemoLibrary& lib)
        {
            auto& videos = lib.state.videos;
            for (auto it = places.rbegin(); it != places.rend(); ++it)
            {
                videos.erase(videos.begin() + static_cast<std::ptrdiff_t>(*it));
            }
        };
    };
    std::vector<Row> const rows{
        {"one record", [](MemoLibrary&) {}, erase_at({2})},
        {"records spread over the list", [](MemoLibrary&) {}, erase_at({0, 3, 6})},
        {"every record", [](MemoLibrary&) {}, [](MemoLibrary& lib) { lib.state.videos.clear(); }},
        {"the first of two records on one video",
         [](MemoLibrary& lib) { lib.add(lib.material / "a.mp4", "后来的甲文稿", "后来的甲字幕", false); },
         erase_at({0})},
        {"the second of two records on one video",
         [](MemoLibrary& lib) { lib.add(lib.material / "a.mp4", "后来的甲文稿", "后来的甲字幕", false); },
         [](MemoLibrary& lib) { lib.state.videos.pop_back(); }},
        {"a record whose text file a later record names",
         [](MemoLibrary& lib)
         {
             auto& named = lib.add(lib.material / "新.mp4", "新文稿", {}, false);
             named.transcript_path = (lib.material / "a.txt").string();
         },
         erase_at({0})},
        {"a record whose video a task without its record names",
         [](MemoLibrary& lib)
         {
             auto orphan = state::new_download_task();
             orphan.downloaded_video_path = (lib.material / "c.mp4").string();
             orphan.transcript_text = "孤儿的丙文稿";
             orphan.custom_field_values["__ocrSubtitleText"] = "孤儿的丙字幕";
             lib.state.deleted_task_history.push_back(std::move(orphan));
         },
         erase_at({2})},
        {"a record whose id another record holds",
         [](MemoLibrary& lib)
         {
             auto& twin = lib.add(lib.material / "twin.mp4", "双胞胎文稿", {}, false);
             twin.id = lib.state.videos[1].id;
         },
         erase_at({1})},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        MemoLibrary lib;
        ASSERT_NO_FATAL_FAILURE(settle_filled(lib, row.before));
        row.remove(lib);
        expect_same_as_without_memo(lib);
        expect_same_as_without_memo(lib);
        // And a record added again after the removal (the layout made from the removal's).
        lib.add(lib.material / "又来.mp4", "又来的文稿", {}, false);
        expect_same_as_without_memo(lib);
    }
}

// A record's first texts: the passes record where their files lie, which changes the record's part of
// the layout after the migration made it. Where the record held those files already, the next pass must
// not claim every record's files again, and every pass must still give what passes without the memo give.
TEST(TranscriptStorageMemo, ARecordsFirstTextsKeepTheLayoutAFreshPassGives)
{
    struct Row
    {
        char const* name;
        std::function<void(MemoLibrary&)> before;
        std::function<void(MemoLibrary&)> change;
        bool layout_kept; // the pass after the change takes the records' files from the one before
    };
    auto const bare = [](fs::path name)
    {
        return [name = std::move(name)](MemoLibrary& lib) { lib.add(lib.material / name, {}, {}, false); };
    };
    auto const last = [](MemoLibrary& lib) -> state::VideoItem& { return lib.state.videos.back(); };
    std::vector<Row> const rows{
        {"a transcript", bare("e.mp4"), [&](MemoLibrary& lib) { last(lib).transcript_text = "戊文稿"; }, true},
        {"an OCR text", bare("e.mp4"), [&](MemoLibrary& lib) { last(lib).ocr_text = "戊字幕"; }, true},
        {"both texts",
         bare("e.mp4"),
         [&](MemoLibrary& lib)
         {
             last(lib).transcript_text = "戊文稿";
             last(lib).ocr_text = "戊字幕";
         },
         true},
        {"an OCR text beside a recorded transcript",
         [](MemoLibrary&) {},
         [](MemoLibrary& lib) { lib.state.videos[1].ocr_text = "乙字幕"; },
         true},
        {"a transcript of a record without a video",
         [](MemoLibrary& lib)
         {
             state::VideoItem loose;
             loose.id = uuid::new_v4();
             lib.state.videos.push_back(loose);
         },
         [&](MemoLibrary& lib) { last(lib).transcript_text = "无视频的第一份文稿"; },
         false},
        {"a transcript of the second record on one video",
         bare("a.mp4"),
         [&](MemoLibrary& lib) { last(lib).transcript_text = "后来的甲文稿"; },
         false},
        {"a transcript of the second record on a video whose first has none",
         [&](MemoLibrary& lib)
         {
             bare("e.mp4")(lib);
             bare("e.mp4")(lib);
         },
         [&](MemoLibrary& lib) { last(lib).transcript_text = "后来的戊文稿"; },
         false},
        {"a transcript of a record whose id another record holds",
         [](MemoLibrary& lib)
         {
             auto& twin = lib.add(lib.material / "twin.mp4", {}, {}, false);
             twin.id = lib.state.videos[1].id;
         },
         [&](MemoLibrary& lib) { last(lib).transcript_text = "双胞胎文稿"; },
         false},
        {"a transcript while its video is relinked",
         bare("e.mp4"),
         [&](MemoLibrary& lib)
         {
             write_file(lib.material / "f.mp4", "v");
             last(lib).downloaded_video_path = (lib.material / "f.mp4").string();
             last(lib).transcript_text = "改链的文稿";
         },
         false},
        {"a transcript emptied",
         [](MemoLibrary&) {},
         [](MemoLibrary& lib) { lib.state.videos[1].transcript_text = std::string(); },
         false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        MemoLibrary lib;
        ASSERT_NO_FATAL_FAILURE(settle_filled(lib, row.before));
        row.change(lib);
        expect_same_as_without_memo(lib);
        expect_same_as_without_memo(lib);
        if (row.layout_kept)
        {
            EXPECT_FALSE(lib.memo.last_claimed_all());
        }
        expect_same_as_without_memo(lib);
        // And a record added after them (the layout made from the kept one).
        lib.add(lib.material / "又来.mp4", "又来的文稿", {}, false);
        expect_same_as_without_memo(lib);
        expect_same_as_without_memo(lib);
    }
}

// A trash entry keeps its whole record under an unknown key that no migration step reads or writes:
// a change there alone redoes nothing, and the passes still give what passes without the memo give.
TEST(TranscriptStorageMemo, ATrashEntrysStoredRecordAloneRedoesNothing)
{
    // What an entry's record could hold that a migration would act on, were it read.
    auto const worked_record = []
    {
        state::VideoItem record;
        record.id = uuid::new_v4();
        record.transcript_text = "记录里的文稿";
        record.ocr_text = "记录里的字幕";
        record.custom_field_values["__transcriptStorageSchema"] = "dualPlainTextV1";
        record.custom_field_values["__transcriptRichHTML"] = "<p><strong>旧</strong>版</p>";
        return json::to_tree(record);
    };
    struct Row
    {
        char const* name;
        std::function<void(MemoLibrary&)> change;
        bool redone;
    };
    std::vector<Row> const rows{
        {"the stored record replaced by another",
         [&](MemoLibrary& lib) { lib.state.deleted_task_history[1].extra_fields["__deletedVideoItem"] = worked_record(); },
         false},
        {"the stored record removed",
         [](MemoLibrary& lib) { lib.state.deleted_task_history[1].extra_fields.erase("__deletedVideoItem"); },
         false},
        {"the stored record no object",
         [](MemoLibrary& lib) { lib.state.deleted_task_history[1].extra_fields["__deletedVideoItem"] = "不是记录"; },
         false},
        {"a stored record put on an entry without one",
         [&](MemoLibrary& lib) { lib.state.deleted_task_history[0].extra_fields["__deletedVideoItem"] = worked_record(); },
         false},
        {"the stored record replaced and an old OCR key added",
         [&](MemoLibrary& lib)
         {
             auto& entry = lib.state.deleted_task_history[1];
             entry.extra_fields["__deletedVideoItem"] = worked_record();
             entry.extra_fields["__ocrTranscriptTextPath"] = "/别处/旧.txt";
         },
         true},
        {"the stored record replaced and the entry's text changed",
         [&](MemoLibrary& lib)
         {
             auto& entry = lib.state.deleted_task_history[1];
             entry.extra_fields["__deletedVideoItem"] = worked_record();
             entry.transcript_text = "改过的文稿";
         },
         true},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        MemoLibrary lib;
        lib.add(lib.material / "a.mp4", "甲文稿");
        // An entry without a stored record, then the record moved to the trash.
        auto bare = state::new_download_task();
        bare.downloaded_video_path = (lib.material / "z.mp4").string();
        lib.state.deleted_task_history.push_back(std::move(bare));
        lib.add(lib.material / "回收.mp4", "回收的文稿", {}, false);
        // Settled as in UnchangedRecordsArePassedOverAndAChangedOneIsRedone, then the last record moved
        // to the trash and settled again.
        for (int pass = 0; pass < 4; ++pass)
        {
            expect_same_as_without_memo(lib);
        }
        lib.state.deleted_task_history.push_back(
            repository::trash::deleted_task_from_video(lib.state.videos.back(), "1735700000", state::system_clock()));
        lib.state.videos.pop_back();
        for (int pass = 0; pass < 3; ++pass)
        {
            expect_same_as_without_memo(lib);
        }
        ASSERT_EQ(0U, lib.memo.last_migrated());
        row.change(lib);
        expect_same_as_without_memo(lib);
        EXPECT_EQ(row.redone, lib.memo.last_migrated() > 0);
        expect_same_as_without_memo(lib);
        expect_same_as_without_memo(lib);
    }
}

// A library of n records, every third holding an OCR text, passed through until nothing is left to do.
void add_settled_records(MemoLibrary& lib, int n)
{
    for (int i = 0; i < n; ++i)
    {
        lib.add(lib.material / ("第" + std::to_string(i) + "条.mp4"),
                "文稿" + std::to_string(i),
                i % 3 == 0 ? "字幕" + std::to_string(i) : std::string(),
                false);
    }
    for (int pass = 0; pass < 3; ++pass)
    {
        expect_same_as_without_memo(lib);
    }
    EXPECT_EQ(0U, lib.memo.last_migrated());
}

// The records whose place `moved` names go to the trash, their entries in front of the ones there.
std::size_t move_to_trash(MemoLibrary& lib, std::function<bool(std::size_t)> const& moved)
{
    state::VideoList kept;
    state::TaskList entries;
    for (std::size_t i = 0; i < lib.state.videos.size(); ++i)
    {
        auto const& video = lib.state.videos[i];
        if (moved(i))
        {
            entries.push_back(repository::trash::deleted_task_from_video(video, "1735700000", state::system_clock()));
        }
        else
        {
            kept.push_back(video);
        }
    }
    auto const count = entries.size();
    for (auto& entry : lib.state.deleted_task_history)
    {
        entries.push_back(std::move(entry));
    }
    lib.state.videos = std::move(kept);
    lib.state.deleted_task_history = std::move(entries);
    return count;
}

// A move of many records to the trash: records taken out all over the list (more than the few the
// lists' ends are compared around), their entries new in front of the trash. The records left keep
// their kept entries, each its own, and only the new entries are worked through.
TEST(TranscriptStorageMemo, ManyRecordsMovedToTheTrashLeaveTheOthersPassedOver)
{
    MemoLibrary lib;
    add_settled_records(lib, 90);
    auto const moved = move_to_trash(lib, [](std::size_t i) { return i % 4 != 1; });
    expect_same_as_without_memo(lib);
    EXPECT_EQ(moved, lib.memo.last_migrated());
    expect_same_as_without_memo(lib);
}

// Trash entries holding an OCR text have no record left to verify their OCR file: each entry's own
// reading of it must carry it through the saves after the move, and a change to that file behind the
// passes must still be seen (its text written back as without the memo).
TEST(TranscriptStorageMemo, TrashEntriesHoldingOcrTextArePassedOverUntilTheirFileChanges)
{
    struct Row
    {
        char const* name;
        char const* file; // the entry's OCR file the change touches, none for no change
        std::function<void(fs::path const&)> change;
        char const* text; // what the passes leave in it: the entry's own OCR text
    };
    std::vector<Row> const rows{
        {"nothing", nullptr, [](fs::path const&) {}, nullptr},
        {"an entry's OCR file rewritten", "第0条.ocr.txt", [](fs::path const& file) { write_file(file, "别人改写的字幕"); }, "字幕0"},
        {"an entry's OCR file deleted", "第3条.ocr.txt", [](fs::path const& file) { fs::remove(file); }, "字幕3"},
        {"an entry's OCR file emptied", "第6条.ocr.txt", [](fs::path const& file) { write_file(file, ""); }, "字幕6"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        MemoLibrary lib;
        add_settled_records(lib, 8);
        // Records 0, 3 and 6 hold OCR texts; 0, 1, 3 and 6 go to the trash.
        move_to_trash(lib, [](std::size_t i) { return i == 0 || i == 1 || i == 3 || i == 6; });
        expect_same_as_without_memo(lib);
        EXPECT_EQ(4U, lib.memo.last_migrated());
        for (int pass = 0; pass < 2; ++pass)
        {
            SCOPED_TRACE(pass);
            expect_same_as_without_memo(lib);
            EXPECT_EQ(0U, lib.memo.last_migrated()) << "an entry redone with nothing changed";
        }
        if (row.file != nullptr)
        {
            row.change(lib.material / row.file);
        }
        expect_same_as_without_memo(lib);
        if (row.file != nullptr)
        {
            EXPECT_LE(1U, lib.memo.last_migrated()) << "a changed file taken on the entry's old reading";
            EXPECT_EQ(row.text, read_file(lib.material / row.file));
        }
        // What the changed pass kept must hold for the passes after it too.
        expect_same_as_without_memo(lib);
        expect_same_as_without_memo(lib);
    }
}

// The files a task's migration reads are asked ahead for every task; a file an earlier task writes in
// the same pass must still be read by a later task that names it.
TEST(TranscriptStorageMemo, ATaskReadsTheFileAnEarlierTaskWroteInTheSamePass)
{
    MemoLibrary lib;
    lib.add(lib.material / "留下.mp4", "留下的文稿", {}, false);
    auto const legacy_task = [&](fs::path const& video)
    {
        write_file(video, "v");
        auto task = state::new_download_task();
        task.downloaded_video_path = video.string();
        task.custom_field_values["__transcriptStorageSchema"] = "dualPlainTextV1";
        return task;
    };
    auto writer = legacy_task(lib.material / "甲.mp4");
    writer.custom_field_values["__ocrSubtitleText"] = "甲的字幕";
    auto reader = legacy_task(lib.material / "乙.mp4");
    reader.custom_field_values["__ocrSubtitleTextPath"] = (lib.material / "甲.ocr.txt").string();
    lib.state.deleted_task_history.push_back(std::move(writer));
    lib.state.deleted_task_history.push_back(std::move(reader));
    expect_same_as_without_memo(lib);
    ASSERT_EQ(2U, lib.state.deleted_task_history.size());
    auto const& read = lib.state.deleted_task_history[1].custom_field_values;
    auto const text = read.find("__ocrSubtitleText");
    ASSERT_NE(read.end(), text);
    EXPECT_EQ("甲的字幕", text->second);
    EXPECT_EQ("甲的字幕", read_file(lib.material / "乙.ocr.txt"));
    expect_same_as_without_memo(lib);
}

// Changes made behind the passes, to the records or the files they read: the memo must notice each.
// Records that never received a sequence number (0, no date) are not one another's: a record moved to the
// trash must keep its own texts, and the others must not take its entry's, however often the passes run.
TEST(TranscriptStorageMigration, UnnumberedRecordsKeepTheirOwnTextsWhenOneGoesToTheTrash)
{
    MemoLibrary lib;
    lib.add(lib.material / "a.mp4", "甲文稿");
    lib.add(lib.material / "b.mp4", "乙文稿", "乙字幕", false);
    auto bare = state::new_download_task();
    bare.downloaded_video_path = (lib.material / "z.mp4").string();
    lib.state.deleted_task_history.push_back(std::move(bare));
    lib.add(lib.material / "回收.mp4", {}, {}, false);
    for (auto& record : lib.state.videos)
    {
        record.sequence_number = 0;
        record.sequence_date.clear();
    }
    auto const pass = [&] { return repository::transcript::migrate_dual_transcript_storage(lib.state, nullptr, nullptr).value(); };
    for (int i = 0; i < 3; ++i)
    {
        pass();
    }
    lib.state.deleted_task_history.push_back(
        repository::trash::deleted_task_from_video(lib.state.videos.back(), "1735700000", state::system_clock()));
    lib.state.videos.pop_back();
    pass();
    EXPECT_EQ(0U, pass());
    EXPECT_EQ(0U, pass());

    auto const& entry = lib.state.deleted_task_history.back();
    EXPECT_EQ(std::optional<std::string>(""), entry.transcript_text);
    EXPECT_FALSE(entry.custom_field_values.contains("__ocrSubtitleText"));
    auto const& a = lib.state.videos[0];
    EXPECT_EQ(std::optional<std::string>("甲文稿"), a.transcript_text);
    EXPECT_TRUE(!a.ocr_text || a.ocr_text->empty()) << *a.ocr_text;
    EXPECT_EQ(std::optional<std::string>("乙字幕"), lib.state.videos[1].ocr_text);
    EXPECT_EQ(std::optional<std::string>("乙文稿"), lib.state.videos[1].transcript_text);
}

TEST(TranscriptStorageMemo, ChangesBehindThePassesGiveWhatPassesWithoutMemoGive)
{
    struct Row
    {
        char const* name;
        std::function<void(MemoLibrary&)> change;
    };
    std::vector<Row> const rows{
        {"nothing", [](MemoLibrary&) {}},
        {"speech file deleted", [](MemoLibrary& lib) { fs::remove(lib.material / "a.txt"); }},
        {"speech file rewritten", [](MemoLibrary& lib) { write_file(lib.material / "a.txt", "别人写的"); }},
        {"speech file replaced by a folder",
         [](MemoLibrary& lib)
         {
             fs::remove(lib.material / "a.txt");
             fs::create_directories(lib.material / "a.txt");
         }},
        {"ocr file appears beside a video", [](MemoLibrary& lib) { write_file(lib.material / "b.ocr.txt", "外来字幕"); }},
        {"ocr file appears beside a task without its record",
         [](MemoLibrary& lib) { write_file(lib.material / "z.ocr.txt", "孤儿字幕"); }},
        {"ocr file deleted", [](MemoLibrary& lib) { fs::remove(lib.material / "c.ocr.txt"); }},
        {"ocr file of a task's record deleted", [](MemoLibrary& lib) { fs::remove(lib.material / "y" / "同名.ocr.txt"); }},
        {"document sidecar deleted",
         [](MemoLibrary& lib) { fs::remove(lib.documents / (id_text(lib.state.videos[3]) + ".json")); }},
        {"documents folder becomes a link to a copy elsewhere",
         [](MemoLibrary& lib)
         {
             auto const elsewhere = lib.temp / "别处";
             fs::rename(lib.documents, elsewhere);
             fs::create_directory_symlink(elsewhere, lib.documents);
         }},
        {"sub-folder becomes a link to a copy elsewhere",
         [](MemoLibrary& lib)
         {
             auto const elsewhere = lib.temp / "别处";
             fs::copy(lib.material / "x", elsewhere, fs::copy_options::recursive);
             fs::remove_all(lib.material / "x");
             fs::create_directory_symlink(elsewhere, lib.material / "x");
         }},
        {"record becomes an older layout",
         [](MemoLibrary& lib)
         {
             auto& record = lib.state.videos[0];
             record.custom_field_values["__transcriptStorageSchema"] = "dualPlainTextV1";
             record.custom_field_values["__transcriptRichHTML"] = "<p><strong>旧</strong>版</p>";
         }},
        {"task takes an older OCR key",
         [](MemoLibrary& lib)
         { lib.state.download_task_history[0].custom_field_values["__ocrTranscriptPath"] = "旧.txt"; }},
        {"task brings an OCR text its video lacks",
         [](MemoLibrary& lib)
         { lib.state.download_task_history[0].custom_field_values["__ocrSubtitleText"] = "任务字幕"; }},
        {"earlier record names a later record's text file",
         [](MemoLibrary& lib)
         {
             auto const taken = (lib.material / "同名.txt").string();
             lib.state.videos[0].transcript_path = taken;
             lib.state.videos[0].custom_field_values["__transcriptTextPath"] = taken;
         }},
        {"video relinked onto another record's name",
         [](MemoLibrary& lib) { lib.state.videos[1].downloaded_video_path = (lib.material / "a.mp4").string(); }},
        {"records reordered",
         [](MemoLibrary& lib) { std::swap(lib.state.videos[4], lib.state.videos[5]); }},
        {"record deleted", [](MemoLibrary& lib) { lib.state.videos.erase(lib.state.videos.begin()); }},
        {"record added with files of its own", [](MemoLibrary& lib) { lib.add(lib.material / "新.mp4", "新文稿"); }},
        {"record added onto another record's video",
         [](MemoLibrary& lib) { lib.add(lib.material / "c.mp4", "后来的丙文稿", {}, false); }},
        {"record added in front onto another record's video",
         [](MemoLibrary& lib)
         {
             // The OCR file beside "a.mp4" is not yet a's (it has no OCR text): the first record takes it.
             lib.add(lib.material / "a.mp4", "抢先的甲文稿", "抢先的甲字幕", false);
             std::rotate(lib.state.videos.rbegin(), lib.state.videos.rbegin() + 1, lib.state.videos.rend());
         }},
        {"record added naming another record's text file",
         [](MemoLibrary& lib)
         {
             auto& added = lib.add(lib.material / "新.mp4", "新文稿", {}, false);
             added.transcript_path = (lib.material / "a.txt").string();
             std::rotate(lib.state.videos.rbegin(), lib.state.videos.rbegin() + 1, lib.state.videos.rend());
         }},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        MemoLibrary lib;
        fill(lib);
        ASSERT_TRUE(save_passes(lib.state, lib.root, &lib.memo));
        ASSERT_TRUE(save_passes(lib.state, lib.root, &lib.memo));
        row.change(lib);
        expect_same_as_without_memo(lib);
        // What the changed pass kept must hold for the pass after it too.
        expect_same_as_without_memo(lib);
    }
}

// After a start (a memo that knows no record yet) the sidecar pass persists the records ahead side by
// side, here in runs of one record: what it takes from them must be what one pass through the records
// in order gives, also where a record's claim or file depends on a record of another run.
TEST(TranscriptStorageMemo, RecordsPersistedSideBySideGiveWhatOnePassInOrderGives)
{
    struct Row
    {
        char const* name;
        std::function<void(MemoLibrary&)> change;
    };
    std::vector<Row> const rows{
        {"every record current", [](MemoLibrary&) {}},
        {"the last record names the first one's file, with the same text",
         [](MemoLibrary& lib)
         {
             auto const& first = lib.state.videos[0];
             auto& last = lib.state.videos.back();
             last.transcript_text = first.transcript_text;
             last.transcript_path = first.transcript_path;
             for (auto const* key : {"__transcriptTextPath", "__workingSpeechSHA256"})
             {
                 last.custom_field_values[key] = first.custom_field_values.at(key);
             }
         }},
        {"a record's file gone between current ones", [](MemoLibrary& lib) { fs::remove(lib.material / "c.txt"); }},
        {"a record of a layout the pass does not know",
         [](MemoLibrary& lib) { lib.state.videos[2].custom_field_values["__transcriptStorageSchema"] = "futureV9"; }},
        {"a record's text changed", [](MemoLibrary& lib) { lib.state.videos[3].transcript_text = "丁改写"; }},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        MemoLibrary lib(1);
        fill(lib);
        for (int pass = 0; pass < 3; ++pass)
        {
            ASSERT_TRUE(save_passes(lib.state, lib.root, nullptr));
        }
        row.change(lib);
        expect_same_as_without_memo(lib);
        expect_same_as_without_memo(lib);
    }
}

} // namespace
