#include "workflow/memory_fit.h"

#include "workflow/memory_release.h"
#include "workflow/system_limits.h"

namespace {

bool fitsInRoom(uint64_t bytes, uint64_t room) { return room == kNoLimit || bytes <= room; }

}  // namespace

bool fitsInMemoryLeft(uint64_t bytes) noexcept {
    if (bytes == 0 || fitsInRoom(bytes, residentMemoryLeft())) return true;
    // Only a step that would be refused pays for the trim: the freed blocks
    // kept in the arenas spare the next frame's buffers their page faults.
    giveFreedMemoryBack();
    return fitsInRoom(bytes, residentMemoryLeft());
}
