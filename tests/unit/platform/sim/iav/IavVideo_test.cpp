// The simulated driver's H.264 and H.265 streams as a real decoder takes them: ffmpeg
// must decode what the ring carries, at the stream's size, showing the test scene, also
// after the stream has gone over to replaying its scene cycle and from any IDR on.
#include "platform/sim/iav/IavFixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

using namespace platform;

namespace {

struct Unit {
    uint32_t type = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t number = 0;
    uint32_t sensorFrame = 0;
    bool idrFlag = false;
    std::vector<uint8_t> bytes;
};

// The output and exit status of a shell command.
std::string runCommand(const std::string& command, int* status)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return output;
    }
    char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    const int raw = ::pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

bool haveFfmpeg()
{
    int status = 0;
    runCommand("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null", &status);
    return status == 0;
}

// NAL unit types of an Annex B access unit, in order; false when it does not start with a
// start code.
bool nalTypes(const std::vector<uint8_t>& unit, char codec, std::vector<int>* types)
{
    if (unit.size() < 4 || unit[0] != 0 || unit[1] != 0 || (unit[2] != 1 && (unit[2] != 0 || unit[3] != 1)))
        return false;
    for (size_t i = 0; i + 3 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            const uint8_t header = unit[i + 3];
            types->push_back(codec == 'h' ? header & 0x1F : (header >> 1) & 0x3F);
            i += 2;
        }
    }
    return true;
}

bool hasAll(const std::vector<int>& types, std::initializer_list<int> wanted)
{
    for (int w : wanted) {
        if (std::find(types.begin(), types.end(), w) == types.end())
            return false;
    }
    return true;
}

