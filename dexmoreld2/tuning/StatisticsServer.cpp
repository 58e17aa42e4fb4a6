// The statistics service and its area.
#define DLOG_CATEGORY dlog::Category::Net
#include "tuning/StatisticsServer.h"

#include "log/Log.h"
#include "platform/Settings.h"
#include "platform/ThreadName.h"
#include "tuning/TuningSockets.h"
#include "util/StartThread.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace tuning {

// Cuts the statistics of each channel down to fixed-size blocks and streams them to TCP clients
// that acknowledge every block. publish stores the blocks under the area's lock, and fillBlock
// copies one out when startBlock prepares a client's next send. One thread runs histo_server,
// which polls the listener, the stop event and all clients, lets serve advance each client and
// then accepts new ones. start returns only after that thread has tried to open its listener; stop
// sets the flag, wakes the thread and joins it.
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
    // Held over all channels, and taken by fillBlock as well, so a reader gets a block from one
    // publish and not a mixture of two.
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
    // With one exposure, everything from the second exposure's tiles up to the CFA block is
    // zeroed; the histograms behind it stay. This works on the caller's copy, so it needs no lock.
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
    // A second start leaves the running server with the channel and exposures it was first given.
    if (m_thread.joinable())
        return 0;
    // Only the address is kept, so the atomic must outlive the server thread; the exposures are
    // copied.
    m_channel = &channel;
    std::memcpy(m_exposures, exposures, sizeof(m_exposures));
    m_stop = false;
    m_sockets.rearm();
    std::string why;
    if (!startThread(m_thread, why, &StatisticsServer::histo_server, this)) {
        dlog::print("create a new thread fail!");
        dlog::print("statistics | no worker thread (%s), refused", why.c_str());
        return -1;
    }
    // histo_server posts this whether or not the listener opened, so a return of 0 does not tell
    // that the port is in use.
    while (!m_opened.wait(std::chrono::seconds(1))) {
    }
    return 0;
}

void StatisticsServer::stop()
{
    if (!m_thread.joinable())
        return;
    // Set before the wake-up, so that the thread finds it when poll returns.
    m_stop = true;
    // Wakes the server thread, which waits on the listening socket among others.
    m_sockets.stop();
    dlog::print("SockServer_free");
    m_thread.join();
}

struct StatisticsServer::Client {
    platform::UniqueFd fd;
    uint8_t block[kStatisticsBlockSize];
    size_t sent;
    // While the block is being sent or its answer awaited, the time by which the client
    // must have made room or answered; while it pauses, when the next block is due.
    platform::Deadline due;
    bool pausing;
};

void StatisticsServer::startBlock(Client& client)
{
    // Read once, so that the block and its exposure count belong to the same channel. A channel
    // out of range gives an all-zero block.
    const uint32_t channel = m_channel->load();
    statisticsArea().fillBlock(channel, channel < kImgMaxChannels ? m_exposures[channel] : 0, client.block);
    client.sent = 0;
    client.pausing = false;
    // One deadline covers both sending and the answer; sending a piece does not extend it.
    client.due = platform::Deadline::fromMs(kAnswerWaitMs);
}

bool StatisticsServer::acceptClients(std::vector<Client>& clients)
{
    for (;;) {
        platform::UniqueFd fd(::accept4(m_sockets.listener(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (clients.size() >= static_cast<size_t>(kMaxClients)) {
            // The one silent longest makes room; clients that answer are never pushed out.
            auto silent = clients.end();
            for (auto c = clients.begin(); c != clients.end(); ++c) {
                // Every block starts with the same wait, so the least time left means the longest
                // silence: of 300 ms and 1,500 ms left, the client with 300 goes.
                if (!c->pausing && (silent == clients.end() || c->due.leftNs() < silent->due.leftNs()))
                    silent = c;
            }
            if (silent == clients.end()) {
                dlog::print("histo_server: %d clients, one more refused", kMaxClients);
                continue;
            }
            clients.erase(silent);
        }
        clients.push_back(Client{std::move(fd), {}, 0, platform::Deadline::fromMs(kAnswerWaitMs), false});
        startBlock(clients.back());
    }
}

bool StatisticsServer::serve(Client& client, short events)
{
    if (client.pausing) {
        if ((events & (POLLHUP | POLLERR)) != 0)
            return false;
        if (!client.due.passed())
            return true;
        // The pause is over, and the new block starts going out in this same call.
        startBlock(client);
    }
    while (client.sent < sizeof(client.block)) {
        const size_t piece = std::min(kSendChunk, sizeof(client.block) - client.sent);
        const ssize_t sent = ::send(client.fd.get(), client.block + client.sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            client.sent += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return !client.due.passed();
        if (sent < 0 && (errno == EPIPE || errno == ECONNRESET))
            dlog::print("Port  closed");
        return false;
    }
    if ((events & (POLLIN | POLLHUP | POLLERR)) != 0) {
        // Anything before the "!" is passed over; what follows it is the next answer's.
        uint8_t answer[64];
        const ssize_t got = ::recv(client.fd.get(), answer, sizeof(answer), MSG_DONTWAIT);
        if (got == 0)
            return false;
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (std::memchr(answer, kEndMark, static_cast<size_t>(got)) != nullptr) {
            client.pausing = true;
            client.due = platform::Deadline::fromMs(kBlockPauseMs);
            return true;
        }
    }
    return !client.due.passed();
}

void StatisticsServer::histo_server()
{
    platform::nameThisThread("statistics");
    // Blocks left from an earlier run are not sent before the first new publish.
    statisticsArea().clear();
    m_sockets.open(openListener(platform::portSetting("DEXMOREL_STATISTICS_PORT", kStatisticsPort)));
    m_opened.post();
    std::vector<Client> clients;
    // The listening socket and the stop event, then the clients in their order.
    constexpr size_t kFirstClient = 2;
    std::vector<pollfd> waiting;
    while (!m_stop && m_sockets.listener() >= 0) {
        // Without a client the wait lasts until one connects or the stop comes.
        int timeout = -1;
        waiting.assign({pollfd{m_sockets.listener(), POLLIN, 0}, m_sockets.stopEntry()});
        for (const Client& c : clients) {
            const bool sending = !c.pausing && c.sent < sizeof(c.block);
            // A pausing client is polled for no events, which still reports a hang-up or error.
            // Asking for input would make poll return at once, again and again, if the client had
            // sent something early.
            waiting.push_back(pollfd{c.fd.get(), static_cast<short>(c.pausing ? 0 : sending ? POLLOUT : POLLIN), 0});
            // The earliest deadline bounds the wait: with 1,500 ms and 400 ms left, poll returns
            // after 400 ms at the latest.
            const int left = c.due.leftMs();
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        if (::poll(waiting.data(), waiting.size(), timeout) < 0 && errno != EINTR)
            continue;
        if (m_stop)
            break;
        // Clients that stay are moved to the front in order. If the second of three goes, the
        // third moves to index 1, kept ends at 2 and the tail is erased.
        size_t kept = 0;
        for (size_t i = 0; i < clients.size(); ++i) {
            if (!serve(clients[i], waiting[i + kFirstClient].revents))
                continue;
            if (kept != i)
                clients[kept] = std::move(clients[i]);
            ++kept;
        }
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(kept), clients.end());
        // Accepting comes after serving because it changes the client list, whose indices must
        // match those in waiting during the loop above.
        if (waiting[0].revents != 0 && !acceptClients(clients)) {
            dlog::print("histo_socket  shut down");
            break;
        }
    }
    clients.clear();
    m_sockets.closeListener();
}

} // namespace tuning
