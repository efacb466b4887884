// The built DLL file itself: exactly the ten exports, only system imports,
// no runtime, the hardening flags, unwind data, and the small footprint.
// It reads the file, so it also checks a DLL this process cannot load:
// DTL_TABLES_DLL names one (the ARM64 build's) and DTL_TABLES_MACHINE its
// machine, in hexadecimal.
#include "DtlImportSlots.h"
#include "DtlTestLibrary.h"
#include "dtl_expected_imports.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

std::string Upper(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string TablesPath() {
    const char *path = std::getenv("DTL_TABLES_DLL");
    return path != nullptr ? path : DtlLibraryPath();
}

WORD ThisMachine() {
    return sizeof(void *) == 4 ? IMAGE_FILE_MACHINE_I386 : IMAGE_FILE_MACHINE_AMD64;
}

WORD ExpectedMachine() {
    const char *machine = std::getenv("DTL_TABLES_MACHINE");
    return machine != nullptr ? static_cast<WORD>(std::strtoul(machine, nullptr, 16))
                              : ThisMachine();
}

// The few fields of the optional header the checks read, from a 32-bit or
// a 64-bit image alike.
struct DtlImage {
    bool wide = false;
    WORD dllCharacteristics = 0;
    DWORD entry = 0;
    const IMAGE_DATA_DIRECTORY *directories = nullptr;
};

template <typename Headers> DtlImage ImageOf(const Headers *nt, bool wide) {
    DtlImage image;
    image.wide = wide;
    image.dllCharacteristics = nt->OptionalHeader.DllCharacteristics;
    image.entry = nt->OptionalHeader.AddressOfEntryPoint;
    image.directories = nt->OptionalHeader.DataDirectory;
    return image;
}

class BinaryTables : public ::testing::Test {
protected:
    std::vector<char> file;
    const IMAGE_FILE_HEADER *header = nullptr;
    const IMAGE_SECTION_HEADER *sections = nullptr;
    DtlImage image;

    void SetUp() override {
        std::ifstream in(TablesPath(), std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), {});
        ASSERT_GT(file.size(), sizeof(IMAGE_DOS_HEADER)) << TablesPath();
        const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(file.data());
        ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
        const char *nt = file.data() + dos->e_lfanew;
        ASSERT_EQ(*reinterpret_cast<const DWORD *>(nt), DWORD(IMAGE_NT_SIGNATURE));
        header = reinterpret_cast<const IMAGE_FILE_HEADER *>(nt + sizeof(DWORD));
        const WORD magic = *reinterpret_cast<const WORD *>(header + 1);
        if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
            image = ImageOf(reinterpret_cast<const IMAGE_NT_HEADERS64 *>(nt), true);
        } else {
            ASSERT_EQ(magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
            image = ImageOf(reinterpret_cast<const IMAGE_NT_HEADERS32 *>(nt), false);
        }
        sections = reinterpret_cast<const IMAGE_SECTION_HEADER *>(
            reinterpret_cast<const char *>(header + 1) + header->SizeOfOptionalHeader);
    }

    const IMAGE_SECTION_HEADER *SectionOf(DWORD rva) const {
        for (WORD i = 0; i < header->NumberOfSections; ++i)
            if (rva >= sections[i].VirtualAddress &&
                rva < sections[i].VirtualAddress + sections[i].Misc.VirtualSize)
                return &sections[i];
        return nullptr;
    }
    bool IsCode(DWORD rva) const {
        const IMAGE_SECTION_HEADER *section = SectionOf(rva);
        return section != nullptr && (section->Characteristics & IMAGE_SCN_MEM_EXECUTE);
    }
    // The file offset of a relative virtual address.
    const char *At(DWORD rva) const {
        const IMAGE_SECTION_HEADER *section = SectionOf(rva);
        if (section == nullptr) {
            ADD_FAILURE() << "address " << rva << " is in no section";
            return file.data();
        }
        return file.data() + section->PointerToRawData + (rva - section->VirtualAddress);
    }
    const IMAGE_DATA_DIRECTORY &Directory(int entry) const {
        return image.directories[entry];
    }
    const IMAGE_EXPORT_DIRECTORY &Exports() const {
        return *reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(
            At(Directory(IMAGE_DIRECTORY_ENTRY_EXPORT).VirtualAddress));
    }
    // Each exported name and the address of its code.
    std::map<std::string, DWORD> ExportedNames() const {
        const IMAGE_EXPORT_DIRECTORY &exports = Exports();
        const auto *names = reinterpret_cast<const DWORD *>(At(exports.AddressOfNames));
        const auto *ordinals = reinterpret_cast<const WORD *>(At(exports.AddressOfNameOrdinals));
        const auto *functions = reinterpret_cast<const DWORD *>(At(exports.AddressOfFunctions));
        std::map<std::string, DWORD> exported;
        for (DWORD i = 0; i < exports.NumberOfNames; ++i)
            exported[At(names[i])] = functions[ordinals[i]];
        return exported;
    }
};

