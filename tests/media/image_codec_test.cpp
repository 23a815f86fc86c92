#include "media/image_codec.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>

#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;

class ImageCodecTest : public ::testing::Test
{
  protected:
    test_support::TempDir dir;
};

TEST_F(ImageCodecTest, FitsPicturesOfEachFormatIntoTheBoxAsRgb)
{
    struct Row
    {
        std::string name;
        int width;
        int height;
        image_codec::Encoding encoding;
        std::uint32_t box_w;
        std::uint32_t box_h;
        std::uint32_t want_w;
        std::uint32_t want_h;
    };
    std::vector<Row> const rows = {
        {"cover.jpg", 1280, 720, image_codec::Encoding::Jpeg, 240, 240, 240, 135},
        {"frame.PNG", 640, 480, image_codec::Encoding::Jpeg, 320, 320, 320, 240},
        {"still.webp", 300, 600, image_codec::Encoding::Png, 100, 100, 50, 100},
        // A smaller picture is enlarged to the box.
        {"small.png", 64, 32, image_codec::Encoding::Jpeg, 256, 256, 256, 128},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const path = dir / row.name;
        ASSERT_TRUE(test_support::make_test_picture(path, row.width, row.height));
        auto const header = image_codec::read_header(path);
        ASSERT_TRUE(header.has_value()) << header.error().message;
        EXPECT_EQ(static_cast<std::uint32_t>(row.width), header->width);
        auto const encoded = image_codec::thumbnail(path, {row.box_w, row.box_h, row.encoding, 86});
        ASSERT_TRUE(encoded.has_value()) << encoded.error().message;
        EXPECT_EQ(row.want_w, encoded->width);
        EXPECT_EQ(row.want_h, encoded->height);
        auto const& bytes = encoded->bytes;
        ASSERT_GT(bytes.size(), 8u);
        if (row.encoding == image_codec::Encoding::Jpeg)
        {
            EXPECT_EQ(std::string("\xFF\xD8\xFF", 3), bytes.substr(0, 3));
            // Baseline (SOF0), never progressive (SOF2).
            EXPECT_NE(std::string::npos, bytes.find(std::string("\xFF\xC0", 2)));
            EXPECT_EQ(std::string::npos, bytes.find(std::string("\xFF\xC2", 2)));
        }
        else
        {
            EXPECT_EQ(std::string("\x89PNG", 4), bytes.substr(0, 4));
        }
    }
}

TEST_F(ImageCodecTest, RefusesWhatIsNotASmallRegularPictureOfItsNamedFormat)
{
    ASSERT_TRUE(test_support::make_test_picture(dir / "real.png", 64, 64));
    auto const png = test_support::read_file(dir / "real.png");
    ASSERT_TRUE(test_support::make_test_picture(dir / "whole.jpg", 640, 480));
    auto const jpeg = test_support::read_file(dir / "whole.jpg");
    test_support::write_file(dir / "truncated.jpg", jpeg.substr(0, jpeg.size() / 2));
    test_support::write_file(dir / "renamed.jpg", png);
    test_support::write_file(dir / "text.bmp", png);
    test_support::write_file(dir / "huge.png", test_support::png_header_only(30'000, 30'000));
    test_support::write_file(dir / "big.png", png + std::string(2048, '\0'));
    ASSERT_EQ(0, ::mkfifo((dir / "fifo.jpg").c_str(), 0600));
    fs::create_directory(dir / "folder.png");

    struct Row
    {
        std::string name;
        ErrorKind kind;
        std::string message_prefix;
        image_codec::Limits limits;
    };
    std::vector<Row> const rows = {
        {"missing.jpg", ErrorKind::NotFound, std::string(image_codec::NotRegularText), {}},
        {"fifo.jpg", ErrorKind::NotFound, std::string(image_codec::NotRegularText), {}},
        {"folder.png", ErrorKind::NotFound, std::string(image_codec::NotRegularText), {}},
        {"huge.png", ErrorKind::Invalid, std::string(image_codec::TooLargeText), {}},
        {"big.png", ErrorKind::Invalid, std::string(image_codec::TooLargeText), {png.size() + 1024, 100'000'000}},
        {"real.png", ErrorKind::Invalid, std::string(image_codec::TooLargeText), {1 << 20, 64 * 64 - 1}},
        {"text.bmp", ErrorKind::Invalid, std::string(image_codec::UnsupportedText), {}},
        {"renamed.jpg", ErrorKind::Invalid, std::string(image_codec::DecodeFailedPrefix), {}},
        {"truncated.jpg", ErrorKind::Invalid, std::string(image_codec::DecodeFailedPrefix), {}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const encoded = image_codec::thumbnail(dir / row.name, {240, 135, image_codec::Encoding::Jpeg, 86}, row.limits);
        ASSERT_FALSE(encoded.has_value());
        EXPECT_EQ(row.kind, encoded.error().kind);
        EXPECT_TRUE(encoded.error().message.starts_with(row.message_prefix)) << encoded.error().message;
    }
}

} // namespace
