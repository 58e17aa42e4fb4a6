// The device-control daemon's end of the pipe, for tests: a listener bound at the camera
// root's listener path that answers register reads from a register image and
// acknowledges writes, on a thread of its own.
//
// It refuses what the daemon refuses. Its socket is there before it serves, as the
// daemon's is while it starts: until becomeReady() every request goes unanswered. A
// write whose count is more than the bytes it carries is dropped unanswered, and a
// write stores only its count's bytes.
//
// Tests steer it with `answer`: a function that sees each request the daemon would serve
// and returns the datagrams to send back (none for silence), and may delay them. Every
// request is recorded, served or not.
#pragma once

#include "pipe/PipeProtocol.h"
#include "platform/Root.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

class FakePipeServer {
public:
    using Bytes = std::vector<uint8_t>;
    struct Request {
        pipe_protocol::PipeHeader header;
        Bytes data;   // bytes after the header
    };
    // The datagrams to answer `request` with; `delayMs` holds them back that long.
    using Answer = std::function<std::vector<Bytes>(const Request& request, int* delayMs)>;

    static constexpr uint32_t kImageSize = 0x30000;

    FakePipeServer()
        : m_image(kImageSize, 0)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        platform::rootSocketPath(pipe_protocol::PIPE_LISTENER_PATH, address.sun_path, sizeof(address.sun_path));
        ::unlink(address.sun_path);
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        m_path = address.sun_path;
        m_thread = std::thread([this] { serve(); });
    }

    ~FakePipeServer() { stop(); }
    FakePipeServer(const FakePipeServer&) = delete;
    FakePipeServer& operator=(const FakePipeServer&) = delete;

    bool running() const { return m_fd >= 0; }

    // The daemon has started: requests are served from now on.
    void becomeReady() { m_ready = true; }

    // Closes the listener and removes its socket file: the daemon is gone.
    void stop()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0) {
            ::close(m_fd);
            ::unlink(m_path.c_str());
            m_fd = -1;
        }
    }

    void setU32(uint32_t address, uint32_t value) { setBytes(address, &value, sizeof(value)); }
    void setBytes(uint32_t address, const void* data, size_t length)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::memcpy(&m_image[address], data, length);
    }
    void setAnswer(Answer answer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer = std::move(answer);
    }

    std::vector<Request> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    // Requests done with: their replies (if any) have gone out, or they were dropped.
    int handled() const { return m_handled; }
    std::vector<uint32_t> readAddresses() const
    {
        std::vector<uint32_t> addresses;
        for (const Request& request : requests()) {
            if (request.header.command == pipe_protocol::PIPE_CMD_READ_REGISTER)
                addresses.push_back(request.header.param1);
        }
        return addresses;
    }
    void clearRequests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.clear();
    }

    // What the real server sends: the read reply or the write acknowledgement.
    std::vector<Bytes> normalAnswer(const Request& request) const
    {
        using namespace pipe_protocol;
        const PipeHeader& in = request.header;
        if (in.command == PIPE_CMD_READ_REGISTER) {
            // A larger read is cut short, and the reply's count says how far.
            const uint32_t count = std::min(in.param2, PIPE_MAX_READ);
            Bytes reply = datagram(PIPE_ACK_READ_REGISTER, in.param1, count);
            for (uint32_t i = 0; i < count; ++i)
                reply.push_back(in.param1 + i < kImageSize ? m_image[in.param1 + i] : 0);
            return {reply};
        }
        if (in.command == PIPE_CMD_WRITE_REGISTER)
            return {datagram(PIPE_ACK_WRITE_REGISTER, in.param1, 0)};
        return {};
    }

    static Bytes datagram(uint32_t command, uint32_t param1, uint32_t param2)
    {
        const pipe_protocol::PipeHeader header{command, param1, param2};
        Bytes bytes(sizeof(header));
        std::memcpy(bytes.data(), &header, sizeof(header));
        return bytes;
    }

private:
    void serve()
    {
        while (m_running) {
            pollfd waiting{m_fd, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0)
                continue;
            uint8_t buffer[pipe_protocol::PIPE_MAX_DATAGRAM];
            sockaddr_un from{};
            socklen_t fromLength = sizeof(from);
            const ssize_t received = ::recvfrom(m_fd, buffer, sizeof(buffer), 0,
                                                reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (received < static_cast<ssize_t>(pipe_protocol::PIPE_HEADER_SIZE))
                continue;
            Request request;
            std::memcpy(&request.header, buffer, sizeof(request.header));
            request.data.assign(buffer + pipe_protocol::PIPE_HEADER_SIZE, buffer + received);

            std::vector<Bytes> replies;
            int delayMs = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(request);
                if (!served(request)) {
                    ++m_handled;
                    continue;
                }
                const uint64_t count = request.header.param2;
                if (request.header.command == pipe_protocol::PIPE_CMD_WRITE_REGISTER &&
                    request.header.param1 + count <= kImageSize)
                    std::memcpy(&m_image[request.header.param1], request.data.data(), count);
                replies = m_answer ? m_answer(request, &delayMs) : normalAnswer(request);
            }
            if (delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            for (const Bytes& reply : replies)
                ::sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            ++m_handled;
        }
    }

    // Whether the daemon would act on `request` (and answer it).
    bool served(const Request& request) const
    {
        if (!m_ready)
            return false;
        return request.header.command != pipe_protocol::PIPE_CMD_WRITE_REGISTER ||
               request.header.param2 <= request.data.size();
    }

    int m_fd = -1;
    std::string m_path;
    std::atomic<bool> m_running{true};
    std::atomic<bool> m_ready{false};
    std::atomic<int> m_handled{0};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    Bytes m_image;
    Answer m_answer;
    std::vector<Request> m_requests;
};