class IavVideo : public IavFixture {
protected:
    void SetUp() override
    {
        IavFixture::SetUp();
        if (HasFatalFailure())
            return;
        if (!haveFfmpeg())
            GTEST_SKIP() << "ffmpeg and ffprobe are needed to decode the streams";
        char pattern[] = "/tmp/iavvideo.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_ring = mapBuffer(kIavBufferBitstream, 2);
        ASSERT_NE(m_ring, nullptr);
        // A fast sensor: the test waits on the encoders, not on the frame period.
        sim::IavControl::runEncoderCommand("test_encode -f 120");
    }
    void TearDown() override
    {
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir);
        IavFixture::TearDown();
    }

    // The next `counts[stream]` access units of each stream's current session, read in
    // the order the ring has them so that no stream's descriptors fall out of the log.
    std::map<uint32_t, std::vector<Unit>> collect(const std::map<uint32_t, size_t>& counts)
    {
        std::map<uint32_t, std::vector<Unit>> units;
        std::map<uint32_t, uint32_t> sessions;
        for (const auto& c : counts)
            sessions[c.first] = sim::IavControl::encoderState().stream[c.first].sessionId;
        size_t missing = 0;
        for (const auto& c : counts)
            missing += c.second;
        // The first pictures of large streams are slow to make on a busy machine.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (missing > 0 && std::chrono::steady_clock::now() < deadline) {
            IavDescQuery query;
            if (!nextDescriptor(&query, kIavDescFrame, kIavAnyStream)) {
                if (errno != EAGAIN)
                    break;
                continue;
            }
            const uint32_t stream = frameField(query, frame_desc::kStreamId);
            const uint32_t size = frameField(query, frame_desc::kSize);
            auto wanted = counts.find(stream);
            if (wanted == counts.end() || size == 0 || frameField(query, frame_desc::kSessionId) != sessions[stream] ||
                units[stream].size() == wanted->second)
                continue;
            Unit unit;
            unit.type = frameField(query, frame_desc::kStreamType);
            unit.width = query.u16At(kIavDescOffset + frame_desc::kWidth);
            unit.height = query.u16At(kIavDescOffset + frame_desc::kHeight);
            unit.number = frameField(query, frame_desc::kFrameNumber);
            unit.sensorFrame = frameField(query, frame_desc::kSensorFrame);
            unit.idrFlag = (query.bytes[kIavDescOffset + frame_desc::kPictureFlags] & kIavPictureTypeMask) ==
                           kIavPictureIdr;
            const uint8_t* data = m_ring + frameField(query, frame_desc::kDataOffset);
            unit.bytes.assign(data, data + size);
            units[stream].push_back(std::move(unit));
            --missing;
        }
        return units;
    }

    // Units [from, to) (to the end by default) in a file of their own.
    std::string write(const std::vector<Unit>& units, size_t from, const std::string& name, size_t to = SIZE_MAX)
    {
        const std::string path = m_dir + "/" + name;
        std::ofstream out(path, std::ios::binary);
        for (size_t i = from; i < std::min(to, units.size()); ++i)
            out.write(reinterpret_cast<const char*>(units[i].bytes.data()),
                      static_cast<std::streamsize>(units[i].bytes.size()));
        return path;
    }

    // Decodes the files, each on its own, for the decoder's complaints (empty when none).
    // For one file, `pictures` asks for the luma planes of those pictures (by index, in
    // order), one after the other, into `luma`.
    std::string decode(const std::vector<std::string>& paths, char codec, const std::vector<size_t>& pictures = {},
                       std::string* luma = nullptr)
    {
        std::string command = "ffmpeg -nostdin -v error";
        for (const std::string& path : paths)
            command += std::string(" -f ") + (codec == 'h' ? "h264" : "hevc") + " -i " + path;
        std::string select;
        for (size_t picture : pictures)
            select += (select.empty() ? "" : "+") + std::string("eq(n,") + std::to_string(picture) + ")";
        for (size_t i = 0; i < paths.size(); ++i) {
            command += " -map " + std::to_string(i) + ":v";
            if (luma != nullptr)
                command += " -vf \"extractplanes=y,select='" + select + "'\" -fps_mode passthrough -f rawvideo pipe:1";
            else
                command += " -f null -";
        }
        const std::string errors = m_dir + "/errors";
        int status = 0;
        std::string raw = runCommand(command + " 2>" + errors, &status);
        if (luma != nullptr)
            *luma = std::move(raw);
        std::ifstream in(errors);
        std::string complaints((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (status != 0)
            complaints += "ffmpeg exited with " + std::to_string(status);
        return complaints;
    }

    uint8_t* m_ring = nullptr;
    std::string m_dir;
};

// Mean distance of picture `index` of decoded luma planes from the scene of `frame` at `level`.
double sceneDistance(const std::string& luma, size_t index, uint32_t width, uint32_t height, uint32_t frame,
                     uint32_t level = sim::kSceneUnityLevel)
{
    const auto* picture = reinterpret_cast<const uint8_t*>(luma.data()) + index * width * height;
    double sum = 0;
    int samples = 0;
    for (uint32_t y = 3; y < height; y += 13) {
        for (uint32_t x = 5; x < width; x += 17) {
            sum += std::abs(picture[static_cast<size_t>(y) * width + x] - sim::sceneLuma(x, y, frame, level));
            ++samples;
        }
    }
    return sum / samples;
}

// Of the sensor frames around `frame`, the one whose scene picture `index` is closest to.
uint32_t nearestSceneFrame(const std::string& luma, size_t index, uint32_t width, uint32_t height, uint32_t frame,
                           uint32_t level = sim::kSceneUnityLevel)
{
    uint32_t nearest = frame;
    double best = 1e9;
    for (uint32_t candidate = frame - 4; candidate != frame + 5; ++candidate) {
        const double distance = sceneDistance(luma, index, width, height, candidate, level);
        if (distance < best) {
            best = distance;
            nearest = candidate;
        }
    }
    return nearest;
}

TEST_F(IavVideo, StreamsDecodeAtTheirSizesAcrossTheSceneCycleAndFromEveryIdr)
{
    struct Case {
        uint32_t stream;
        char codec;
        uint32_t width;
        uint32_t height;
        const char* factor;
        size_t cycle;       // frames after which the stream replays
        const char* name;   // ffprobe's
    };
    const Case cases[] = {
        // Factors come as the registers hold them, not in lowest terms.
        {0, 'h', 1920, 1080, "30/30", 64, "h264"},
        {1, 'H', 1920, 1080, "1/1", 64, "hevc"},
        {2, 'h', 720, 480, "2/3", 128, "h264"},   // two thirds of 192 sensor frames
        {3, 'H', 720, 480, "15/30", 32, "hevc"},
    };
    std::map<uint32_t, size_t> counts;
    for (const Case& c : cases) {
        sim::IavControl::runEncoderCommand(std::string("test_encode -") + static_cast<char>('A' + c.stream) +
                                           " --frame-factor " + c.factor + " -" + c.codec + " " +
                                           std::to_string(c.width) + "x" + std::to_string(c.height) +
                                           " --bitrate 24000000");   // 6 Mbit/s at 30 fps
        counts[c.stream] = c.cycle + 8;
    }
    sim::IavControl::runEncoderCommand("test_encode -A -B -C -D -e");
    std::map<uint32_t, std::vector<Unit>> units = collect(counts);

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.codec) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::vector<Unit>& got = units[c.stream];
        ASSERT_EQ(got.size(), counts[c.stream]);

        // Annex B; the descriptor's IDR flag is the bitstream's, every GOP and at every
        // replay; an IDR brings the parameter sets a joining client needs.
        for (size_t i = 0; i < got.size(); ++i) {
            std::vector<int> types;
            ASSERT_TRUE(nalTypes(got[i].bytes, c.codec, &types)) << "unit " << i;
            const bool idr = c.codec == 'h' ? hasAll(types, {5}) : hasAll(types, {19}) || hasAll(types, {20});
            EXPECT_EQ(got[i].idrFlag, idr) << "unit " << i;
            EXPECT_EQ(idr, i % 32 == 0) << "unit " << i << ": an IDR every 32 frames, through every replay";
            if (idr) {
                EXPECT_TRUE(c.codec == 'h' ? hasAll(types, {7, 8}) : hasAll(types, {32, 33, 34})) << "unit " << i;
            }
            EXPECT_EQ(got[i].number, i);
            EXPECT_EQ(got[i].type, c.codec == 'h' ? kIavStreamH264 : kIavStreamH265);
            EXPECT_EQ(got[i].width, c.width);
            EXPECT_EQ(got[i].height, c.height);
        }

        const std::string path = write(got, 0, std::to_string(c.stream));
        int status = 0;
        EXPECT_EQ(runCommand("ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,nb_read_frames "
                             "-of csv=p=0 " + path, &status),
                  std::string(c.name) + "," + std::to_string(c.width) + "," + std::to_string(c.height) + "," +
                      std::to_string(got.size()) + "\n");

        // The pictures show the scene of their sensor frames: the first ones, every IDR,
        // both sides of the replay and the last. The fastest preset may leave a P picture
        // nearer to its reference.
        std::vector<size_t> checked;
        for (size_t i = 0; i < got.size(); ++i) {
            if (i < 2 || got[i].idrFlag || i + 2 == c.cycle || i == c.cycle + 1 || i + 1 == got.size())
                checked.push_back(i);
        }
        std::string luma;
        EXPECT_EQ(decode({path}, c.codec, checked, &luma), "");
        ASSERT_EQ(luma.size(), checked.size() * c.width * c.height);
        for (size_t k = 0; k < checked.size(); ++k) {
            const Unit& unit = got[checked[k]];
            const uint32_t shown = nearestSceneFrame(luma, k, c.width, c.height, unit.sensorFrame);
            EXPECT_TRUE(shown == unit.sensorFrame || (!unit.idrFlag && shown == unit.sensorFrame - 1))
                << "picture " << checked[k] << " of sensor frame " << unit.sensorFrame << " shows " << shown;
        }

        // A client may join at any IDR: each GOP decodes on its own.
        std::vector<std::string> joined;
        for (size_t i = 1; i < got.size(); ++i) {
            if (!got[i].idrFlag)
                continue;
            size_t next = i + 1;
            while (next < got.size() && !got[next].idrFlag)
                ++next;
            joined.push_back(write(got, i, std::to_string(c.stream) + "-" + std::to_string(i), next));
        }
        EXPECT_EQ(decode(joined, c.codec), "");
    }
}

