// The data path when the OS fails it: each call site failing in turn fails
// the transfer with that call's errno, leaks no descriptor, and leaves the
// next connection working; a send stopped part-way never lets a later
// write's header reach the peer as data.
#include "DtlConnectedPair.h"
#include "posix/DtlInterposedCalls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <string>
#include <vector>

namespace {

size_t OpenDescriptors() {
    size_t count = 0;
    if (DIR *listing = opendir("/proc/self/fd")) {
        while (readdir(listing) != nullptr)
            ++count;
        closedir(listing);
    }
    return count;
}

class FaultInjection : public DtlConnectedPair {
protected:
    void TearDown() override {
        DtlDisarmFaults();
        DtlConnectedPair::TearDown();
    }
};

TEST_F(FaultInjection, ASendStoppedPartWayNeverLetsALaterHeaderThrough) {
    // Small writes leave in one send; large ones in one sendmsg, whose rest
    // goes out in a send.
    struct Stop {
        DtlCall first, second;
        unsigned secondNth;
        uint32_t size;
    };
    for (const Stop &stop : {Stop{DtlCall::Send, DtlCall::Send, 2, 1000}, Stop{DtlCall::Sendmsg, DtlCall::Send, 1, 8000}}) {
        const DtlCall call = stop.first;
        const uint32_t size = stop.size;
        std::string block(size, 'x');
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = char('a' + i % 26);
        DtlArmFaults({{call, 1, 0, 4 + 100}, {stop.second, stop.secondNth, ENOBUFS}});
        errno = 0;
        EXPECT_EQ(dtl.SendData(client, block.data(), size), 0) << DtlCallName(call);
        EXPECT_EQ(errno, ENOBUFS) << DtlCallName(call);
        DtlDisarmFaults();
        EXPECT_EQ(dtl.SendData(client, "HELLO", 5), 0) << "the connection stays broken";

        std::string received(size, '.');
        EXPECT_EQ(dtl.WaitForData(server, &received[0], size), 0);
        EXPECT_EQ(received.substr(0, 100), block.substr(0, 100));
        EXPECT_EQ(received.find_first_not_of('.', 100), std::string::npos) << DtlCallName(call);
        char after[5] = {};
        errno = 0;
        EXPECT_EQ(dtl.WaitForData(server, after, 5), 0) << DtlCallName(call);
        EXPECT_EQ(errno, EPIPE);
        EXPECT_EQ(std::string(after, 5), std::string(5, '\0')) << "a header read as data";

        dtl.Disconnect(client);
        dtl.Close(server);
        server = dtl.Create();
        client = dtl.Connect(nullptr);
        ASSERT_EQ(dtl.WaitForConnect(server), server);
    }
}

struct DataFault {
    DtlCall call;
    uint32_t size;
    bool sending;
    uint32_t alreadyRead = 0; // taken by an earlier read, so the failing one is owed the rest
};

TEST_F(FaultInjection, EachDataCallFailingFailsTheTransferAndLeaksNothing) {
    const std::vector<DataFault> faults = {
        // A block up to 4 KiB goes in one copy with send and recv, a larger
        // one in two parts with sendmsg and recvmsg.
        {DtlCall::Send, 64, true},      {DtlCall::Send, 4096, true},
        {DtlCall::Sendmsg, 4097, true}, {DtlCall::Recv, 64, false},
        {DtlCall::Recv, 4096, false},   {DtlCall::Recvmsg, 4097, false},
        {DtlCall::Send, 0, true},       {DtlCall::Recv, 0, false},
        {DtlCall::Recv, 100, false, 40},
    };
    const size_t descriptors = OpenDescriptors();
    for (const DataFault &fault : faults) {
        const std::string what = std::string(DtlCallName(fault.call)) + " " +
                                 std::to_string(fault.size) + " after " +
                                 std::to_string(fault.alreadyRead);
        std::vector<char> block(fault.size + 1, 'q');
        if (!fault.sending) {
            ASSERT_EQ(dtl.SendData(client, block.data(), fault.size), 1) << what;
            if (fault.alreadyRead > 0) { // a zero-count read would wait for data
                ASSERT_EQ(dtl.WaitForData(server, block.data(), fault.alreadyRead), 1) << what;
            }
        }
        DtlArmFaults({{fault.call, 1, EIO}});
        errno = 0;
        const uint32_t count = fault.size - fault.alreadyRead;
        const int32_t result = fault.sending ? dtl.SendData(client, block.data(), count)
                                             : dtl.WaitForData(server, block.data(), count);
        DtlDisarmFaults();
        EXPECT_EQ(result, 0) << what;
        EXPECT_EQ(errno, EIO) << what;

        dtl.Disconnect(client);
        dtl.Close(server);
        server = dtl.Create();
        client = dtl.Connect(nullptr);
        ASSERT_EQ(dtl.WaitForConnect(server), server) << what;
        EXPECT_EQ(OpenDescriptors(), descriptors) << what << ": a descriptor leaked";
        char reply[4];
        ASSERT_EQ(dtl.SendData(server, "next", 4), 1) << what;
        ASSERT_EQ(dtl.WaitForData(client, reply, 4), 1) << what;
        EXPECT_EQ(std::string(reply, 4), "next") << what;
    }
}

} // namespace
