// The statistics service of the tuning tool (TCP port 10009): a client receives one
// 8192-byte statistics block of the channel the tuning service selected last, answers it
// with "!", and about 600 ms later receives the next one, until it stops answering.
//
// Each client has its own stream, all served by the one server thread side by side, so
// a client that stops answering costs the others nothing: it goes when its answer (or
// room for its block) has not come within kAnswerWaitMs, or when kMaxClients others are
// connected and it has been silent longest.
//
// The blocks come from the statistics area: per channel the layout parse_aaa_data
// produces, published by the DSP capture loop with every statistics frame.
#pragma once

#include "capture/BinarySemaphore.h"
#include "platform/ImageLib.h"
#include "tuning/TuningProtocol.h"
#include "tuning/TuningSockets.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tuning {

// The statistics block of one channel area as parse_aaa_data lays it out, with
// `exposures` exposures (at most kImgMaxExposures) of tile statistics; the rest is zero.
void assembleStatisticsBlock(const uint8_t* channelArea, uint32_t exposures,
                             uint8_t (&block)[kStatisticsBlockSize]);

// Process-wide: written by the capture loop, read by the statistics server.
class StatisticsArea {
public:
    StatisticsArea();

    void clear();
    // Takes the channel areas of `channels` channels (at most kImgMaxChannels) laid out
    // as parse_aaa_data writes them.
    void publish(const uint8_t* parsed, uint32_t channels);
    // The statistics block of `channel` with `exposures` exposures of tile statistics.
    void fillBlock(uint32_t channel, uint32_t exposures, uint8_t (&block)[kStatisticsBlockSize]) const;

private:
    mutable std::mutex m_mutex;
    // Per channel only what a block carries, every exposure's tiles included: a channel
    // area is nine times as large and is published with every statistics frame.
    uint8_t m_blocks[kImgMaxChannels][kStatisticsBlockSize] = {};
};

StatisticsArea& statisticsArea();

class StatisticsServer {
public:
    // How long the server waits after an answered block before it sends the next.
    static constexpr int kBlockPauseMs = 600;
    static constexpr int kAnswerWaitMs = 2000;
    static constexpr int kMaxClients = 16;

    StatisticsServer() = default;
    ~StatisticsServer();
    StatisticsServer(const StatisticsServer&) = delete;
    StatisticsServer& operator=(const StatisticsServer&) = delete;

    // Starts the server thread and waits until it has tried to open its socket. Each
    // block is of channel `channel` (as it reads when the block is made), with the
    // channel's entry of `exposures`. 0, or -1 when no thread could be started.
    int start(const std::atomic<uint32_t>& channel, const uint32_t (&exposures)[kImgMaxChannels]);
    // Ends the thread (its sockets are shut down so that it never stays blocked) and
    // joins it; nothing when none runs.
    void stop();

private:
    struct Client;

    void histo_server();
    // Takes the connections the listening socket holds; false once it has failed for good.
    bool acceptClients(std::vector<Client>& clients);
    // Moves one client's stream on as far as its socket allows; false when it is to go.
    bool serve(Client& client, short events);
    void startBlock(Client& client);

    std::thread m_thread;
    const std::atomic<uint32_t>* m_channel = nullptr;
    uint32_t m_exposures[kImgMaxChannels] = {};
    BinarySemaphore m_opened;

    ServiceSockets m_sockets;
    std::atomic<bool> m_stop{false};
};

} // namespace tuning