const std::set<std::string> DtlTen{
    "KalDtlInit", "KalDtlCleanup", "KalDtlCreate", "KalDtlWaitForConnect",
    "KalDtlClose", "KalDtlConnect", "KalDtlDisconnect", "KalDtlSendData",
    "KalDtlWaitForData", "KalDtlSendAndWait"};

// What a host relies on, whichever linker laid the table out (ordinal base
// and slot count differ between linkers): the ten plain names, each on code
// of its own file, and nothing reachable by ordinal alone.
TEST_F(BinaryTables, ExportsExactlyTheTenByName) {
    std::set<std::string> exported;
    for (const auto &[name, rva] : ExportedNames()) {
        exported.insert(name);
        EXPECT_TRUE(IsCode(rva)) << name << " is not code of this file (a forwarder?)";
    }
    EXPECT_EQ(exported, DtlTen);
    EXPECT_STREQ(At(Exports().Name), "KalDtlPipe.dll");

    const IMAGE_EXPORT_DIRECTORY &exports = Exports();
    const auto *functions = reinterpret_cast<const DWORD *>(At(exports.AddressOfFunctions));
    const DWORD *const functionsEnd = functions + exports.NumberOfFunctions;
    EXPECT_EQ(std::count_if(functions, functionsEnd, [](DWORD rva) { return rva != 0; }),
              std::ptrdiff_t(exports.NumberOfNames))
        << "an entry exported by ordinal only";

    if (header->Machine != ThisMachine())
        return; // another machine's DLL: its own suite resolves the names
    const HMODULE module = LoadLibraryA(TablesPath().c_str());
    ASSERT_NE(module, nullptr);
    for (const std::string &name : DtlTen)
        EXPECT_NE(GetProcAddress(module, name.c_str()), nullptr) << name;
    FreeLibrary(module);
}

// The imports, by DLL, against the list the ARM64 build makes its import
// libraries from; the recorded-OS fixture redirects the same functions.
// SetLastError is there for the one failure no OS call reports: an
// instance owned by a stranger.
TEST_F(BinaryTables, ImportsExactlyItsSystemCallsAndNothingThatAllocates) {
    std::map<std::string, std::set<std::string>> imported;
    for (const auto *dll = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(
             At(Directory(IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress));
         dll->Name != 0; ++dll) {
        std::set<std::string> &functions = imported[Upper(At(dll->Name))];
        const size_t width = image.wide ? 8 : 4;
        for (const char *thunk = At(dll->OriginalFirstThunk);; thunk += width) {
            uint64_t entry = 0;
            std::memcpy(&entry, thunk, width);
            if (entry == 0)
                break;
            const uint64_t byOrdinal = image.wide ? IMAGE_ORDINAL_FLAG64 : IMAGE_ORDINAL_FLAG32;
            ASSERT_EQ(entry & byOrdinal, 0u) << "an import by ordinal";
            functions.insert(reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(
                                 At(DWORD(entry)))->Name);
        }
    }
    std::map<std::string, std::set<std::string>> expected;
    for (const DtlExpectedImport &import : DtlExpectedImports)
        expected[import.dll].insert(import.function);
    EXPECT_EQ(imported, expected) << "ANSI entry points only, and nothing unlisted";
    for (const auto &[dll, functions] : imported)
        for (const std::string &function : functions) {
            EXPECT_EQ(function.find("Alloc"), std::string::npos) << function;
            EXPECT_EQ(function.find("Free"), std::string::npos) << function;
            EXPECT_EQ(function.find("Tls"), std::string::npos) << function;
        }

    std::set<std::string> listed, redirected;
    for (const DtlExpectedImport &import : DtlExpectedImports)
        listed.insert(import.function);
#define DTL_REDIRECTED(function) redirected.insert(#function);
    DTL_LIBRARY_IMPORTS(DTL_REDIRECTED)
#undef DTL_REDIRECTED
    EXPECT_EQ(redirected, listed) << "the recorded-OS fixture misses or invents an import";
}

TEST_F(BinaryTables, IsHardenedAndCarriesNoRuntime) {
    const WORD flags = image.dllCharacteristics;
    EXPECT_EQ(header->Machine, ExpectedMachine());
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE);
    EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
    EXPECT_FALSE(header->Characteristics & IMAGE_FILE_RELOCS_STRIPPED)
        << "the loader may not move it";
    // 32-bit code addresses its data absolutely; 64-bit code is relative to
    // the instruction and may need no relocation at all.
    if (!image.wide) {
        EXPECT_NE(Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC).Size, 0u)
            << "ASLR needs relocations";
    } else {
        EXPECT_TRUE(flags & IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA);
    }
    EXPECT_EQ(Directory(IMAGE_DIRECTORY_ENTRY_TLS).Size, 0u);
    EXPECT_TRUE(IsCode(image.entry)) << "entry point " << image.entry;
    EXPECT_TRUE(header->Characteristics & IMAGE_FILE_DLL);
    EXPECT_LE(file.size(), (header->Machine == IMAGE_FILE_MACHINE_ARM64 ? 10u : 12u) * 1024)
        << "a runtime crept in";
}

