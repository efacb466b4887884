// How a test starts a program that sits beside it, on POSIX: through a cross
// build's emulator, which no binfmt_misc registration is assumed to supply.
#ifndef DTL_TEST_LAUNCHER_H
#define DTL_TEST_LAUNCHER_H

#include <string>
#include <vector>

// The emulator's command (none on a native build), then the program's path.
std::vector<std::string> DtlTestCommandFor(const std::string &program);

// The words as exec's null-terminated argument list; they must outlive it.
std::vector<char *> DtlTestArgv(std::vector<std::string> &words);

#endif
