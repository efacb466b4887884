// dtl_cost: what the library costs over the raw socket.  Two processes do
// request/reply round trips of the same sizes, through the library and
// through a raw AF_UNIX stream pair, in interleaved batches, and the median
// time per round trip of each is printed with their ratio.
#include "KalDtlPipe.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t Sizes[] = {1, 64, 1002, 4096};
constexpr int Batches = 15;
constexpr int TripsPerBatch = 2000;

// A stream socket may move fewer bytes than asked, so this loops until count bytes are through: a
// 4096-byte recv that yields 1000 continues at offset 1000 for the other 3096. An error or the
// peer's end of stream gives false. MSG_NOSIGNAL turns a send to a closed peer into an error
// instead of a SIGPIPE that would kill the process.
bool RawExactly(int fd, char *bytes, size_t count, bool sending) {
    for (size_t done = 0; done < count;) {
        const ssize_t n = sending ? send(fd, bytes + done, count - done, MSG_NOSIGNAL)
                                  : recv(fd, bytes + done, count - done, 0);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// The echoing side: the same schedule as the timing side, raw then library.
int Echo(int raw) {
    KalDtlInit();
    const DtlHandle instance = KalDtlCreate();
    char ready = 1;
    // The ready byte goes out only after the instance exists, so the timing side does not try to
    // connect before there is one.
    if (instance == nullptr || !RawExactly(raw, &ready, 1, true) ||
        KalDtlWaitForConnect(instance) == nullptr)
        return 1;
    // Must hold the largest entry of Sizes, as must the request and reply buffers in main.
    std::vector<char> buffer(4096);
    // Batch, size and raw-before-library order must match the loops in main; if they differ, each
    // side can wait for bytes the other never sends.
    for (int batch = 0; batch < Batches; ++batch)
        for (const uint32_t size : Sizes) {
            for (int trip = 0; trip < TripsPerBatch; ++trip)
                if (!RawExactly(raw, buffer.data(), size, false) ||
                    !RawExactly(raw, buffer.data(), size, true))
                    return 2;
            for (int trip = 0; trip < TripsPerBatch; ++trip)
                if (KalDtlWaitForData(instance, buffer.data(), size) != 1 ||
                    KalDtlSendData(instance, buffer.data(), size) != 1)
                    return 3;
        }
    KalDtlClose(instance);
    return 0;
}

// Takes a copy, so sorting leaves the caller's samples in order. With 15 batches it picks index 7,
// the middle one; the list must not be empty.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Trip> double MicrosecondsPerTrip(Trip trip) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < TripsPerBatch; ++i)
        if (!trip()) {
            std::fprintf(stderr, "dtl_cost: a round trip failed\n");
            std::exit(1);
        }
    // The mean over the batch: 10000 us for 2000 trips gives 5 us.
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
               .count() / TripsPerBatch;
}

} // namespace

int main() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 1;
    // Forks before KalDtlInit, so each process initialises the library for itself.
    const pid_t echo = fork();
    if (echo == 0) {
        close(pair[0]);
        // _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(Echo(pair[1]));
    }
    // With the echo side's end closed here, its death shows up as end of stream rather than a recv
    // that blocks forever.
    close(pair[1]);
    const int raw = pair[0];
    char ready = 0;
    KalDtlInit();
    DtlHandle client = nullptr;
    if (!RawExactly(raw, &ready, 1, false))
        return 1;
    while ((client = KalDtlConnect(nullptr)) == nullptr)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::vector<char> request(4096, 'q'), reply(4096);
    std::vector<std::vector<double>> rawTimes(std::size(Sizes)), libraryTimes(std::size(Sizes));
    for (int batch = 0; batch < Batches; ++batch)
        for (size_t s = 0; s < std::size(Sizes); ++s) {
            const uint32_t size = Sizes[s];
            rawTimes[s].push_back(MicrosecondsPerTrip([&] {
                return RawExactly(raw, request.data(), size, true) &&
                       RawExactly(raw, reply.data(), size, false);
            }));
            libraryTimes[s].push_back(MicrosecondsPerTrip([&] {
                return KalDtlSendAndWait(client, request.data(), size, reply.data(), size) == 1;
            }));
        }
    KalDtlDisconnect(client);
    int status = 0;
    waitpid(echo, &status, 0);

    std::printf("round trip   raw AF_UNIX    library    library/raw  (median of %d batches of %d)\n",
                Batches, TripsPerBatch);
    for (size_t s = 0; s < std::size(Sizes); ++s) {
        const double rawMedian = Median(rawTimes[s]), libraryMedian = Median(libraryTimes[s]);
        std::printf("%6u B   %9.2f us  %9.2f us   %9.3f\n", Sizes[s], rawMedian, libraryMedian,
                    libraryMedian / rawMedian);
    }
    // A nonzero Echo result or a death by signal fails the run, even though the table has been
    // printed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
