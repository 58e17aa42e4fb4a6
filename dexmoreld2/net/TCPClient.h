// A TCP client with one receive thread that hands every chunk to onReceive(), and that
// can connect again on its own when the server goes away (the thermal image source is
// a local program that may start after the daemon or restart under it).
//
// The socket belongs to the receive thread while that runs: it alone closes and replaces
// it on a reconnection, and stop() only shuts it down to wake the thread, then closes it
// once the thread has been joined. So a descriptor is never closed twice, nor used after
// the kernel may have handed its number to someone else.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <netinet/in.h>
#include <sys/types.h>
#include <thread>

class TCPClient {
public:
    static constexpr size_t kHostSize = 1024;
    static constexpr size_t kReceiveBufferSize = 0x80000;
    static constexpr int kDefaultReconnectIntervalMs = 1000;
    // How long stop() lets the receive thread finish on its own before waking it.
    static constexpr int kStopWaitMs = 500;

    TCPClient();
    virtual ~TCPClient();
    TCPClient(const TCPClient&) = delete;
    TCPClient& operator=(const TCPClient&) = delete;

    // 0 when running (connected, or offline with the receive thread connecting), 1 when
    // the socket cannot be made, the connection fails or the receive thread cannot be
    // started, -1 when already running or the host is no IPv4 address of at most
    // kHostSize - 1 characters.
    int connect(const char* host, int port);
    // -1 when not running; else ends the receive thread, closes the socket, 0.
    int stop();
    // What send() returned; -1 when not running. A failed send stops the client.
    ssize_t send(const void* data, size_t length);
    // One receive into `buffer`, zeroed first (for a client without a receive thread).
    ssize_t receive(void* buffer, size_t capacity);

    bool isRunning() const { return m_running; }
    bool isOffline() const { return m_offline; }

protected:
    // Called on the receive thread with each chunk received; the return value is unused.
    virtual int onReceive(const void* data, int length);
    // Called on the thread that made the connection, each time one is made.
    virtual void onConnected() {}

    void setStartReceiveThread(bool on) { m_startReceiveThread = on; }
    void setAutoReconnect(bool on) { m_autoReconnect = on; }
    void setReconnectIntervalMs(int ms) { m_reconnectIntervalMs = ms; }

private:
    void doReceiveLoop();
    // One pass of the offline state: a new socket and one connection attempt. False when
    // no socket can be made (the thread ends).
    bool reconnect();
    int newSocket();
    // Sleeps up to `ms`, returning early once the client is stopped.
    void pauseWhileRunning(int ms);
    void closeSocket();

    std::atomic<bool> m_running{false};
    // Guards the descriptor number against a reconnection replacing it while stop()
    // shuts it down or send() uses it.
    std::mutex m_socketMutex;
    int m_socket = -1;
    bool m_startReceiveThread = false;
    bool m_autoReconnect = false;
    int m_reconnectIntervalMs = kDefaultReconnectIntervalMs;
    char m_host[kHostSize] = {};
    int m_port = 0;
    sockaddr_in m_serverAddress{};
    std::thread m_receiveThread;
    // Held by the receive thread for as long as it runs.
    std::mutex m_receiveMutex;
    std::atomic<bool> m_offline{false};
};
