// A server instance and a client end of this process, connected to each
// other over the real pipe.
#ifndef DTL_CONNECTED_PAIR_H
#define DTL_CONNECTED_PAIR_H

#include "DtlInitialised.h"

class DtlConnectedPair : public DtlInitialised {
protected:
    DtlHandle server = nullptr;
    DtlHandle client = nullptr;

    void SetUp() override {
        DtlInitialised::SetUp();
        server = dtl.Create();
        ASSERT_NE(server, nullptr);
        client = dtl.Connect(nullptr);
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(dtl.WaitForConnect(server), server);
    }
    void TearDown() override {
        dtl.Disconnect(client);
        dtl.Close(server);
        DtlInitialised::TearDown();
    }
};

#endif
