// The update protocol over the TCP server, and the installation sequence.
#include "update/ManagingServer.h"

#include "log/Log.h"
#include "platform/Settings.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

using namespace managing;

ManagingServer::ManagingServer()
{
    setName("ManagingServer");
    setReceiveThreads(true);
    setGreetingRequired(true);
    setSendWaitMs(kAnswerWaitMs);
}

// Stopping here, not in the base destructor, matters because the mutex, the updater and the
// partial buffers are destroyed before the base destructor runs, and the receive callbacks use all
// three.
ManagingServer::~ManagingServer()
{
    TCPServer::Stop();
}

int ManagingServer::Start()
{
    return Start(static_cast<uint16_t>(platform::portSetting("DEXMOREL_MANAGING_PORT", kDefaultPort)));
}

int ManagingServer::onError(int level, int code, const char* text)
{
    (void)level;
    (void)code;
    dlog::print("[E] %s\n", text);
    return 0;
}

// Drops the unfinished message so that the next client given this index does not start in the
// middle of it. Taking the handling mutex makes this wait for a running installation.
void ManagingServer::onClientGone(int index)
{
    std::lock_guard<std::mutex> lock(m_handlingMutex);
    m_partial[index].clear();
}

// Completes the stored partial message first, then handles whole messages straight from `data`,
// then keeps the rest. With nothing stored, 1500 bytes give one message and leave 468; a following
// 600 bytes supply the missing 564, and 36 stay for the next call.
int ManagingServer::onReceive(int index, const uint8_t* data, int length)
{
    if (index < 0 || index >= kMaxClients || length <= 0)
        return 0;
    std::lock_guard<std::mutex> lock(m_handlingMutex);
    std::vector<uint8_t>& partial = m_partial[index];
    size_t at = 0;
    const size_t size = static_cast<size_t>(length);
    if (!partial.empty()) {
        const size_t take = std::min(kMessageSize - partial.size(), size);
        partial.insert(partial.end(), data, data + take);
        at = take;
        if (partial.size() < kMessageSize)
            return 0;
        handle(index, parse(partial.data()));
        partial.clear();
    }
    for (; at + kMessageSize <= size; at += kMessageSize)
        handle(index, parse(data + at));
    // Fewer than kMessageSize bytes remain here, possibly none, which leaves the buffer empty. The
    // subtraction above relies on that bound.
    partial.assign(data + at, data + size);
    return 0;
}

void ManagingServer::answer(int index, uint32_t code, const char* text)
{
    const Message reply = makeAnswer(code, text);
    sendTo(index, &reply, sizeof(reply));
}

// Runs with m_handlingMutex held by onReceive(). Size, piece and install messages outside update
// mode get no answer, nor do unknown commands.
void ManagingServer::handle(int index, const Message& message)
{
    char text[128];
    switch (message.command) {
    case kBegin:
        m_updateMode = 1;
        m_updater.clear();
        answer(index, kBeginAnswer, "Firmware update in progress.");
        break;
    case kCancel:
        m_updateMode = 0;
        m_updater.clear();
        answer(index, kCancelAnswer, "Firmware update is canceled.");
        break;
    case kSize: {
        if (m_updateMode != 1)
            break;
        uint32_t size;
        std::memcpy(&size, message.data, sizeof(size));
        // allocate() also returns 0 for size 0, so the limit is compared again here; a zero size
        // gets the ordinary size text.
        if (m_updater.allocate(size) == 0 && size > FirmwareUpdater::kMaxPackageSize)
            std::snprintf(text, sizeof(text), "Firmware file size = %u is refused: the limit is %u bytes",
                          size, FirmwareUpdater::kMaxPackageSize);
        else
            std::snprintf(text, sizeof(text), "Firmware file size = %d", static_cast<int>(size));
        dlog::print("%s", text);
        answer(index, kSizeAnswer, text);
        break;
    }
    case kPiece:
        if (m_updateMode != 1)
            break;
        // A refused piece stores nothing, so the sender sees it only as a byte count that did not
        // grow.
        m_updater.append(message.data, message.length);
        std::snprintf(text, sizeof(text), "Transferred data size = %d / %d",
                      static_cast<int>(m_updater.bytesReceived()), static_cast<int>(m_updater.packageSize()));
        answer(index, kPieceAnswer, text);
        break;
    case kInstall:
        if (m_updateMode == 1)
            installation(index);
        break;
    default:
        break;
    }
}

// Clearing the mode as well as the package means a new kBegin is needed before another transfer.
void ManagingServer::_refuse(int index, const std::string& fault)
{
    m_updater.removeTemporary();
    m_updater.clear();
    m_updateMode = 0;
    const std::string text = "Firmware update failed: " + fault + ".";
    dlog::print("%s", text.c_str());
    answer(index, kInstallAnswer, text.c_str());
}

void ManagingServer::installation(int index)
{
    answer(index, kProgress, "Creating temporary file ...");
    // The package is checked in memory, before the firmware folder exists.
    if (m_updater.checkPackage() == 0 || m_updater.saveArchive() == 0) {
        _refuse(index, m_updater.fault());
        return;
    }
    answer(index, kProgress, "Extracting files ...");
    bool ok = m_updater.extract() == 1;
    // A package that did not unpack whole is not installed in part.
    if (ok && m_updater.exists("fpga_update.sh")) {
        answer(index, kProgress, "Updating FPGA ...");
        // A package with an FPGA script takes only this branch: install() is not called for it.
        if (m_updater.startFpgaUpdate() == 1) {
            _followFpgaUpdate(index);
            ok = m_updater.finishFpgaUpdate() == 0;
        } else {
            ok = false;
        }
    } else if (ok) {
        answer(index, kProgress, "Copying files ...");
        ok = m_updater.install() == 1;
    }
    // Read before the cleanup, which can report a fault of its own; the earlier text takes
    // precedence in the answer.
    const std::string fault = m_updater.fault();
    answer(index, kProgress, "Deleting temporary files ...");
    // A failed cleanup turns a successful update into a reported failure.
    if (m_updater.removeTemporary() == 0 && ok) {
        ok = false;
    }
    m_updateMode = 0;
    const std::string text =
        ok ? std::string("Firmware update is done.")
           : "Firmware update failed: " + (fault.empty() ? m_updater.fault() : fault) + ".";
    dlog::print("%s", text.c_str());
    answer(index, kInstallAnswer, text.c_str());
}

// Polls until the progress returns to 0; the script's result comes from finishFpgaUpdate()
// afterwards. Lines that arrive between two polls are merged: a step from 3 to 7 sends one answer
// with the latest text.
void ManagingServer::_followFpgaUpdate(int index)
{
    int seen = 0;
    int progress = 0;
    std::string status;
    while (m_updater.fpgaStatus(progress, status) > 0) {
        if (progress != seen) {
            seen = progress;
            dlog::print("%s", status.c_str());
            answer(index, kProgress, status.c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollIntervalMs));
    }
}
