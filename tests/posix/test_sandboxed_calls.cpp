// A sandbox that refuses one system call, both peers under it: each
// refusal is either worked around with the same contract, or fails the
// export clearly, with the refused call's errno, and never leaves a peer
// waiting for nothing.  The peers are C hosts started under dtl_refuse.
#include "DtlTestPlatform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

namespace {

constexpr uint32_t DTL_PEER_LIMIT_MS = 30000;

struct DtlRefusalCase {
    const char *call;
    int error;
    const char *serverRole, *clientRole; // a null client: the server fails alone
    bool works;                          // else the server fails with error
};

// The roles are dtl_c_host's: a flush-server's close must wait for its slow
// reader, the busy-clients' second connect must wait for the next instance.
const DtlRefusalCase DtlRefusals[] = {
    // The unread-bytes ioctl: the close waits another way.
    {"ioctl-unread", EPERM, "flush-server", "slow-reader", true},
    {"ioctl-unread", ENOTTY, "flush-server", "slow-reader", true},
    // Datagram sockets: no doorbells, no datagram probes; a busy wait polls.
    {"socket-datagram", EACCES, "busy-server", "busy-clients", true},
    {"socket-datagram", EACCES, "echo-server-small", "echo-client-small", true},
    // A listing: the clients cannot find an instance, so the server does
    // not create one to wait on.
    {"getdents64", EPERM, "echo-server-small", "echo-client-small", false},
    // The no-replace move: a link, which cannot replace either.
    {"renameat2", ENOSYS, "echo-server-small", "echo-client-small", true},
    {"renameat2", EPERM, "echo-server-small", "echo-client-small", true},
    {"accept4", EPERM, "echo-server-small", "echo-client-small", false},
    {"dup3", EPERM, "echo-server-small", "echo-client-small", false},
    {"getsockopt", EPERM, "echo-server-small", "echo-client-small", false},
    {"socket-cloexec", EPERM, "echo-server-small", nullptr, false},
    {"fcntl-dupfd-cloexec", EPERM, "echo-server-small", nullptr, false},
};

void PrintTo(const DtlRefusalCase &refusal, std::ostream *out) {
    *out << refusal.call << " refused with " << refusal.error;
}

std::string DtlReadAll(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SandboxedCalls : public ::testing::TestWithParam<DtlRefusalCase> {
protected:
    DtlTestProcess StartRefused(const char *role, const std::string &errorFile) {
        const DtlRefusalCase &refusal = GetParam();
        return DtlTestProcess::Start(
            "dtl_refuse",
            {refusal.call, std::to_string(refusal.error), DtlTestExecutableDir() + "dtl_c_host",
             role},
            DtlTestStdio{"", "", errorFile});
    }
};

TEST_P(SandboxedCalls, WorkAroundOrFailClearly) {
    const DtlRefusalCase &refusal = GetParam();
    const std::string serverErrors = DtlTestExecutableDir() + "refused-server.err";
    const std::string clientErrors = DtlTestExecutableDir() + "refused-client.err";
    DtlTestProcess server = StartRefused(refusal.serverRole, serverErrors);
    const int clientExit = refusal.clientRole == nullptr
                               ? 0
                               : StartRefused(refusal.clientRole, clientErrors).Wait(DTL_PEER_LIMIT_MS);
    const int serverExit = server.Wait(DTL_PEER_LIMIT_MS);
    ASSERT_NE(serverExit, -1) << "the server still waits, for a client that cannot come";
    if (refusal.works) {
        EXPECT_EQ(serverExit, 0) << DtlReadAll(serverErrors);
        EXPECT_EQ(clientExit, 0) << DtlReadAll(clientErrors);
        return;
    }
    const std::string said = DtlReadAll(serverErrors);
    EXPECT_EQ(serverExit, 1) << said;
    EXPECT_NE(said.find("(errno " + std::to_string(refusal.error) + ")"), std::string::npos)
        << said;
    EXPECT_NE(clientExit, -1) << "the client still waits";
}

INSTANTIATE_TEST_SUITE_P(OneCallEach, SandboxedCalls, ::testing::ValuesIn(DtlRefusals),
                         [](const ::testing::TestParamInfo<DtlRefusalCase> &info) {
                             std::string name = std::string(info.param.call) + "_" +
                                                std::to_string(info.param.error);
                             for (char &c : name)
                                 if (c == '-')
                                     c = '_';
                             return name + "_" + std::to_string(info.index);
                         });

} // namespace
