// The OS calls a thread makes, counted for the connect row's calls per
// cycle: on Linux the bench exports the libc names of the system calls the
// library and the raw side make, on Windows it redirects the library's
// imports and the raw side's kernel32 imports.  Only a thread that is
// counting adds to a total.
#ifndef DTL_BENCH_CALLS_H
#define DTL_BENCH_CALLS_H

#include <atomic>
#include <cstdint>

// Puts the counting in place before the library is used; stops the bench
// when the library calls something it cannot count.
void DtlStartCountingCalls();

// Adds the calling thread's OS calls to `total` while alive.
class DtlCallsCountedInto {
public:
    explicit DtlCallsCountedInto(std::atomic<uint64_t> &total);
    ~DtlCallsCountedInto();
    DtlCallsCountedInto(const DtlCallsCountedInto &) = delete;
    DtlCallsCountedInto &operator=(const DtlCallsCountedInto &) = delete;
};

#endif
