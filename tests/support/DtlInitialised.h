// A test that drives the shared library reference, initialised around it.
#ifndef DTL_INITIALISED_H
#define DTL_INITIALISED_H

#include "DtlTestLibrary.h"

#include <gtest/gtest.h>

class DtlInitialised : public ::testing::Test {
protected:
    const DtlLibrary &dtl = DtlLibrary::Shared();
    void SetUp() override { dtl.Init(); }
    void TearDown() override { dtl.Cleanup(); }
};

#endif
