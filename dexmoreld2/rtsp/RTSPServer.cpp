// Start, stop and restart of the RTSP streaming thread.
#include "rtsp/RTSPServer.h"

#include "log/Log.h"

RTSPServer::~RTSPServer()
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    _stopThread();
    if (m_thread.joinable())
        m_thread.join();
}

void RTSPServer::start()
{
    dlog::print("RTSP Server start! ---------------------------------------------");
    startThread();
}

void RTSPServer::stop()
{
    dlog::print("RTSP Server stop! ---------------------------------------------");
    std::lock_guard<std::mutex> lock(m_controlMutex);
    _stopThread();
}

void RTSPServer::restart()
{
    stop();
    start();
    dlog::print("RTSP Server restart done ---------------------------------------------");
}

bool RTSPServer::startThread()
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    if (m_runFlag.load() != 0)
        return false;
    // A thread that ended by itself still has to be joined before the next one.
    if (m_thread.joinable())
        m_thread.join();
    m_runFlag = 1;
    m_thread = std::thread(&RTSPServer::threadStreaming, this);
    return true;
}

void RTSPServer::_stopThread()
{
    if (m_runFlag.load() == 0)
        return;
    {
        // Under the wake mutex, so the thread cannot miss the notification between
        // testing the flag and starting to wait.
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_runFlag = 0;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void RTSPServer::threadStreaming()
{
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    m_wake.wait(lock, [this] { return m_runFlag.load() == 0; });
}
