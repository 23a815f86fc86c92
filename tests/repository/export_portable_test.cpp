#include "repository/export_portable.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.hpp"
#include "json/value.hpp"
#include "media/image_codec.hpp"
#include "support/fixed_clock.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using repository::export_::database_image_asset;
using repository::export_::library_database_text_for_ids_with_options;
using state::DatabaseImageExportMode;

state::VideoItem video(std::uint32_t number, std::string link)
{
    state::VideoItem item;
    item.id = uuid::new_v4();
    item.sequence_number = number;
    item.sequence_date = "2026-01-01";
    item.file_name = "v" + std::to_string(number) + ".mp4";
    item.platform = "抖音";
    item.link = std::move(link);
    item.transcript_text = "语音" + std::to_string(number);
    item.ocr_text = "字幕" + std::to_string(number);
    item.custom_field_values["__ocrSubtitleText"] = "字幕";
    item.custom_field_values["__creativeTranscript1"] = "文稿一";
    item.custom_field_values["__selectedCreativeTranscriptIndex"] = "1";
    item.custom_field_values["__workingDocumentSidecarPath"] = "/elsewhere/doc.json";
    return item;
}

state::DownloadTaskSnapshot task_for(state::VideoItem const& video)
{
    state::DownloadTaskSnapshot task;
    task.id = uuid::new_v4();
    task.link = *video.link;
    task.transcript_text = video.transcript_text;
    return task;
}

class PortableExportTest : public ::testing::Test
{
  protected:
    PortableExportTest()
    {
        fs::create_directories(root);
        state.active_library = state::ActiveLibrary{"甲库", root.string(), (root / "甲库.mvlb").string(), "", false};
        for (std::uint32_t n = 1; n <= 3; ++n)
        {
            state.videos.push_back(video(n, "https://v.example/" + std::to_string(n)));
            state.download_task_history.push_back(task_for(state.videos.back()));
        }
        state::TaskCenterArchiveRecord archived;
        state.task_center_archived_records.push_back(archived);
    }

    json::Value exported(std::vector<uuid::Uuid> const& ids, state::MovunaSelectionExportOptions const& options = {})
    {
        auto text = library_database_text_for_ids_with_options(state, ids, options, clock);
        EXPECT_TRUE(text) << (text ? "" : text.error().message);
        return text ? json::Value::parse(text.value()) : json::Value::object();
    }

