// The device-control daemon as a pipe client sees it: register reads and writes and the
// stream-client notices, one exchange at a time per proxy.
//
// A reply counts only when its code, address and count answer the request just sent;
// datagrams that answer an earlier request (one that gave up waiting) are dropped. Counts
// that do not fit one datagram are refused. At construction the proxy also opens the
// video driver and maps its DSP and bitstream buffers when the camera has them; a
// failure there only prints, since the pipe works without them. Canvas buffers are mapped
// only on request (mapCanvases).
#pragma once

#include "pipe/PipeClient.h"
#include "pipe/PipeProtocol.h"
#include "platform/Iav.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

class AmbaProxy : public PipeClient {
public:
    // `driver` (not null; it outlives the proxy) is the video driver to map buffers from.
    // The caller names it because the programs differ: the ONVIF daemon calls the system's
    // driver, the device-control daemon's build links its own.
    AmbaProxy(const char* ownPath, platform::VideoDriver* driver);
    // On the default client path, with the video driver the program links (defined here,
    // so a program that names its own driver needs none linked).
    AmbaProxy() : AmbaProxy(pipe_protocol::DEFAULT_CLIENT_PATH, &platform::videoDriver()) {}
    ~AmbaProxy() override;

    // `count` register bytes at `address` into `destination` (at most `count` bytes are
    // written; of a count above PIPE_MAX_READ the listener sends, and this writes, only the
    // first PIPE_MAX_READ). 0; -1 when the request could not be sent, no answer came or `count`
    // exceeds one datagram; -2 when the listener answered with another kind of reply.
    virtual int Read(uint32_t address, void* destination, uint32_t count);
    // 0; -1 as for Read; -2 when the answer is not a write reply.
    virtual int Write(uint32_t address, const void* source, uint32_t count);
    // Stream-client notices; they have no reply.
    virtual void startStream(int param1);
    virtual void stopStream();

    bool driverOpen() const { return m_iavFd >= 0; }

    // Canvases (bit i for canvas i, 0 to 14) that mapCanvases maps; 0 at construction.
    static constexpr int kMaxCanvases = 15;
    void setCanvasMask(uint32_t mask) { m_canvasMask = mask; }
    uint32_t canvasMask() const { return m_canvasMask; }
    // Maps the YUV and motion-estimation buffers of the selected canvases read-only, where
    // the driver gives them (one query for the whole mask); a canvas mapped before is
    // mapped afresh. 0; -1 when the driver is not open, the query fails or a mapping fails
    // (what was mapped stays mapped until unmapCanvases).
    int mapCanvases();
    // Unmaps every canvas mapping; 0.
    int unmapCanvases();
    // A canvas's YUV frames as mapped (nullptr and 0 when not), for the readers of the
    // canvases.
    const uint8_t* canvasYuv(int canvas, uint32_t* size) const { return _canvasBuffer(canvas, false, size); }
    // Its motion-estimation buffer as mapped (nullptr and 0 when not).
    const uint8_t* canvasMotion(int canvas, uint32_t* size) const { return _canvasBuffer(canvas, true, size); }

private:
    // One datagram: the header {command, param1, param2} and `payloadSize` payload bytes.
    struct Request {
        uint32_t command;
        uint32_t param1;
        uint32_t param2;
        const void* payload;
        uint32_t payloadSize;
    };
    // A register exchange: sends `request` after dropping late datagrams (when an earlier
    // exchange gave up on its answer), then waits for
    // the `ackCode` reply to {request.param1, ackCount} (see awaitReply). `reply` must
    // hold a whole datagram. A request that cannot be sent prints `unsentText` (if any).
    int _exchange(const Request& request, uint32_t ackCode, uint32_t ackCount, uint8_t* reply,
                  int* length, const char* unsentText);
    // A notice: sent once, no reply awaited.
    void _notify(const Request& request);
    // Fills `datagram` with `request` and sends it; the caller holds m_mutex.
    int _send(const Request& request, uint8_t* datagram);
    // Waits for the answer to {command, address, count}; -1 when none came in time, -2 for
    // a reply of another kind. `reply` holds the whole datagram, its length in `length`.
    int awaitReply(uint32_t ackCode, uint32_t address, uint32_t count, uint8_t* reply,
                   int* length);
    void initIAV();
    // Closes the driver and unmaps the DSP and bitstream buffers (unmapDSP, unmapBSB).
    void closeIAV();
    int mapDSP();
    int mapBSB();
    // Each unmaps its buffer where it is mapped; 0.
    int unmapDSP();
    int unmapBSB();
    // Maps one buffer of a canvas (`kind` names it in the log) where `place` gives it,
    // replacing an earlier mapping; 0, -1 when the mapping fails.
    int _mapCanvasBuffer(const platform::IavCanvasBufferPlace& place, int canvas, const char* kind,
                         void** mapping, uint32_t* size);
    const uint8_t* _canvasBuffer(int canvas, bool motion, uint32_t* size) const;

    platform::VideoDriver* m_driver;
    int m_iavFd = -1;
    uint32_t m_bsbSize = 0;
    void* m_bsbMap = nullptr;
    uint32_t m_dspSize = 0;
    void* m_dspMap = nullptr;
    uint32_t m_canvasMask = 0;
    struct CanvasMapping {
        void* yuv = nullptr;
        uint32_t yuvSize = 0;
        void* me = nullptr;
        uint32_t meSize = 0;
    };
    CanvasMapping m_canvases[kMaxCanvases];
    std::mutex m_mutex;
    // Set while an exchange has given up on an answer the listener may still send.
    bool m_answerMayBeLate = false;
};
