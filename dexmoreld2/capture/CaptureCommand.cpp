// Capture-command slots and their per-frame firing.
#include "capture/CaptureCommand.h"

#include "log/Log.h"

#include <algorithm>
#include <cstring>

CaptureCommand::CaptureCommand()
{
    clear();
}

int CaptureCommand::add(const void* data, size_t length)
{
    CaptureCommandRecord written{};
    if (data != nullptr)
        std::memcpy(&written, data, std::min(length, sizeof(written)));

    // An id of 0 marks a free slot, so a command needs another id to be held.
    CaptureCommandRecord* free = nullptr;
    for (CaptureCommandRecord& slot : m_slots) {
        if (slot.id == 0) {
            free = &slot;
            break;
        }
    }
    if (free == nullptr) {
        dlog::print("CaptureCommand buffer is full.");
        return -1;
    }
    *free = written;
    // Only the ten frame bits are kept, and the counters start at zero whatever the host wrote in
    // them.
    free->captureBits = written.captureBits & kCaptureBitsMask;
    free->frameCount = 0;
    free->emitCount = 0;
    // Kept all the same: it expires unfired after its ten frames.
    if (written.captureBits == 0)
        dlog::print("invalid captureBits");
    return 0;
}

void CaptureCommand::collect(CaptureChunkList& list)
{
    std::memset(&list, 0, sizeof(list));
    for (CaptureCommandRecord& slot : m_slots) {
        if (slot.id == 0)
            continue;
        // `frame` runs from 0 to 9 over a command's life: captureBits 0x005 fires on its first and
        // third frame.
        const uint32_t frame = slot.frameCount++;
        if ((slot.captureBits >> frame) & 1u) {
            ++slot.emitCount;
            CaptureCommandRecord& entry = list.entries[list.count++];
            entry.id = slot.id;
            entry.captureBits = slot.captureBits;
            entry.parameter = slot.parameter;
            entry.emitCount = slot.emitCount;
            std::memcpy(entry.parameters, slot.parameters, sizeof(entry.parameters));
        }
        // Tested after the firing step, so bit 9 still gets its turn before the slot is freed.
        if (slot.frameCount >= kFramesPerCommand)
            slot.id = 0;
    }
}

// Clearing the ids is enough, as add() overwrites the whole record.
void CaptureCommand::clear()
{
    for (CaptureCommandRecord& slot : m_slots)
        slot.id = 0;
}