    test_support::TempDir temp;
    fs::path root = temp / "lib";
    state::AppState state;
    test_support::FixedClock clock{1'700'000'000};
};

TEST_F(PortableExportTest, PartialSelectionKeepsLibraryOrderItsTasksAndTheWholeArchive)
{
    auto const file = exported({state.videos[2].id, state.videos[0].id, state.videos[2].id, uuid::new_v4()});
    auto const& videos = file.at("state").at("videos");
    ASSERT_EQ(2u, videos.size());
    EXPECT_EQ(uuid::to_string(state.videos[0].id), videos[0].at("id"));
    EXPECT_EQ(uuid::to_string(state.videos[2].id), videos[1].at("id"));
    auto const& tasks = file.at("state").at("downloadTaskHistory");
    ASSERT_EQ(2u, tasks.size());
    EXPECT_EQ(uuid::to_string(state.download_task_history[0].id), tasks[0].at("id"));
    EXPECT_EQ(uuid::to_string(state.download_task_history[2].id), tasks[1].at("id"));
    EXPECT_EQ(1u, file.at("state").at("taskCenterArchivedRecords").size());
    EXPECT_EQ("portableExport", file.at("packagePurpose"));
    EXPECT_EQ(false, file.at("embeddedContent").at("videoFiles"));
    EXPECT_EQ("1700000000", file.at("exportedAt"));
    // The file carries the bodies, never a sidecar reference of this machine.
    EXPECT_FALSE(videos[0].at("customFieldValues").contains("__workingDocumentSidecarPath"));
    EXPECT_EQ("语音1", videos[0].at("transcriptText"));
}

TEST_F(PortableExportTest, RefusalsAndTheEmptyLibrary)
{
    auto none = library_database_text_for_ids_with_options(state, {uuid::new_v4()}, {}, clock);
    ASSERT_FALSE(none);
    EXPECT_EQ("当前没有匹配到可导出的记录", none.error().message);

    state::AppState candidate = state;
    candidate.library_format_version = 2;
    candidate.library_package_extra_fields["__v21CandidateReadOnly"] = true;
    auto refused = library_database_text_for_ids_with_options(candidate, {state.videos[0].id}, {}, clock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(".mvlb v2.1 candidate 当前仅支持独立只读查看；为避免未知字段丢失，已拒绝导出为现行格式。",
              refused.error().message);

    state::AppState closed = state;
    closed.active_library.reset();
    auto no_library = library_database_text_for_ids_with_options(closed, {state.videos[0].id}, {}, clock);
    ASSERT_FALSE(no_library);
    EXPECT_EQ("当前没有打开的视频库", no_library.error().message);

    // A copy of a library without records still carries its whole task history and archive.
    state.videos.clear();
    auto copy = repository::export_::portable_library_database_copy_text(state, clock);
    ASSERT_TRUE(copy) << copy.error().message;
    auto const file = json::Value::parse(copy.value());
    EXPECT_EQ(0u, file.at("state").at("videos").size());
    EXPECT_EQ(3u, file.at("state").at("downloadTaskHistory").size());
}

TEST_F(PortableExportTest, OptionsLeaveOutWhatTheyName)
{
    state::MovunaSelectionExportOptions options;
    options.include_speech_transcripts = false;
    options.include_ocr_transcripts = false;
    options.include_creative_transcripts = false;
    options.include_task_center_history = false;
    auto const file = exported({state.videos[0].id}, options);
    auto const& record = file.at("state").at("videos").at(0);
    EXPECT_FALSE(record.contains("transcriptText") && !record.at("transcriptText").is_null());
    EXPECT_FALSE(record.contains("ocrText") && !record.at("ocrText").is_null());
    auto const& custom = record.at("customFieldValues");
    EXPECT_FALSE(custom.contains("__ocrSubtitleText"));
    EXPECT_FALSE(custom.contains("__creativeTranscript1"));
    EXPECT_FALSE(custom.contains("__selectedCreativeTranscriptIndex"));
    EXPECT_EQ(0u, file.at("state").at("downloadTaskHistory").size());
    EXPECT_EQ(0u, file.at("state").at("taskCenterArchivedRecords").size());
    EXPECT_EQ(json::Value({{"coverImages", "original"},
                           {"creativeTranscripts", false},
                           {"firstFrameImages", "original"},
                           {"ocrTranscripts", false},
                           {"speechTranscripts", false},
                           {"taskCenterHistory", false},
                           {"videoFiles", false}}),
              file.at("embeddedContent"));
}

TEST_F(PortableExportTest, CoversComeFromTheTaskAndNeverFromAFileThatIsNoPicture)
{
    fs::create_directories(root / "封面图");
    ASSERT_TRUE(test_support::make_test_picture(root / "封面图" / "c1.png", 64, 32));
    ASSERT_TRUE(test_support::make_test_picture(temp / "outside.jpg", 2000, 1000));
    test_support::write_file(temp / "id_ed25519.jpg", "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret\n");
    test_support::write_file(temp / "notes.txt", "\x89PNG\r\n\x1A\n not an extension of a picture");

    auto& tasks = state.download_task_history;
    tasks[0].post_cover_url = "https://cdn.example/c.jpg"; // web link: the relative key decides
    tasks[0].custom_field_values["__repositoryRelativeCoverPath"] = "封面图/c1.png";
    tasks[1].post_cover_url = (temp / "outside.jpg").string(); // outside the library: still embedded
    tasks[2].post_cover_url = (temp / "id_ed25519.jpg").string(); // a private key named like a picture
    state::DownloadTaskSnapshot text_task = tasks[2];
    text_task.id = uuid::new_v4();
    text_task.post_cover_url = "file://" + (temp / "notes.txt").string();
    tasks.push_back(text_task);
    state::DownloadTaskSnapshot twin = tasks[1]; // same id: only the first one's cover
    twin.post_cover_url = (root / "封面图" / "c1.png").string();
    tasks.push_back(twin);

    state::MovunaSelectionExportOptions options;
    options.cover_mode = DatabaseImageExportMode::Compressed;
    auto const file = exported({state.videos[0].id, state.videos[1].id, state.videos[2].id}, options);
    auto const& covers = file.at("coverAssetsByTaskID");
    ASSERT_EQ(2u, covers.size()) << covers.dump();
    auto const first = covers.at(uuid::to_string(tasks[0].id));
    EXPECT_EQ("jpg", first.at("fileExtension"));
    EXPECT_EQ("image/jpeg", first.at("mimeType"));
    auto const second = covers.at(uuid::to_string(tasks[1].id));
    auto bytes = base64::decode(second.at("base64Data").get<std::string>());
    ASSERT_TRUE(bytes);
    test_support::write_file(temp / "back.jpg", bytes.value());
    auto header = image_codec::read_header(temp / "back.jpg");
    ASSERT_TRUE(header) << header.error().message;
    EXPECT_EQ(512u, header.value().width);
    EXPECT_EQ(256u, header.value().height);
    EXPECT_FALSE(file.dump().find("OPENSSH") != std::string::npos);
}

TEST_F(PortableExportTest, FirstFramesRelativeAndAbsolute)
{
    fs::create_directories(root / "视频首帧");
    ASSERT_TRUE(test_support::make_test_picture(root / "视频首帧" / "f.png", 100, 50));
    ASSERT_TRUE(test_support::make_test_picture(temp / "far.jpg", 20, 20));
    state.videos[0].video_first_frame_path = "视频首帧/f.png";
    state.videos[1].video_first_frame_path = (temp / "far.jpg").string();
    state.videos[2].video_first_frame_path = (temp / "missing.jpg").string();
    auto const file = exported({state.videos[0].id, state.videos[1].id, state.videos[2].id});
    auto const& frames = file.at("firstFrameAssetsByVideoID");
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ("png", frames.at(uuid::to_string(state.videos[0].id)).at("fileExtension"));
    EXPECT_EQ("image/png", frames.at(uuid::to_string(state.videos[0].id)).at("mimeType"));
    EXPECT_EQ(base64::encode(test_support::read_file(temp / "far.jpg")),
              frames.at(uuid::to_string(state.videos[1].id)).at("base64Data"));

    state::MovunaSelectionExportOptions none;
    none.first_frame_mode = DatabaseImageExportMode::None;
    EXPECT_EQ(0u, exported({state.videos[0].id}, none).at("firstFrameAssetsByVideoID").size());
}

TEST(DatabaseImageAssetTest, ModesExtensionsAndRefusedFiles)
{
    test_support::TempDir temp;
    ASSERT_TRUE(test_support::make_test_picture(temp / "a.JPG", 40, 20));
    ASSERT_TRUE(test_support::make_test_picture(temp / "b.jpeg", 40, 20));
    ASSERT_TRUE(test_support::make_test_picture(temp / "small.png", 100, 50));
    ASSERT_TRUE(test_support::make_test_picture(temp / "real.png", 40, 20));
    fs::copy_file(temp / "real.png", temp / "png-named.jpg");
    fs::copy_file(temp / "real.png", temp / "noext");
    test_support::write_file(temp / "empty.png", "");
    test_support::write_file(temp / "notes", "plain text, not a picture");
    // A HEIF box header is enough for the content check; compressed mode still gives nothing.
    test_support::write_file(temp / "pic.heic", std::string("\0\0\0\x18" "ftypheic", 12) + std::string(20, '\0'));

    struct Row
    {
        std::string name;
        DatabaseImageExportMode mode;
        bool expected;
        std::string extension;
        std::string mime;
    };
    std::vector<Row> const rows = {
        {"a.JPG", DatabaseImageExportMode::Original, true, "jpg", "image/jpeg"},
        {"b.jpeg", DatabaseImageExportMode::Original, true, "jpeg", "image/jpeg"},
        {"real.png", DatabaseImageExportMode::None, false, "", ""},
        {"png-named.jpg", DatabaseImageExportMode::Original, true, "jpg", "image/jpeg"},
        {"png-named.jpg", DatabaseImageExportMode::Compressed, false, "", ""},
        // A real picture without an extension goes in as "jpg"; without a picture's signature, not.
        {"noext", DatabaseImageExportMode::Original, true, "jpg", "image/jpeg"},
        {"noext", DatabaseImageExportMode::Compressed, false, "", ""},
        {"notes", DatabaseImageExportMode::Original, false, "", ""},
        {"empty.png", DatabaseImageExportMode::Original, false, "", ""},
        {"pic.heic", DatabaseImageExportMode::Original, true, "heic", "image/heic"},
        {"pic.heic", DatabaseImageExportMode::Compressed, false, "", ""},
        {"missing.png", DatabaseImageExportMode::Original, false, "", ""},
        {"small.png", DatabaseImageExportMode::Compressed, true, "jpg", "image/jpeg"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name + " " + std::string(state::image_export_mode_name(row.mode)));
        auto asset = database_image_asset(temp / row.name, row.mode);
        ASSERT_EQ(row.expected, asset.has_value());
        if (asset)
        {
            EXPECT_EQ(row.extension, asset->file_extension);
            EXPECT_EQ(row.mime, asset->mime_type);
        }
    }
    // 100 x 50 is enlarged to fit 512 x 512.
    auto small = database_image_asset(temp / "small.png", DatabaseImageExportMode::Compressed);
    ASSERT_TRUE(small);
    test_support::write_file(temp / "out.jpg", base64::decode(small->base64_data).value());
    auto header = image_codec::read_header(temp / "out.jpg");
    ASSERT_TRUE(header);
    EXPECT_EQ(512u, header.value().width);
    EXPECT_EQ(256u, header.value().height);
}

} // namespace
