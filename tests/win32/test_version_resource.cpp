// The DLL's version resource, as Explorer's file properties and installers
// read it: the project's version and the names a user looks for.
#include "DtlTestLibrary.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each test gets a new fixture, so the resource is loaded again for each one and the test bodies
// only query it.
class VersionResource : public ::testing::Test {
protected:
    // VerQueryValueA hands back pointers into this buffer, so it must not be resized while a
    // queried value is in use.
    std::vector<char> info;

    void SetUp() override {
        const std::string path = DtlLibraryPath();
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
        // A fatal failure in SetUp makes gtest skip the test body, so no test queries an empty
        // buffer.
        ASSERT_NE(size, 0u) << "no version resource in " << path;
        info.resize(size);
        ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));
    }

    std::string Value(const std::string &name) {
        void *value = nullptr;
        UINT length = 0;
        // Only the 040904B0 string table is searched; a string stored under another table alone
        // reads as missing.
        const std::string key = "\\StringFileInfo\\040904B0\\" + name;
        // The marker stands in for a null or empty value, so a comparison fails with readable
        // text.
        if (!VerQueryValueA(info.data(), key.c_str(), &value, &length) || length == 0)
            return "(missing)";
        return static_cast<const char *>(value);
    }
};

TEST_F(VersionResource, NumbersAreTheProjectVersion) {
    void *value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto *fixed = static_cast<const VS_FIXEDFILEINFO *>(value);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // MAKELONG takes the low word first: version 1.2.3 gives 0x00010002 here and 0x00030000 below,
    // the fourth part being 0.
    const DWORD high = MAKELONG(DTL_EXPECTED_VERSION_MINOR, DTL_EXPECTED_VERSION_MAJOR);
    const DWORD low = MAKELONG(0, DTL_EXPECTED_VERSION_PATCH);
    EXPECT_EQ(fixed->dwFileVersionMS, high);
    EXPECT_EQ(fixed->dwFileVersionLS, low);
    EXPECT_EQ(fixed->dwProductVersionMS, high);
    EXPECT_EQ(fixed->dwProductVersionLS, low);
    EXPECT_EQ(fixed->dwFileType, DWORD(VFT_DLL));
}

TEST_F(VersionResource, StringsNameTheFileAndItsVersion) {
    const struct {
        const char *name, *expected;
    } strings[] = {
        {"FileVersion", DTL_EXPECTED_VERSION},
        {"ProductVersion", DTL_EXPECTED_VERSION},
        {"FileDescription", DTL_EXPECTED_DESCRIPTION},
        {"OriginalFilename", "KalDtlPipe.dll"},
        {"InternalName", "KalDtlPipe"},
        {"ProductName", "KalDtl pipe"},
    };
    for (const auto &string : strings)
        EXPECT_EQ(Value(string.name), string.expected) << string.name;
    // Only the licence name is looked for, so the rest of the line may change; "(missing)" fails
    // too.
    EXPECT_NE(Value("LegalCopyright").find("MIT License"), std::string::npos);
}

} // namespace
