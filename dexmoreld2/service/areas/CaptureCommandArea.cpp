// Capture-command registers, passed on to the frame sink's command list.
#include "service/areas/CaptureCommandArea.h"

CaptureCommandArea::CaptureCommandArea(CaptureCommandSink& sink)
    : m_sink(sink)
{
}

int CaptureCommandArea::writeChunkEnable(RegisterMap&, uint32_t, int32_t value)
{
    m_sink.setChunkEnable(value != 0 ? 1 : 0);
    return 0;
}

int CaptureCommandArea::writeClear(RegisterMap&, uint32_t, int32_t)
{
    m_sink.clearCaptureCommands();
    return 0;
}

int CaptureCommandArea::writeParameter(RegisterMap&, uint32_t, int32_t value)
{
    m_sink.setCaptureParameter(static_cast<uint32_t>(value));
    return 0;
}

int CaptureCommandArea::writeCommand(const void* data, uint32_t length)
{
    // A full list is reported by the list itself; the write is taken all the same.
    m_sink.addCaptureCommand(data, length);
    return 0;
}
