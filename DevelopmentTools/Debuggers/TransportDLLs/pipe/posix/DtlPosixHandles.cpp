// Handles and what is kept per connection, in one slot per descriptor that
// holds the owning connection's generation beside its word; a forked child
// starts with every slot free.
#include "DtlPosixHandles.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace {

// A handle is the connection's descriptor in its low 16 bits and the
// generation above them: 32 bits of it where pointers have 64, 16 where
// they have 32.  The listener is kept per connection, so both widths take
// the same path.
constexpr int DTL_DESCRIPTOR_LIMIT = 65535; // a descriptor fits in 16 bits
constexpr unsigned DTL_HANDLE_GENERATION_SHIFT = 16;
constexpr uintptr_t DTL_DESCRIPTOR_MASK = 0xFFFF;
constexpr uint32_t DTL_GENERATION_MASK = sizeof(uintptr_t) >= 8 ? UINT32_MAX : 0xFFFF;
constexpr unsigned DTL_SLOT_GENERATION_SHIFT = 32;

// Generation in the high half, the kept word in the low half.
std::atomic<uint64_t> DtlSlots[DTL_DESCRIPTOR_LIMIT];
// Each connection's listener, plus one: 0 for a client end.
std::atomic<uint16_t> DtlListeners[DTL_DESCRIPTOR_LIMIT];
// Calls under way on each connection's handle.
std::atomic<uint32_t> DtlUsers[DTL_DESCRIPTOR_LIMIT];
std::atomic<uint32_t> DtlLastGeneration{0};
// The highest descriptor ever issued, so a fork's child walks only that far.
std::atomic<int> DtlHighestIssued{-1};

static_assert(std::atomic<uint64_t>::is_always_lock_free &&
                  std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free,
              "the fork child's walk may only use lock-free atomics");

uint32_t DtlNextGeneration() {
    for (;;) {
        const uint32_t generation =
            (DtlLastGeneration.fetch_add(1, std::memory_order_relaxed) + 1) & DTL_GENERATION_MASK;
        // 0 marks a free slot; all ones would make an all-ones handle.
        if (generation != 0 && generation != DTL_GENERATION_MASK)
            return generation;
    }
}

uint32_t DtlGenerationIn(uint64_t slot) { return uint32_t(slot >> DTL_SLOT_GENERATION_SHIFT); }

uint64_t DtlSlotValue(uint32_t generation, uint32_t word) {
    return uint64_t(generation) << DTL_SLOT_GENERATION_SHIFT | word;
}

bool DtlOwnedBy(int descriptor, uint32_t generation) {
    return descriptor >= 0 && descriptor < DTL_DESCRIPTOR_LIMIT &&
           DtlGenerationIn(DtlSlots[descriptor].load()) == generation;
}

// The fields of a handle, whether or not it is live: a listener read for a
// stale handle belongs to a later connection, whose generation differs.
DtlEnd DtlDecode(DtlHandle handle) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    const int connection = int(value & DTL_DESCRIPTOR_MASK);
    const int listener =
        connection < DTL_DESCRIPTOR_LIMIT
            ? int(DtlListeners[connection].load(std::memory_order_relaxed)) - 1
            : -1;
    // Bits above the generation make a handle never issued: generation 0.
    const uintptr_t generation = value >> DTL_HANDLE_GENERATION_SHIFT;
    return DtlEnd{connection, listener,
                  generation <= DTL_GENERATION_MASK ? uint32_t(generation) : 0};
}

bool DtlIsLive(const DtlEnd &end) {
    return end.generation != 0 && DtlOwnedBy(end.connection, end.generation) &&
           (end.listener < 0 || DtlOwnedBy(end.listener, end.generation));
}

bool DtlFailBadHandle() {
    errno = EBADF;
    return false;
}

void DtlNoteIssued(int descriptor) {
    int highest = DtlHighestIssued.load();
    while (descriptor > highest && !DtlHighestIssued.compare_exchange_weak(highest, descriptor))
        ;
}

