// Eight connections at once, each carrying 2000 checksummed round trips,
// with nothing lost, added or mixed between connections.
#include "DtlRoad.h"
#include "DtlTestLibrary.h"
#include "DtlTestPlatform.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Soak, EightConnectionsTimesTwoThousandRoundTrips) {
    constexpr uint32_t connections = 8, trips = 2000;
    // No fixture is used, so the test pairs Init and Cleanup on the shared library itself.
    const DtlLibrary &dtl = DtlLibrary::Shared();
    dtl.Init();
    std::vector<DtlHandle> instances;
    // All eight instances exist before the client process starts, so each of its connections has
    // one to open.
    for (uint32_t c = 0; c < connections; ++c) {
        instances.push_back(dtl.Create());
        ASSERT_NE(instances.back(), nullptr);
    }
    // The seed differs on each run, so the failure messages print it to let a failing run be
    // repeated.
    const uint32_t seed = std::random_device{}();
    DtlTestProcess clients = DtlTestProcess::Start(
        "dtl_peer", {"soak-client", std::to_string(connections),
                     std::to_string(trips), std::to_string(seed)});
    // Sized up front so the vector never reallocates while threads run. Each thread writes only
    // its own element, and the results are read after the joins, so no lock is needed.
    std::vector<DtlRoadServed> served(connections);
    std::vector<std::thread> servers;
    for (uint32_t c = 0; c < connections; ++c)
        servers.emplace_back([&, c] {
            if (dtl.WaitForConnect(instances[c]) == instances[c])
                served[c] = DtlRoadServe(dtl, instances[c]);
            dtl.Close(instances[c]);
        });
    for (std::thread &server : servers)
        server.join();
    for (uint32_t c = 0; c < connections; ++c) {
        EXPECT_EQ(served[c].requests, trips) << "connection " << c << " seed " << seed;
        EXPECT_EQ(served[c].corrupt, 0u) << "connection " << c << " seed " << seed;
    }
    EXPECT_EQ(clients.Wait(60000), 0) << "a client saw a wrong reply, seed " << seed;
    dtl.Cleanup();
}

} // namespace
