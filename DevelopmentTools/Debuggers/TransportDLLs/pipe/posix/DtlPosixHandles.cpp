// Handles and what is kept per connection, in one slot per descriptor that
// holds the owning connection's generation beside its word.
#include "DtlPosixHandles.h"

#include <atomic>
#include <cerrno>
#include <unistd.h>

namespace {

static_assert(sizeof(uintptr_t) == 8, "a handle holds two descriptors and a generation");

constexpr int DTL_DESCRIPTOR_LIMIT = 65535; // a descriptor fits in 16 bits
constexpr unsigned DTL_LISTENER_SHIFT = 16;
constexpr unsigned DTL_GENERATION_SHIFT = 32;
constexpr uint64_t DTL_DESCRIPTOR_MASK = 0xFFFF;

// Generation in the high half, the kept word in the low half.
std::atomic<uint64_t> DtlSlots[DTL_DESCRIPTOR_LIMIT];
std::atomic<uint32_t> DtlLastGeneration{0};

uint32_t DtlNextGeneration() {
    for (;;) {
        const uint32_t generation =
            DtlLastGeneration.fetch_add(1, std::memory_order_relaxed) + 1;
        // 0 marks a free slot; all ones would make an all-ones handle.
        if (generation != 0 && generation != UINT32_MAX)
            return generation;
    }
}

uint32_t DtlGenerationIn(uint64_t slot) { return uint32_t(slot >> DTL_GENERATION_SHIFT); }

uint64_t DtlSlotValue(uint32_t generation, uint32_t word) {
    return uint64_t(generation) << DTL_GENERATION_SHIFT | word;
}

bool DtlOwnedBy(int descriptor, uint32_t generation) {
    return descriptor >= 0 && descriptor < DTL_DESCRIPTOR_LIMIT &&
           DtlGenerationIn(DtlSlots[descriptor].load(std::memory_order_relaxed)) == generation;
}

} // namespace

bool DtlFitsHandle(int descriptor) {
    if (descriptor < DTL_DESCRIPTOR_LIMIT)
        return true;
    close(descriptor);
    errno = EMFILE;
    return false;
}

DtlHandle DtlIssueHandle(int connection, int listener) {
    const uint32_t generation = DtlNextGeneration();
    DtlSlots[connection].store(DtlSlotValue(generation, 0), std::memory_order_relaxed);
    if (listener >= 0)
        DtlSlots[listener].store(DtlSlotValue(generation, 0), std::memory_order_relaxed);
    const uint64_t value = uint64_t(generation) << DTL_GENERATION_SHIFT |
                           uint64_t(listener + 1) << DTL_LISTENER_SHIFT |
                           uint64_t(connection);
    return reinterpret_cast<DtlHandle>(uintptr_t(value));
}

bool DtlResolve(DtlHandle handle, DtlEnd &end) {
    const uint64_t value = reinterpret_cast<uintptr_t>(handle);
    end.generation = uint32_t(value >> DTL_GENERATION_SHIFT);
    end.listener = int((value >> DTL_LISTENER_SHIFT) & DTL_DESCRIPTOR_MASK) - 1;
    end.connection = int(value & DTL_DESCRIPTOR_MASK);
    if (end.generation != 0 && DtlOwnedBy(end.connection, end.generation) &&
        (end.listener < 0 || DtlOwnedBy(end.listener, end.generation)))
        return true;
    errno = EBADF;
    return false;
}

void DtlRetire(const DtlEnd &end) {
    DtlSlots[end.connection].store(0, std::memory_order_relaxed);
    if (end.listener >= 0)
        DtlSlots[end.listener].store(0, std::memory_order_relaxed);
}

uint32_t DtlKeptWord(const DtlEnd &end, int descriptor) {
    const uint64_t slot = DtlSlots[descriptor].load(std::memory_order_relaxed);
    return DtlGenerationIn(slot) == end.generation ? uint32_t(slot) : 0;
}

void DtlKeepWord(const DtlEnd &end, int descriptor, uint32_t word) {
    std::atomic<uint64_t> &slot = DtlSlots[descriptor];
    uint64_t current = slot.load(std::memory_order_relaxed);
    while (DtlGenerationIn(current) == end.generation &&
           !slot.compare_exchange_weak(current, DtlSlotValue(end.generation, word),
                                       std::memory_order_relaxed))
        ;
}