// A child inherits no handle, as a Windows child is never given one: its
// copies of the parent's descriptors are closed and their slots freed, so
// its calls on them fail as on released handles and nothing it does reaches
// the parent's ends, which die with the parent.  The calls the parent's
// threads had under way are not the child's to wait for.  Only close and
// atomic stores: the child of a threaded process may call nothing else.
void DtlForgetInheritedHandles() {
    const int highest = DtlHighestIssued.load(std::memory_order_relaxed);
    for (int descriptor = 0; descriptor <= highest; ++descriptor) {
        if (DtlGenerationIn(DtlSlots[descriptor].load(std::memory_order_relaxed)) == 0)
            continue;
        close(descriptor);
        DtlSlots[descriptor].store(0, std::memory_order_relaxed);
        DtlUsers[descriptor].store(0, std::memory_order_relaxed);
    }
}

// Registered with this library's own image, so an unload takes it back.
const int DtlForkHandler = pthread_atfork(nullptr, nullptr, DtlForgetInheritedHandles);

} // namespace

bool DtlFitsHandle(int descriptor) {
    if (descriptor < DTL_DESCRIPTOR_LIMIT)
        return true;
    close(descriptor);
    errno = EMFILE;
    return false;
}

void DtlCloseKeepingError(int descriptor) {
    const int error = errno;
    close(descriptor);
    errno = error;
}

DtlHandle DtlIssueHandle(int connection, int listener) {
    const uint32_t generation = DtlNextGeneration();
    // Noted first, so a fork that sees the slots also walks to them.
    DtlNoteIssued(connection > listener ? connection : listener);
    DtlSlots[connection].store(DtlSlotValue(generation, 0), std::memory_order_relaxed);
    if (listener >= 0)
        DtlSlots[listener].store(DtlSlotValue(generation, 0), std::memory_order_relaxed);
    DtlListeners[connection].store(uint16_t(listener + 1), std::memory_order_relaxed);
    return reinterpret_cast<DtlHandle>(uintptr_t(generation) << DTL_HANDLE_GENERATION_SHIFT |
                                       uintptr_t(connection));
}

DtlUse::DtlUse(DtlHandle handle) : end(DtlDecode(handle)), held_(false) {
    if (end.connection >= DTL_DESCRIPTOR_LIMIT) {
        DtlFailBadHandle();
        return;
    }
    // Counted before the check, so a retire either sees this call or this
    // call sees the retire (both sides sequentially consistent).
    DtlUsers[end.connection].fetch_add(1);
    held_ = DtlIsLive(end);
    if (!held_) {
        DtlUsers[end.connection].fetch_sub(1);
        DtlFailBadHandle();
    }
}

DtlUse::~DtlUse() {
    if (held_)
        DtlUsers[end.connection].fetch_sub(1);
}

bool DtlUse::Retired() const { return !DtlIsLive(end); }

bool DtlRetire(DtlHandle handle, DtlEnd &end, uint32_t &listenerWord) {
    end = DtlDecode(handle);
    if (end.connection >= DTL_DESCRIPTOR_LIMIT || !DtlIsLive(end))
        return DtlFailBadHandle();
    // One teardown wins; a second, racing one, finds the handle gone.
    uint64_t slot = DtlSlots[end.connection].load();
    do
        if (DtlGenerationIn(slot) != end.generation)
            return DtlFailBadHandle();
    while (!DtlSlots[end.connection].compare_exchange_weak(slot, 0));
    listenerWord = end.listener >= 0 ? uint32_t(DtlSlots[end.listener].exchange(0)) : 0;
    return true;
}

void DtlAwaitLastUse(const DtlEnd &end) {
    // The calls were woken; they leave within microseconds.
    const timespec pause{0, 50000};
    while (DtlUsers[end.connection].load() != 0)
        nanosleep(&pause, nullptr);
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