TEST_F(IavVideo, ChangesOfSceneOrSizeKeepTheStreamDecodable)
{
    struct Case {
        const char* what;
        char codec;
        const char* change;    // encoder command, or nullptr for a darker scene
        uint32_t width;        // after the change
        uint32_t height;
        uint32_t level;
    };
    const Case cases[] = {
        {"darker scene while replaying", 'h', nullptr, 720, 480, 128},
        {"darker scene while replaying", 'H', nullptr, 720, 480, 128},
        {"smaller picture while replaying", 'h', "test_encode -A -h 640x360", 640, 360, sim::kSceneUnityLevel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + std::string(" ") + c.codec);
        sim::IavControl::setSceneLevel(sim::kSceneUnityLevel);
        sim::IavControl::runEncoderCommand(std::string("test_encode -A -") + c.codec + " 720x480 --bitrate 8000000 -e");
        std::vector<Unit> before = collect({{0, 70}})[0];
        ASSERT_EQ(before.size(), 70u);

        if (c.change != nullptr)
            sim::IavControl::runEncoderCommand(c.change);
        else
            sim::IavControl::setSceneLevel(c.level);
        // The frame under way may still be of the old set-up, the next one is not.
        const uint64_t underWay = sim::IavControl::sensorFrames();
        std::vector<Unit> after = collect({{0, 40}})[0];
        ASSERT_EQ(after.size(), 40u);
        sim::IavControl::runEncoderCommand("test_encode --stop-multi 0");

        // Units made before the change took effect (still unread when it came) are passed
        // over; the stream starts again with an IDR, as a decoder that saw the replay needs.
        std::vector<Unit> stream = before;
        stream.insert(stream.end(), after.begin(), after.end());
        EXPECT_EQ(decode({write(stream, 0, "joined")}, c.codec), "");
        // The new stream's IDR: the frame under way or the next one (the later, when the
        // one under way was a replayed IDR of the old stream).
        size_t first = after.size();
        for (size_t i = 0; i < after.size(); ++i) {
            if (after[i].idrFlag && after[i].sensorFrame >= underWay && after[i].sensorFrame <= underWay + 1)
                first = i;
        }
        ASSERT_LT(first, after.size()) << "no IDR at the change";
        std::string luma;
        const size_t last = after.size() - 1 - first;
        EXPECT_EQ(decode({write(after, first, "from-idr")}, c.codec, {0, last}, &luma), "");
        ASSERT_EQ(luma.size(), 2u * c.width * c.height);
        EXPECT_EQ(nearestSceneFrame(luma, 0, c.width, c.height, after[first].sensorFrame, c.level),
                  after[first].sensorFrame);
        const uint32_t shown = nearestSceneFrame(luma, 1, c.width, c.height, after.back().sensorFrame, c.level);
        EXPECT_TRUE(shown == after.back().sensorFrame || shown == after.back().sensorFrame - 1) << shown;
    }
}

} // namespace
