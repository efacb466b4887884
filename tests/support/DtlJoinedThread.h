// A thread that is joined when it goes out of scope, so a failed ASSERT that
// returns early reports its failure instead of ending the run in
// std::terminate, and the remaining cases still run.
#ifndef DTL_JOINED_THREAD_H
#define DTL_JOINED_THREAD_H

#include <thread>
#include <utility>

class DtlJoinedThread {
public:
    template <typename Function>
    explicit DtlJoinedThread(Function &&function) : thread_(std::forward<Function>(function)) {}
    ~DtlJoinedThread() { Join(); }
    DtlJoinedThread(const DtlJoinedThread &) = delete;
    DtlJoinedThread &operator=(const DtlJoinedThread &) = delete;

    void Join() {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::thread thread_;
};

#endif
