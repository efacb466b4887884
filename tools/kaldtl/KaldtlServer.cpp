// kaldtl serve: every client on a thread of its own, with instances free
// for the next clients at all times; output blocks are written whole, one at
// a time.
#include "KaldtlServer.h"

#include "KalDtlPipe.h"
#include "KaldtlConnection.h"
#include "KaldtlMessages.h"
#include "KaldtlPlatform.h"
#include "KaldtlStreams.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Free instances: two at least, so one is free while the other takes a
// client; each time a client takes the last free one, a crowd is coming and
// twice as many are kept free, up to a limit. Instances waiting for a
// client cannot be called off, so the number never shrinks.
constexpr int MinimumFree = 2, MaximumFree = 64;

class Server {
public:
    explicit Server(const Options &options) : options_(options) {}

    int ServeOneClient() {
        KaldtlClearLastError();
        const DtlHandle instance = KalDtlCreate();
        if (instance == nullptr)
            return Failed(options_, "KalDtlCreate", KALDTL_EXIT_NO_CLIENT);
        const int result = !AwaitClient(instance)
                               ? Failed(options_, "KalDtlWaitForConnect", KALDTL_EXIT_NO_CLIENT)
                               : ServeClient(instance, "");
        KalDtlClose(instance);
        return result;
    }

    // Ends the process, with that exit code, only when the pipe or standard
    // output fails.
    [[noreturn]] void ServeEveryClient() {
        StartListeners(MinimumFree);
        std::unique_lock<std::mutex> lock(mutex_);
        failed_.wait(lock, [this] { return exitCode_ != KALDTL_EXIT_OK; });
        // The other clients' threads may be blocked in the library; ending
        // the process ends them, and the lock held keeps any block whole.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(exitCode_);
    }

private:
    // The instances are made here, before the caller serves its own client,
    // so a live instance is always there for the next client to find: one
    // made on the new thread could come after every served one had closed,
    // and a client looking then would find no server.
    void StartListeners(int count) {
        for (int listener = 0; listener < count; ++listener) {
            KaldtlClearLastError();
            const DtlHandle instance = KalDtlCreate();
            if (instance == nullptr)
                return Stop(Failed(options_, "KalDtlCreate", KALDTL_EXIT_NO_CLIENT));
            {
                std::lock_guard<std::mutex> lock(freeMutex_);
                ++free_;
            }
            std::thread(&Server::Listen, this, instance).detach();
        }
    }

    void Listen(DtlHandle instance) {
        if (!AwaitClient(instance))
            return Stop(Failed(options_, "KalDtlWaitForConnect", KALDTL_EXIT_NO_CLIENT));
        const uint64_t client = ++clients_;
        StartListeners(ListenersWanted());
        // A failed transfer is that client's alone: its connection is closed
        // and the others are served on.
        const int result = ServeClient(instance, "closing client " + std::to_string(client) + ": ");
        KalDtlClose(instance);
        if (result != KALDTL_EXIT_OK && result != KALDTL_EXIT_TRANSFER)
            Stop(result);
    }

    // Called as a client takes its instance: how many more to create.
    int ListenersWanted() {
        std::lock_guard<std::mutex> lock(freeMutex_);
        --free_;
        if (free_ == 0)
            wantedFree_ = std::min(wantedFree_ * 2, MaximumFree);
        return std::max(0, wantedFree_ - free_);
    }

    void Stop(int exitCode) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (exitCode_ == KALDTL_EXIT_OK)
            exitCode_ = exitCode;
        failed_.notify_one();
    }

    // Serves one client until it leaves or --count blocks have passed;
    // client names it in messages.
    int ServeClient(DtlHandle instance, const std::string &client) {
        std::vector<char> block(options_.size);
        for (uint32_t served = 0; !options_.Given("--count") || served < options_.count;
             ++served) {
            KaldtlClearLastError();
            if (KalDtlWaitForData(instance, block.data(), options_.size) != 1)
                return HowTransferFailed() == TransferEnd::PeerClosed
                           ? KALDTL_EXIT_OK // the client left
                           : TransferFailed(options_, client + "KalDtlWaitForData", options_.size,
                                            SameSize);
            if (options_.echo) {
                KaldtlClearLastError();
                if (KalDtlSendData(instance, block.data(), options_.size) != 1)
                    return HowTransferFailed() == TransferEnd::PeerClosed
                               ? KALDTL_EXIT_OK
                               : Failed(options_, client + "KalDtlSendData", KALDTL_EXIT_TRANSFER);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (const int error = WriteOutput(block))
                return StreamFailed(options_.command, "cannot write standard output", error);
        }
        return KALDTL_EXIT_OK;
    }

    const Options &options_;
    std::atomic<uint64_t> clients_{0};
    std::mutex freeMutex_; // the two counts below
    int free_ = 0;         // instances waiting for a client
    int wantedFree_ = MinimumFree;
    std::mutex mutex_; // standard output, and the exit code
    std::condition_variable failed_;
    int exitCode_ = KALDTL_EXIT_OK;
};

} // namespace

int Serve(const Options &options) {
    Server server(options);
    if (options.once)
        return server.ServeOneClient();
    server.ServeEveryClient();
}
