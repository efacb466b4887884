// The built shared library and kaldtl as the loader sees them: the library
// exports exactly the ten, needs no library beyond the C library (and a
// sanitizer's runtime, when built with one), has the soname of its major
// version and asks glibc for no symbol version newer than 2.17; kaldtl
// carries its C++ runtime inside.
#include "DtlTestLibrary.h"
#include "DtlTestPlatform.h"

#include <elf.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Parses ELF files straight from their bytes and compares what their dynamic tables hold with
// fixed expectations. DtlTablesOf loads a file and picks the 32-bit or 64-bit record types, and
// DtlReadTables walks the section headers to fill this struct. The fixture does that afresh for
// both binaries before each test, so the tests only look at finished sets. Names are copied into
// strings because the file's buffer is gone once DtlTablesOf returns.
struct DtlElfTables {
    std::set<std::string> exported, needed;
    std::string soname;
    // Each library's symbol versions the file asks for.
    std::map<std::string, std::set<std::string>> versions;
};

// One body serves both ELF classes, since field names match and only the record layouts differ. It
// returns void because the ASSERT macros leave by a plain return; results go out through tables.
template <typename Ehdr, typename Shdr, typename Sym, typename Dyn, typename Verneed,
          typename Vernaux, unsigned char Class>
void DtlReadTables(const std::vector<char> &file, DtlElfTables &tables) {
    // A file that could not be opened arrives as an empty vector and stops here, before any header
    // is read.
    ASSERT_GT(file.size(), sizeof(Ehdr));
    const auto *elf = reinterpret_cast<const Ehdr *>(file.data());
    ASSERT_EQ(elf->e_ident[EI_CLASS], Class);
    const auto *sections = reinterpret_cast<const Shdr *>(file.data() + elf->e_shoff);
    for (int i = 0; i < elf->e_shnum; ++i) {
        const Shdr &section = sections[i];
        // For the three section types handled below, sh_link is the index of the string table that
        // their name offsets point into.
        const char *strings = file.data() + sections[section.sh_link].sh_offset;
        const char *at = file.data() + section.sh_offset;
        if (section.sh_type == SHT_DYNSYM) {
            const auto *symbols = reinterpret_cast<const Sym *>(at);
            // Undefined symbols are imports, so they are left out. The high four bits of st_info
            // are the binding and the low two of st_other the visibility: 0x12 >> 4 is 1,
            // STB_GLOBAL, which counts, as a weak symbol would.
            for (size_t s = 0; s < section.sh_size / sizeof(Sym); ++s)
                if (symbols[s].st_shndx != SHN_UNDEF &&
                    (symbols[s].st_info >> 4) != STB_LOCAL &&
                    (symbols[s].st_other & 3) == STV_DEFAULT)
                    tables.exported.insert(strings + symbols[s].st_name);
        } else if (section.sh_type == SHT_DYNAMIC) {
            const auto *entries = reinterpret_cast<const Dyn *>(at);
            // The dynamic array ends at its DT_NULL entry, so no count is taken from the section
            // size.
            for (size_t d = 0; entries[d].d_tag != DT_NULL; ++d)
                if (entries[d].d_tag == DT_NEEDED)
                    tables.needed.insert(strings + entries[d].d_un.d_val);
                else if (entries[d].d_tag == DT_SONAME)
                    tables.soname = strings + entries[d].d_un.d_val;
        } else if (section.sh_type == SHT_GNU_verneed) {
            // Version needs form a chain of libraries, each with its own chain of versions.
            // vn_aux, vna_next and vn_next are byte distances from the record that holds them,
            // hence the char pointers; a vn_next of 0 marks the last library.
            for (const char *need = at;; ) {
                const auto *library = reinterpret_cast<const Verneed *>(need);
                const char *aux = need + library->vn_aux;
                for (unsigned n = 0; n < library->vn_cnt; ++n) {
                    const auto *version = reinterpret_cast<const Vernaux *>(aux);
                    tables.versions[strings + library->vn_file].insert(strings + version->vna_name);
                    aux += version->vna_next;
                }
                if (library->vn_next == 0)
                    break;
                need += library->vn_next;
            }
        }
    }
}

DtlElfTables DtlTablesOf(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(in), {}};
    DtlElfTables tables;
    // The test's own pointer size chooses the layout, so the binaries must be of the same class as
    // the test; otherwise the EI_CLASS assertion fails.
    if (sizeof(void *) == 8)
        DtlReadTables<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Elf64_Dyn, Elf64_Verneed, Elf64_Vernaux,
                      ELFCLASS64>(file, tables);
    else
        DtlReadTables<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Elf32_Dyn, Elf32_Verneed, Elf32_Vernaux,
                      ELFCLASS32>(file, tables);
    return tables;
}

