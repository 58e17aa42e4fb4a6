// Thumbnails of a luma plane.
#include "capture/ThumbnailEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the test in a directory of its own: the thumbnail goes to the current directory.
class Thumbnail : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(::getcwd(m_previous, sizeof(m_previous)), nullptr);
        char pattern[] = "/tmp/thumbnail.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        ASSERT_EQ(::chdir(m_dir.c_str()), 0);
    }
    void TearDown() override
    {
        if (::chdir(m_previous) != 0) {
        }
        const std::string command = "rm -rf '" + m_dir + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }

    // A ramp on the pixels of the sampling grid (every step-th pixel from x0, y0) and 0
    // everywhere else, so that a thumbnail sampled anywhere off the grid shows it.
    static Bytes plane(int width, int height, int step = 1, int x0 = 0, int y0 = 0)
    {
        Bytes luma(size_t(width) * size_t(height), 0);
        for (int y = y0; y < height; y += step) {
            for (int x = x0; x < width; x += step)
                luma[size_t(y) * size_t(width) + size_t(x)] = static_cast<uint8_t>(60 + 150 * x / width);
        }
        return luma;
    }
    Bytes written()
    {
        std::ifstream in("thumbnail.jpg", std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    ThumbnailEncoder encoder;

private:
    char m_previous[PATH_MAX] = {};
    std::string m_dir;
};

TEST_F(Thumbnail, SamplesEveryStepThPixelAroundTheCentre)
{
    struct Case {
        int width, height;
        int step, x0, y0;
        int thumbWidth, thumbHeight;
    };
    const Case cases[] = {
        {1920, 1080, 6, 0, 0, 320, 180},
        {640, 480, 2, 0, 0, 320, 240},
        {4096, 2160, 12, 2, 0, 341, 180}, // 4 columns left over, 2 on each side
        {1000, 101, 3, 0, 1, 333, 33},    // a column and two rows left over
    };
    ASSERT_EQ(encoder.init(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const Bytes luma = plane(c.width, c.height, c.step, c.x0, c.y0);
        ::unlink("thumbnail.jpg");
        encoder.makeThumbnail(luma.data(), c.width, c.height);
        const Bytes jpeg = written();
        ASSERT_FALSE(jpeg.empty());

        tjhandle decompressor = tjInitDecompress();
        int width = 0, height = 0, subsampling = -1, colourspace = -1;
        ASSERT_EQ(tjDecompressHeader3(decompressor, jpeg.data(), jpeg.size(), &width, &height,
                                      &subsampling, &colourspace), 0);
        EXPECT_EQ(width, c.thumbWidth);
        EXPECT_EQ(height, c.thumbHeight);
        EXPECT_EQ(subsampling, TJSAMP_444);
        Bytes bgr(size_t(width) * size_t(height) * 3);
        ASSERT_EQ(tjDecompress2(decompressor, jpeg.data(), jpeg.size(), bgr.data(), width, 0, height,
                                TJPF_BGR, 0), 0);
        tjDestroy(decompressor);

        // Each thumbnail pixel carries its sampled luma byte first, 128 twice after it.
        int worst = 0;
        for (int r = 0; r < height; ++r) {
            for (int j = 0; j < width; ++j) {
                const uint8_t* pixel = &bgr[(size_t(r) * size_t(width) + size_t(j)) * 3];
                const int sampled = 60 + 150 * (c.x0 + j * c.step) / c.width;
                worst = std::max({worst, std::abs(pixel[0] - sampled), std::abs(pixel[1] - 128),
                                  std::abs(pixel[2] - 128)});
            }
        }
        EXPECT_LE(worst, 6);
    }
}

TEST_F(Thumbnail, NothingIsWrittenWhenThereIsNothingToMake)
{
    const Bytes luma = plane(1920, 1080);
    encoder.makeThumbnail(luma.data(), 1920, 1080);
    EXPECT_TRUE(written().empty()) << "before init";

    ASSERT_EQ(encoder.init(), 0);
    const Bytes narrow = plane(319, 240);
    encoder.makeThumbnail(narrow.data(), 319, 240);
    EXPECT_TRUE(written().empty()) << "narrower than the thumbnail";
    // Step 1 keeps all 639 x 2160 pixels: more than the working buffer holds.
    const Bytes tall = plane(639, 2160);
    encoder.makeThumbnail(tall.data(), 639, 2160);
    EXPECT_TRUE(written().empty()) << "too large for the buffers";
    encoder.makeThumbnail(nullptr, 1920, 1080);
    EXPECT_TRUE(written().empty());

    encoder.release();
    encoder.makeThumbnail(luma.data(), 1920, 1080);
    EXPECT_TRUE(written().empty()) << "after release";
    ASSERT_EQ(encoder.init(), 0);
    encoder.makeThumbnail(luma.data(), 1920, 1080);
    EXPECT_FALSE(written().empty());
}

} // namespace
