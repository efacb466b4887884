// Standard input and output, where each failure is the OS's error to report
// (exit code 6), never an end of input or a silent success.
#ifndef KALDTL_STREAMS_H
#define KALDTL_STREAMS_H

#include <cstddef>
#include <vector>

// Reads up to block.size() bytes of standard input, fewer only at its end;
// got says how many. Returns 0, or the errno of a failed read.
int ReadInput(std::vector<char> &block, size_t &got);

// Writes the block whole and flushes it. Returns 0, or the errno.
int WriteOutput(const std::vector<char> &block);

// Ends every command, help and --version too: what is still buffered for
// standard output is written, and a failure then or before is said and
// turns a success into exit code 6.
int FinishOutput(const char *command, int exitCode);

#endif
