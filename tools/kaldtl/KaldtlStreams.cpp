// Standard input and output, read and written with their errors kept.
#include "KaldtlStreams.h"

#include "KaldtlMessages.h"

#include <cerrno>
#include <cstdio>

namespace {

// The errno a failed stream call left; one that left none is still an error.
int StreamError() { return errno != 0 ? errno : EIO; }

} // namespace

int ReadInput(std::vector<char> &block, size_t &got) {
    got = 0;
    while (got < block.size()) {
        errno = 0;
        const size_t n = std::fread(block.data() + got, 1, block.size() - got, stdin);
        got += n;
        if (n == 0)
            return std::ferror(stdin) ? StreamError() : 0;
    }
    return 0;
}

int WriteOutput(const std::vector<char> &block) {
    errno = 0;
    if (std::fwrite(block.data(), 1, block.size(), stdout) != block.size() ||
        std::fflush(stdout) != 0)
        return StreamError();
    return 0;
}

int FinishOutput(const char *command, int exitCode) {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout))
        return exitCode;
    StreamFailed(command, "cannot write standard output", StreamError());
    return exitCode == KALDTL_EXIT_OK ? KALDTL_EXIT_INPUT_OUTPUT : exitCode;
}
