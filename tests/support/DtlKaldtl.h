// kaldtl run as a user runs it: a process of its own, its standard streams
// in scratch files of this run's own.
#ifndef DTL_KALDTL_H
#define DTL_KALDTL_H

#include "DtlTestPlatform.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

inline std::string Scratch(const std::string &name) {
    return DtlTestScratchDir() + name;
}

inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls until a file holds at least size bytes, for up to 30 s; what it
// holds then.
inline std::string AwaitFileHolding(const std::string &path, size_t size) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string bytes = ReadFile(path);
    while (bytes.size() < size && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bytes = ReadFile(path);
    }
    return bytes;
}

inline void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string Joined(const std::vector<std::string> &arguments) {
    std::string shown = "kaldtl";
    for (const std::string &argument : arguments)
        shown += " " + argument;
    return shown;
}

struct Outcome {
    int exitCode;
    std::string output, error;
};

// One kaldtl process; its scratch files are named after its role.
class Tool {
public:
    // streams: files (or DtlTestClosed) in place of the scratch files for
    // standard input and output.
    Tool(const std::string &role, const std::vector<std::string> &arguments,
         const std::string &input = "", const DtlTestStdio &streams = {})
        : role_(role), process_(Start(role, arguments, input, streams)) {}

    Outcome Finish(uint32_t timeoutMs = 60000) {
        const int exitCode = process_.Wait(timeoutMs);
        return {exitCode, Output(), ReadFile(Scratch(role_ + "-err"))};
    }
    bool Running() { return process_.Wait(0) == -1; }
    void Kill() { process_.Kill(); }
    std::string Output() const { return ReadFile(Scratch(role_ + "-out")); }
    // Its standard output once it holds at least size bytes (30 s at most).
    std::string AwaitOutput(size_t size) const {
        return AwaitFileHolding(Scratch(role_ + "-out"), size);
    }

private:
    static DtlTestProcess Start(const std::string &role, const std::vector<std::string> &arguments,
                                const std::string &input, const DtlTestStdio &streams) {
        WriteFile(Scratch(role + "-in"), input);
        return DtlTestProcess::Start(
            "kaldtl", arguments,
            {streams.input.empty() ? Scratch(role + "-in") : streams.input,
             streams.output.empty() ? Scratch(role + "-out") : streams.output,
             Scratch(role + "-err")});
    }
    std::string role_;
    DtlTestProcess process_;
};

inline Outcome Kaldtl(const std::vector<std::string> &arguments, const std::string &input = "") {
    return Tool("tool", arguments, input).Finish();
}

#endif
