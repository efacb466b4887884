#include "DtlTestLibrary.h"

#include "DtlTestPlatform.h"

#include <cstdio>
#include <cstdlib>

std::string DtlLibraryPath() {
    return DtlTestExecutableDir() + DtlTestLibraryFileName();
}

template <typename Function>
static void DtlResolve(void *module, const char *name, Function &function) {
    function = reinterpret_cast<Function>(DtlTestFindSymbol(module, name));
    if (function == nullptr) {
        std::fprintf(stderr, "export %s missing from %s\n", name,
                     DtlLibraryPath().c_str());
        std::abort();
    }
}

DtlLibrary DtlLibrary::Load() { return LoadFrom(DtlLibraryPath()); }

DtlLibrary DtlLibrary::LoadFrom(const std::string &path) {
    DtlLibrary library{};
    library.module = DtlTestLoadLibrary(path);
    if (library.module == nullptr) {
        std::fprintf(stderr, "cannot load %s (error %u)\n", path.c_str(),
                     static_cast<unsigned>(DtlTestLastError()));
        std::abort();
    }
    DtlResolve(library.module, "KalDtlInit", library.Init);
    DtlResolve(library.module, "KalDtlCleanup", library.Cleanup);
    DtlResolve(library.module, "KalDtlCreate", library.Create);
    DtlResolve(library.module, "KalDtlWaitForConnect", library.WaitForConnect);
    DtlResolve(library.module, "KalDtlClose", library.Close);
    DtlResolve(library.module, "KalDtlConnect", library.Connect);
    DtlResolve(library.module, "KalDtlDisconnect", library.Disconnect);
    DtlResolve(library.module, "KalDtlSendData", library.SendData);
    DtlResolve(library.module, "KalDtlWaitForData", library.WaitForData);
    DtlResolve(library.module, "KalDtlSendAndWait", library.SendAndWait);
    return library;
}

void DtlLibrary::Unload() { DtlTestUnloadLibrary(module); }

const DtlLibrary &DtlLibrary::Shared() {
    static const DtlLibrary shared = Load();
    return shared;
}
