// Runs a blocking call on its own thread and gives up waiting after a time
// limit, so a call that hangs fails the test instead of stalling the run.
#ifndef DTL_WITHIN_H
#define DTL_WITHIN_H

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

template <typename Result>
std::optional<Result> DtlWithin(std::chrono::milliseconds limit,
                                std::function<Result()> call) {
    auto promise = std::make_shared<std::promise<Result>>();
    std::future<Result> result = promise->get_future();
    // Detached: a hung call must not keep the test from reporting it.
    std::thread([promise, call] { promise->set_value(call()); }).detach();
    if (result.wait_for(limit) != std::future_status::ready)
        return std::nullopt;
    return result.get();
}

#endif
