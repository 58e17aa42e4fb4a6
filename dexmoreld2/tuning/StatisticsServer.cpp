// The statistics service and its area.
#define DLOG_CATEGORY dlog::Category::Net
#include "tuning/StatisticsServer.h"

#include "log/Log.h"
#include "platform/Settings.h"
#include "platform/ThreadName.h"
#include "tuning/TuningSockets.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace tuning {

void assembleStatisticsBlock(const uint8_t* channelArea, uint32_t exposures,
                             uint8_t (&block)[kStatisticsBlockSize])
{
    std::memset(block, 0, sizeof(block));
    if (exposures > kImgMaxExposures)
        exposures = kImgMaxExposures;
    std::memcpy(block, channelArea + kImgAaaTileStatsOffset, exposures * kImgAaaTileStatsPerExposure);
    std::memcpy(block + kStatisticsCfaBlockAt, channelArea + kImgAaaCfaHistogramOffset, kImgHistogramBlockSize);
    std::memcpy(block + kStatisticsRgbBlockAt, channelArea + kImgAaaRgbHistogramOffset, kImgHistogramBlockSize);
}

StatisticsArea::StatisticsArea() = default;

void StatisticsArea::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::memset(m_blocks, 0, sizeof(m_blocks));
}

void StatisticsArea::publish(const uint8_t* parsed, uint32_t channels)
{
    if (parsed == nullptr)
        return;
    if (channels > kImgMaxChannels)
        channels = kImgMaxChannels;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (uint32_t channel = 0; channel < channels; ++channel)
        assembleStatisticsBlock(parsed + channel * kImgAaaChannelArea, kImgMaxExposures, m_blocks[channel]);
}

void StatisticsArea::fillBlock(uint32_t channel, uint32_t exposures, uint8_t (&block)[kStatisticsBlockSize]) const
{
    if (channel >= kImgMaxChannels) {
        std::memset(block, 0, sizeof(block));
        return;
    }
    if (exposures > kImgMaxExposures)
        exposures = kImgMaxExposures;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::memcpy(block, m_blocks[channel], sizeof(block));
    }
    const size_t tiles = exposures * kImgAaaTileStatsPerExposure;
    std::memset(block + tiles, 0, kStatisticsCfaBlockAt - tiles);
}

StatisticsArea& statisticsArea()
{
    // Never destroyed: the capture loop may publish while the process ends.
    static StatisticsArea* const area = new StatisticsArea();
    return *area;
}

StatisticsServer::~StatisticsServer()
{
    stop();
}

int StatisticsServer::start(const std::atomic<uint32_t>& channel, const uint32_t (&exposures)[kImgMaxChannels])
{
    if (m_thread.joinable())
        return 0;
    m_channel = &channel;
    std::memcpy(m_exposures, exposures, sizeof(m_exposures));
    m_stop = false;
    m_sockets.rearm();
    try {
        m_thread = std::thread(&StatisticsServer::histo_server, this);
    } catch (const std::system_error&) {
        dlog::print("create a new thread fail!");
        return -1;
    }
    while (!m_opened.wait(std::chrono::seconds(1))) {
    }
    return 0;
}

void StatisticsServer::stop()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_sockets.stop();
    m_wake.notify_all();
    dlog::print("SockServer_free");
    m_thread.join();
}

bool StatisticsServer::pause()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    platform::waitFor(m_wake, lock, int64_t(kBlockPauseMs) * 1000000, [this] { return m_stop.load(); });
    return !m_stop;
}

void StatisticsServer::histo_server()
{
    platform::nameThisThread("statistics");
    statisticsArea().clear();
    m_sockets.open(openListener(platform::portSetting("DEXMOREL_STATISTICS_PORT", kStatisticsPort)));
    m_opened.post();
    for (;;) {
        const int client = m_sockets.acceptClient("histo_socket  shut down");
        if (client < 0)
            break;
        if (!m_stop)
            serve(client);
        m_sockets.closeClient();
    }
    m_sockets.closeListener();
}

void StatisticsServer::serve(int client)
{
    uint8_t block[kStatisticsBlockSize];
    for (;;) {
        const uint32_t channel = m_channel->load();
        statisticsArea().fillBlock(channel, channel < kImgMaxChannels ? m_exposures[channel] : 0, block);
        if (sendAll(client, block, sizeof(block), kSendChunk) < 0)
            return;
        uint8_t answer = 0;
        do {
            const ssize_t got = ::recv(client, &answer, 1, 0);
            if (got == 0)
                return;
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
        } while (answer != kEndMark);
        if (!pause())
            return;
    }
}

} // namespace tuning