// ARM64: an unwinder that meets a function with a frame but no entry in the
// exception table cannot step out of it. A leaf that keeps its return
// address in the link register and leaves the stack alone needs no entry.
constexpr uint32_t DTL_ARM64_RET = 0xD65F03C0;

bool Arm64BranchesWithLink(uint32_t instruction) {
    return (instruction & 0xFC000000) == 0x94000000 ||  // bl
           (instruction & 0xFFFFFC1F) == 0xD63F0000;    // blr
}

bool Arm64WritesStackPointer(uint32_t instruction) {
    const bool addSubImmediate = (instruction & 0x3F000000) == 0x11000000; // not adds/subs
    const bool pairWriteBack = (instruction & 0x3A800000) == 0x28800000;
    const bool singleWriteBack = (instruction & 0x3B200400) == 0x38000400;
    return ((addSubImmediate && (instruction & 0x1F) == 31) ||
            ((pairWriteBack || singleWriteBack) && ((instruction >> 5) & 0x1F) == 31));
}

TEST_F(BinaryTables, Arm64UnwindDataCoversEveryFunctionWithAFrame) {
    if (header->Machine != IMAGE_FILE_MACHINE_ARM64)
        GTEST_SKIP() << "reads ARM64 code only";
    const IMAGE_DATA_DIRECTORY &table = Directory(IMAGE_DIRECTORY_ENTRY_EXCEPTION);
    ASSERT_NE(table.Size, 0u) << "no exception table";
    ASSERT_EQ(table.Size % 8, 0u);
    // Each entry: the function's start and either packed unwind data (its
    // length in the low bits) or the address of an .xdata record.
    struct Range {
        DWORD begin, end;
    };
    std::vector<Range> functions;
    const auto *entries = reinterpret_cast<const DWORD *>(At(table.VirtualAddress));
    for (DWORD i = 0; i < table.Size / 8; ++i) {
        const DWORD begin = entries[2 * i], unwind = entries[2 * i + 1];
        DWORD words;
        if ((unwind & 3) != 0) {
            words = (unwind >> 2) & 0x7FF;
        } else {
            ASSERT_NE(SectionOf(unwind), nullptr) << "unwind record outside the image";
            words = *reinterpret_cast<const DWORD *>(At(unwind)) & 0x3FFFF;
        }
        ASSERT_NE(words, 0u) << "empty function at " << begin;
        const Range range{begin, begin + 4 * words};
        EXPECT_TRUE(IsCode(range.begin) && IsCode(range.end - 1)) << "function at " << begin;
        if (!functions.empty()) {
            EXPECT_GE(range.begin, functions.back().end) << "table unsorted or overlapping";
        }
        functions.push_back(range);
    }

    std::map<std::string, DWORD> starts = ExportedNames();
    starts["the entry point"] = image.entry;
    for (const auto &[name, start] : starts) {
        const bool covered = std::any_of(functions.begin(), functions.end(), [&](const Range &r) {
            return start >= r.begin && start < r.end;
        });
        if (covered)
            continue;
        // Not covered: it must be such a leaf, up to its return.
        const IMAGE_SECTION_HEADER *section = SectionOf(start);
        ASSERT_NE(section, nullptr) << name;
        const DWORD sectionEnd = section->VirtualAddress + section->Misc.VirtualSize;
        bool returned = false, framed = false;
        for (DWORD at = start; at + 4 <= sectionEnd && !returned && !framed; at += 4) {
            uint32_t instruction;
            std::memcpy(&instruction, At(at), 4);
            framed = Arm64BranchesWithLink(instruction) || Arm64WritesStackPointer(instruction);
            EXPECT_FALSE(framed) << name << " calls or moves the stack at " << at
                                 << " but has no unwind entry";
            returned = instruction == DTL_ARM64_RET;
        }
        EXPECT_TRUE(returned || framed) << name << " runs off its section";
    }
}

} // namespace
