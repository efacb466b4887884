// The built shared library itself: exactly the ten exports, no library
// beyond the C library (and a sanitizer's runtime, when built with one), and
// the soname of its major version.
#include "DtlTestLibrary.h"

#include <elf.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

class ElfTables : public ::testing::Test {
protected:
    std::vector<char> file;
    std::set<std::string> exported, needed;
    std::string soname;

    void SetUp() override {
        std::ifstream in(DtlLibraryPath(), std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), {});
        ASSERT_GT(file.size(), sizeof(Elf64_Ehdr));
        const auto *elf = reinterpret_cast<const Elf64_Ehdr *>(file.data());
        ASSERT_EQ(elf->e_ident[EI_CLASS], ELFCLASS64);
        const auto *sections = reinterpret_cast<const Elf64_Shdr *>(file.data() + elf->e_shoff);
        for (int i = 0; i < elf->e_shnum; ++i) {
            const Elf64_Shdr &section = sections[i];
            const char *strings = file.data() + sections[section.sh_link].sh_offset;
            if (section.sh_type == SHT_DYNSYM) {
                const auto *symbols = reinterpret_cast<const Elf64_Sym *>(file.data() + section.sh_offset);
                for (size_t s = 0; s < section.sh_size / sizeof(Elf64_Sym); ++s)
                    if (symbols[s].st_shndx != SHN_UNDEF &&
                        ELF64_ST_BIND(symbols[s].st_info) != STB_LOCAL &&
                        ELF64_ST_VISIBILITY(symbols[s].st_other) == STV_DEFAULT)
                        exported.insert(strings + symbols[s].st_name);
            } else if (section.sh_type == SHT_DYNAMIC) {
                const auto *entries = reinterpret_cast<const Elf64_Dyn *>(file.data() + section.sh_offset);
                for (size_t d = 0; entries[d].d_tag != DT_NULL; ++d)
                    if (entries[d].d_tag == DT_NEEDED)
                        needed.insert(strings + entries[d].d_un.d_val);
                    else if (entries[d].d_tag == DT_SONAME)
                        soname = strings + entries[d].d_un.d_val;
            }
        }
    }
};

TEST_F(ElfTables, ExportsExactlyTheTen) {
    EXPECT_EQ(exported, (std::set<std::string>{
                            "KalDtlInit", "KalDtlCleanup", "KalDtlCreate",
                            "KalDtlWaitForConnect", "KalDtlClose", "KalDtlConnect",
                            "KalDtlDisconnect", "KalDtlSendData",
                            "KalDtlWaitForData", "KalDtlSendAndWait"}));
}

TEST_F(ElfTables, NeedsNothingButTheCLibrary) {
    for (const std::string &library : needed) {
        const bool sanitizer = library.rfind("libasan", 0) == 0 ||
                               library.rfind("libubsan", 0) == 0 ||
                               library.rfind("libtsan", 0) == 0;
        EXPECT_TRUE(library == "libc.so.6" || sanitizer) << library;
    }
    EXPECT_TRUE(needed.count("libc.so.6"));
}

// Hosts link against the soname, so only a new major version changes it.
TEST_F(ElfTables, SonameCarriesTheMajorVersion) {
    EXPECT_EQ(soname, DTL_EXPECTED_SONAME);
}

} // namespace
