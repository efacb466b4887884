// The built DLL file itself: exactly the ten exports, only system imports,
// no runtime, the hardening flags, and the small footprint.
#include "DtlTestLibrary.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

std::string Upper(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class BinaryTables : public ::testing::Test {
protected:
    std::vector<char> file;
    const IMAGE_NT_HEADERS *nt = nullptr;

    void SetUp() override {
        std::ifstream in(DtlLibraryPath(), std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), {});
        ASSERT_GT(file.size(), sizeof(IMAGE_DOS_HEADER));
        const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(file.data());
        ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
        nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(file.data() + dos->e_lfanew);
        ASSERT_EQ(nt->Signature, DWORD(IMAGE_NT_SIGNATURE));
    }

    // The file offset of a relative virtual address.
    const char *At(DWORD rva) const {
        const IMAGE_SECTION_HEADER *section = IMAGE_FIRST_SECTION(nt);
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section)
            if (rva >= section->VirtualAddress &&
                rva < section->VirtualAddress + section->Misc.VirtualSize)
                return file.data() + section->PointerToRawData +
                       (rva - section->VirtualAddress);
        ADD_FAILURE() << "address " << rva << " is in no section";
        return file.data();
    }
    const IMAGE_DATA_DIRECTORY &Directory(int entry) const {
        return nt->OptionalHeader.DataDirectory[entry];
    }
};

// What a host relies on, whichever linker laid the table out (ordinal base
// and slot count differ between linkers): the ten plain names, each
// resolvable, and nothing reachable by ordinal alone.
TEST_F(BinaryTables, ExportsExactlyTheTenByName) {
    const auto *exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(
        At(Directory(IMAGE_DIRECTORY_ENTRY_EXPORT).VirtualAddress));
    const auto *names = reinterpret_cast<const DWORD *>(At(exports->AddressOfNames));
    std::set<std::string> exported;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        exported.insert(At(names[i]));
    const std::set<std::string> ten{
        "KalDtlInit", "KalDtlCleanup", "KalDtlCreate", "KalDtlWaitForConnect",
        "KalDtlClose", "KalDtlConnect", "KalDtlDisconnect", "KalDtlSendData",
        "KalDtlWaitForData", "KalDtlSendAndWait"};
    EXPECT_EQ(exported, ten);
    EXPECT_STREQ(At(exports->Name), "KalDtlPipe.dll");

    const auto *functions = reinterpret_cast<const DWORD *>(At(exports->AddressOfFunctions));
    const DWORD *const functionsEnd = functions + exports->NumberOfFunctions;
    EXPECT_EQ(std::count_if(functions, functionsEnd, [](DWORD rva) { return rva != 0; }),
              std::ptrdiff_t(exports->NumberOfNames))
        << "an entry exported by ordinal only";

    const HMODULE module = LoadLibraryA(DtlLibraryPath().c_str());
    ASSERT_NE(module, nullptr);
    for (const std::string &name : ten)
        EXPECT_NE(GetProcAddress(module, name.c_str()), nullptr) << name;
    FreeLibrary(module);
}

// SetLastError is there for the one failure no OS call reports: an
// instance owned by a stranger.
TEST_F(BinaryTables, ImportsExactlyItsSystemCallsAndNothingThatAllocates) {
    std::set<std::string> dlls, functions;
    for (const auto *dll = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(
             At(Directory(IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress));
         dll->Name != 0; ++dll) {
        dlls.insert(Upper(At(dll->Name)));
        for (const auto *thunk = reinterpret_cast<const IMAGE_THUNK_DATA *>(
                 At(dll->OriginalFirstThunk));
             thunk->u1.AddressOfData != 0; ++thunk) {
            ASSERT_FALSE(IMAGE_SNAP_BY_ORDINAL(thunk->u1.Ordinal));
            functions.insert(reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(
                                 At(DWORD(thunk->u1.AddressOfData)))->Name);
        }
    }
    EXPECT_EQ(dlls, (std::set<std::string>{"KERNEL32.DLL", "ADVAPI32.DLL"}));
    for (const std::string &function : functions) {
        EXPECT_EQ(function.find("Alloc"), std::string::npos) << function;
        EXPECT_EQ(function.find("Free"), std::string::npos) << function;
        EXPECT_EQ(function.find("Tls"), std::string::npos) << function;
    }
    const std::set<std::string> expected{
        // kernel32: the pipe, its ends, and the last error
        "CreateNamedPipeA", "ConnectNamedPipe", "FlushFileBuffers",
        "DisconnectNamedPipe", "CloseHandle", "CreateFileA", "WaitNamedPipeA",
        "SetNamedPipeHandleState", "WriteFile", "ReadFile", "GetCurrentProcess",
        "GetLastError", "SetLastError",
        // advapi32: the instance's DACL
        "OpenProcessToken", "GetTokenInformation", "CreateWellKnownSid",
        "InitializeAcl", "AddAccessAllowedAce", "InitializeSecurityDescriptor",
        "SetSecurityDescriptorDacl",
        // advapi32: the owner of the instance a client opened
        "GetKernelObjectSecurity", "GetSecurityDescriptorOwner", "EqualSid"};
    EXPECT_EQ(functions, expected) << "ANSI entry points only, and nothing unlisted";
}

TEST_F(BinaryTables, IsHardenedAndCarriesNoRuntime) {
    const WORD flags = nt->OptionalHeader.DllCharacteristics;
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE);
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
    EXPECT_FALSE(nt->FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED)
        << "the loader may not move it";
    // 32-bit code addresses its data absolutely; 64-bit code is relative to
    // the instruction and may need no relocation at all.
    if (sizeof(void *) == 4) {
        EXPECT_NE(Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC).Size, 0u)
            << "ASLR needs relocations";
    }
    EXPECT_EQ(Directory(IMAGE_DIRECTORY_ENTRY_TLS).Size, 0u);
    EXPECT_NE(nt->OptionalHeader.AddressOfEntryPoint, 0u);
    EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
    EXPECT_EQ(nt->FileHeader.Machine, sizeof(void *) == 4
                                          ? IMAGE_FILE_MACHINE_I386
                                          : IMAGE_FILE_MACHINE_AMD64);
    if (sizeof(void *) == 8) {
        EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA);
    }
    EXPECT_LE(file.size(), 12u * 1024) << "a runtime crept in";
}

} // namespace
