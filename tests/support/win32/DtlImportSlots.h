// The import table of a loaded module, slot by slot: redirecting a slot
// shows every call the module makes to that function.  Windows only.
#ifndef DTL_IMPORT_SLOTS_H
#define DTL_IMPORT_SLOTS_H

#include <windows.h>

#include <functional>

// Calls `visit` with each function the module imports and the slot the
// module's calls to it go through; the name is null for an import by
// ordinal.
void DtlForEachImport(void *module,
                      const std::function<void(const char *function, ULONG_PTR *slot)> &visit);

// Writes one slot, which the loader leaves read-only.
void DtlWriteImportSlot(ULONG_PTR *slot, ULONG_PTR value);

#endif