// "GLIBC_2.17" as {2, 17}; false for a name of another form.
bool DtlGlibcVersion(const std::string &name, unsigned &major, unsigned &minor) {
    // Preset because "GLIBC_2" fills only major and still counts as a match, giving {2, 0}. In
    // "GLIBC_2.2.5" the scan stops after {2, 2}, while "GLIBC_PRIVATE" converts nothing and gives
    // false.
    minor = 0;
    return std::sscanf(name.c_str(), "GLIBC_%u.%u", &major, &minor) >= 1 &&
           name.rfind("GLIBC_", 0) == 0;
}

// rfind with position 0 can match only at the start, so this is a prefix test that accepts any
// soname version, such as "libasan.so.8".
bool DtlIsSanitizer(const std::string &library) {
    return library.rfind("libasan", 0) == 0 || library.rfind("libubsan", 0) == 0 ||
           library.rfind("libtsan", 0) == 0;
}

class ElfTables : public ::testing::Test {
protected:
    void SetUp() override {
        library = DtlTablesOf(DtlLibraryPath());
        // A fatal assertion in DtlReadTables leaves only that function, so SetUp has to check for
        // it before going on.
        if (HasFatalFailure())
            return;
        kaldtl = DtlTablesOf(DtlTestExecutableDir() + "kaldtl");
    }
    DtlElfTables library, kaldtl;
};

TEST_F(ElfTables, ExportsExactlyTheTen) {
    // Comparing whole sets catches an extra export as well as a missing one.
    EXPECT_EQ(library.exported, (std::set<std::string>{
                                    "KalDtlInit", "KalDtlCleanup", "KalDtlCreate",
                                    "KalDtlWaitForConnect", "KalDtlClose", "KalDtlConnect",
                                    "KalDtlDisconnect", "KalDtlSendData",
                                    "KalDtlWaitForData", "KalDtlSendAndWait"}));
}

TEST_F(ElfTables, NeedsNothingButTheCLibrary) {
    for (const std::string &needed : library.needed)
        EXPECT_TRUE(needed == "libc.so.6" || DtlIsSanitizer(needed)) << needed;
    // The loop above passes on an empty set, so this also proves that the dynamic section was
    // read.
    EXPECT_TRUE(library.needed.count("libc.so.6"));
}

// Hosts link against the soname, so only a new major version changes it.
TEST_F(ElfTables, SonameCarriesTheMajorVersion) {
    EXPECT_EQ(library.soname, DTL_EXPECTED_SONAME);
}

// The oldest glibc still in wide use loads it.
TEST_F(ElfTables, AsksGlibcForNothingNewerThan217) {
    // Checked first because operator[] would insert an empty set for a missing key, and the loop
    // would then pass without testing anything.
    ASSERT_TRUE(library.versions.count("libc.so.6"));
    for (const std::string &version : library.versions["libc.so.6"]) {
        unsigned major, minor;
        ASSERT_TRUE(DtlGlibcVersion(version, major, minor)) << version;
        // 2.17 passes, while 2.18 and 3.0 fail; minor matters only when major is 2.
        EXPECT_TRUE(major < 2 || (major == 2 && minor <= 17)) << version;
    }
}

// kaldtl runs wherever its glibc does, whichever C++ compiler's runtime
// is installed there, if any.
TEST_F(ElfTables, KaldtlCarriesItsCxxRuntime) {
    // The skip returns from the test, so none of the checks below run in a sanitizer build.
    for (const std::string &needed : kaldtl.needed)
        if (DtlIsSanitizer(needed))
            GTEST_SKIP() << "a sanitizer's runtime brings the shared C++ runtime";
    EXPECT_TRUE(kaldtl.needed.count(DTL_EXPECTED_SONAME));
    for (const std::string &needed : kaldtl.needed)
        EXPECT_TRUE(needed.rfind("libstdc++", 0) != 0 && needed.rfind("libgcc_s", 0) != 0)
            << needed;
    // Looks at the versions asked of every library, so a C++ runtime symbol is reported along with
    // the library it would come from.
    for (const auto &[from, versions] : kaldtl.versions)
        for (const std::string &version : versions)
            EXPECT_TRUE(version.rfind("GLIBCXX", 0) != 0 && version.rfind("CXXABI", 0) != 0 &&
                        version.rfind("GCC_", 0) != 0)
                << version << " from " << from;
}

} // namespace
