/*
 * Walks the import table of a module already mapped into memory and rewrites single slots of it:
 * DtlForEachImport hands out slot addresses, and DtlWriteImportSlot stores into one.
 */
#include "DtlImportSlots.h"

void DtlForEachImport(void *module,
                      const std::function<void(const char *function, ULONG_PTR *slot)> &visit) {
    // A module handle is the module's load address, and the offsets in its headers count from
    // there.
    BYTE *const base = static_cast<BYTE *>(module);
    const auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto *dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
         dll->Name != 0; ++dll) {
        // The two arrays run in parallel: the loader overwrites the slots with function addresses,
        // while this one still tells the names.
        auto *names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + dll->OriginalFirstThunk);
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + dll->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            auto *slot = reinterpret_cast<ULONG_PTR *>(&slots->u1.Function);
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                visit(nullptr, slot);
                continue;
            }
            const auto *byName =
                reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            visit(reinterpret_cast<const char *>(byName->Name), slot);
        }
    }
}

void DtlWriteImportSlot(ULONG_PTR *slot, ULONG_PTR value) {
    DWORD protection;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection);
    *slot = value;
    // VirtualProtect fails without a place for the old protection, so the variable is reused.
    VirtualProtect(slot, sizeof *slot, protection, &protection);
}
