// kaldtl: the KalDtl pipe by hand and from scripts, as socat is for sockets.
// A host like any other: it uses only the public header and the library.
#include "KalDtlPipe.h"
#include "KaldtlPlatform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

enum KaldtlExit {
    KALDTL_EXIT_OK = 0,
    KALDTL_EXIT_USAGE = 2,
    KALDTL_EXIT_NO_SERVER = 3,    // connecting failed
    KALDTL_EXIT_NO_CLIENT = 4,    // creating an instance or waiting for a client failed
    KALDTL_EXIT_TRANSFER = 5,     // a send or receive failed, or an echo differed
    KALDTL_EXIT_INPUT_OUTPUT = 6, // standard input or output
};

using Clock = std::chrono::steady_clock;

struct Options {
    const char *command = "";
    bool echo = false, once = false, listen = false;
    uint32_t size = 64, replySize = 0, count = 0, waitSeconds = 0;
    bool replySizeSet = false, countSet = false, sizeSet = false;
};

struct Command {
    const char *name;
    const char *synopsis;
    const char *description;
    std::vector<std::string> options;
    int (*run)(const Options &);
};

int Failed(const Options &options, const char *step, int exitCode,
           const char *hint = nullptr) {
    const unsigned long error = KaldtlLastError();
    std::fprintf(stderr, "kaldtl %s: %s failed: %s (%lu)%s%s\n", options.command, step,
                 KaldtlErrorText(error).c_str(), error, hint ? "; " : "", hint ? hint : "");
    return exitCode;
}

int InputOutputFailed(const Options &options, const std::string &what) {
    std::fprintf(stderr, "kaldtl %s: %s\n", options.command, what.c_str());
    return KALDTL_EXIT_INPUT_OUTPUT;
}

// Reads up to count bytes of standard input; fewer only at its end.
size_t ReadInput(std::vector<char> &block) {
    size_t got = 0;
    while (got < block.size()) {
        const size_t n = std::fread(block.data() + got, 1, block.size() - got, stdin);
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

bool WriteOutput(const std::vector<char> &block) {
    return std::fwrite(block.data(), 1, block.size(), stdout) == block.size() &&
           std::fflush(stdout) == 0;
}

// One end of a connection: a client end, or with --listen a server instance.
class Endpoint {
public:
    explicit Endpoint(const Options &options) : options_(options) {}
    ~Endpoint() {
        if (handle_ != nullptr && options_.listen)
            KalDtlClose(handle_);
        else if (handle_ != nullptr)
            KalDtlDisconnect(handle_);
    }
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;

    // Returns 0, or the exit code after saying what failed.
    int Open() { return options_.listen ? Accept() : Connect(); }
    DtlHandle Handle() const { return handle_; }

private:
    int Connect() {
        // With --wait, a server that is still starting is waited for.
        const auto deadline = Clock::now() + std::chrono::seconds(options_.waitSeconds);
        while ((handle_ = KalDtlConnect(nullptr)) == nullptr && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return handle_ != nullptr ? 0
                                  : Failed(options_, "KalDtlConnect", KALDTL_EXIT_NO_SERVER,
                                           "is 'kaldtl serve' running?");
    }
    int Accept() {
        if ((handle_ = KalDtlCreate()) == nullptr)
            return Failed(options_, "KalDtlCreate", KALDTL_EXIT_NO_CLIENT);
        if (KalDtlWaitForConnect(handle_) == nullptr)
            return Failed(options_, "KalDtlWaitForConnect", KALDTL_EXIT_NO_CLIENT);
        return 0;
    }
    const Options &options_;
    DtlHandle handle_ = nullptr;
};

// ---- the commands ----------------------------------------------------------

// Serves one client until it leaves or --count blocks have passed.
int ServeClient(const Options &options, DtlHandle instance, std::vector<char> &block) {
    for (uint32_t served = 0; !options.countSet || served < options.count; ++served) {
        if (KalDtlWaitForData(instance, block.data(), options.size) != 1)
            break; // the client left
        if (options.echo && KalDtlSendData(instance, block.data(), options.size) != 1)
            return Failed(options, "KalDtlSendData", KALDTL_EXIT_TRANSFER);
        if (!options.echo && !WriteOutput(block))
            return InputOutputFailed(options, "cannot write standard output");
    }
    return KALDTL_EXIT_OK;
}

int Serve(const Options &options) {
    std::vector<char> block(options.size);
    do {
        Options serverSide = options;
        serverSide.listen = true;
        Endpoint instance(serverSide);
        if (const int failed = instance.Open())
            return failed;
        if (const int failed = ServeClient(options, instance.Handle(), block))
            return failed;
    } while (!options.once);
    return KALDTL_EXIT_OK;
}

int Request(const Options &options) {
    std::vector<char> request(options.size), reply(options.replySize);
    const size_t got = ReadInput(request);
    if (got < request.size())
        return InputOutputFailed(options, "standard input has " + std::to_string(got) +
                                              " of the " + std::to_string(options.size) +
                                              " bytes --size asks for");
    Endpoint client(options);
    if (const int failed = client.Open())
        return failed;
    if (KalDtlSendAndWait(client.Handle(), request.data(), options.size, reply.data(),
                          options.replySize) != 1)
        return Failed(options, "KalDtlSendAndWait", KALDTL_EXIT_TRANSFER);
    return WriteOutput(reply) ? KALDTL_EXIT_OK
                              : InputOutputFailed(options, "cannot write standard output");
}

int Send(const Options &options) {
    Endpoint end(options);
    if (const int failed = end.Open())
        return failed;
    std::vector<char> block(options.size);
    for (;;) {
        const size_t got = ReadInput(block);
        if (got == 0)
            return KALDTL_EXIT_OK;
        if (got < block.size())
            return InputOutputFailed(options, "standard input ended " + std::to_string(got) +
                                                  " bytes into a block of --size " +
                                                  std::to_string(options.size));
        if (KalDtlSendData(end.Handle(), block.data(), options.size) != 1)
            return Failed(options, "KalDtlSendData", KALDTL_EXIT_TRANSFER);
    }
}

int Receive(const Options &options) {
    Endpoint end(options);
    if (const int failed = end.Open())
        return failed;
    std::vector<char> block(options.size);
    for (uint32_t received = 0; received < (options.countSet ? options.count : 1); ++received) {
        if (KalDtlWaitForData(end.Handle(), block.data(), options.size) != 1)
            return Failed(options, "KalDtlWaitForData", KALDTL_EXIT_TRANSFER);
        if (!WriteOutput(block))
            return InputOutputFailed(options, "cannot write standard output");
    }
    return KALDTL_EXIT_OK;
}

double Percentile(const std::vector<double> &sorted, double fraction) {
    return sorted[std::min(sorted.size() - 1, size_t(fraction * double(sorted.size())))];
}

int Ping(const Options &options) {
    Endpoint client(options);
    if (const int failed = client.Open())
        return failed;
    const uint32_t count = options.countSet ? options.count : 1000;
    std::vector<char> request(options.size), reply(options.size);
    for (size_t i = 0; i < request.size(); ++i)
        request[i] = char(i * 131 + 7);
    std::vector<double> latencies;
    latencies.reserve(count);
    const bool progress = KaldtlStderrIsTerminal();
    const auto start = Clock::now();
    auto shown = start;
    for (uint32_t trip = 0; trip < count; ++trip) {
        const auto sent = Clock::now();
        if (KalDtlSendAndWait(client.Handle(), request.data(), options.size, reply.data(),
                              options.size) != 1)
            return Failed(options, "KalDtlSendAndWait", KALDTL_EXIT_TRANSFER,
                          "is the server 'kaldtl serve --echo' with the same --size?");
        const auto back = Clock::now();
        if (reply != request) {
            std::fprintf(stderr, "kaldtl ping: the echo differs from the request\n");
            return KALDTL_EXIT_TRANSFER;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(back - sent).count());
        if (progress && back - shown > std::chrono::milliseconds(100)) {
            std::fprintf(stderr, "\r%u/%u round trips", trip + 1, count);
            shown = back;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (progress)
        std::fprintf(stderr, "\r%40s\r", "");
    std::sort(latencies.begin(), latencies.end());
    std::printf("kaldtl ping: %u round trips of %u bytes\n", count, options.size);
    std::printf("latency (us): min %.1f  median %.1f  p99 %.1f  max %.1f\n", latencies.front(),
                Percentile(latencies, 0.5), Percentile(latencies, 0.99), latencies.back());
    std::printf("throughput: %.0f round trips/s, %.2f MB/s each way\n", count / seconds,
                double(count) * options.size / seconds / 1e6);
    return KALDTL_EXIT_OK;
}

const Command Commands[] = {
    {"serve", "kaldtl serve [--echo] [--size N] [--count K] [--once]",
     "Creates an instance and waits for a client. With --echo, sends each N-byte\n"
     "request back; without, writes each N-byte block it receives to standard\n"
     "output. A client is served until it leaves, or for K blocks; then the next\n"
     "client gets a new instance, unless --once is given. N defaults to 64.",
     {"--echo", "--size", "--count", "--once"}, Serve},
    {"request", "kaldtl request --size N --reply-size M [--wait S]",
     "Reads N bytes of standard input, sends them, waits for an M-byte reply\n"
     "and writes it to standard output.",
     {"--size", "--reply-size", "--wait"}, Request},
    {"send", "kaldtl send [--size N] [--listen] [--wait S]",
     "Sends standard input in blocks of N bytes (its length must be a multiple\n"
     "of N). N defaults to 64.",
     {"--size", "--listen", "--wait"}, Send},
    {"recv", "kaldtl recv [--size N] [--count K] [--listen] [--wait S]",
     "Receives K blocks of N bytes (one by default) and writes them to standard\n"
     "output. N defaults to 64.",
     {"--size", "--count", "--listen", "--wait"}, Receive},
    {"ping", "kaldtl ping [--size N] [--count K] [--wait S]",
     "Makes K round trips of N bytes against 'kaldtl serve --echo --size N'\n"
     "(1000 of 64 bytes by default), then prints min, median, p99 and max\n"
     "latency and the throughput. Shows progress when standard error is a\n"
     "terminal.",
     {"--size", "--count", "--wait"}, Ping},
};

constexpr const char *CommonOptions =
    "  --wait S    wait up to S seconds for a server to appear (default 0)\n"
    "  --listen    take the server role: create an instance, wait for a client\n";

void PrintHelp(const Command &command) {
    std::printf("usage: %s\n\n%s\n", command.synopsis, command.description);
    if (std::strstr(command.synopsis, "--wait") != nullptr)
        std::printf("\n%s", CommonOptions);
}

void PrintOverview(FILE *to) {
    std::fprintf(to, "usage: kaldtl <command> [options]\n\ncommands:\n");
    for (const Command &command : Commands)
        std::fprintf(to, "  %s\n", command.synopsis);
    std::fprintf(to, "\n'kaldtl <command> --help' tells more.\n");
}

int UsageError(const Command &command, const std::string &problem) {
    std::fprintf(stderr, "kaldtl %s: %s\nusage: %s\nTry 'kaldtl %s --help'.\n", command.name,
                 problem.c_str(), command.synopsis, command.name);
    return KALDTL_EXIT_USAGE;
}

// A whole decimal number within [minimum, maximum], nothing else.
bool ParseNumber(const char *text, uint32_t minimum, uint32_t maximum, uint32_t &value) {
    if (text == nullptr || *text == '\0' || std::strlen(text) > 10)
        return false;
    uint64_t number = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        number = number * 10 + uint64_t(*c - '0');
    }
    if (number < minimum || number > maximum)
        return false;
    value = uint32_t(number);
    return true;
}

constexpr uint32_t KALDTL_MAX_BLOCK = 256u << 20; // a block lives in memory

int Run(const Command &command, int argc, char **argv) {
    Options options;
    options.command = command.name;
    for (int i = 0; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            PrintHelp(command);
            return KALDTL_EXIT_OK;
        }
        if (std::find(command.options.begin(), command.options.end(), option) ==
            command.options.end())
            return UsageError(command, "unknown option '" + option + "'");
        if (option == "--echo") {
            options.echo = true;
            continue;
        }
        if (option == "--once") {
            options.once = true;
            continue;
        }
        if (option == "--listen") {
            options.listen = true;
            continue;
        }
        const char *value = i + 1 < argc ? argv[++i] : nullptr;
        bool valid = false;
        if (option == "--size")
            valid = options.sizeSet = ParseNumber(value, 1, KALDTL_MAX_BLOCK, options.size);
        else if (option == "--reply-size")
            valid = options.replySizeSet = ParseNumber(value, 1, KALDTL_MAX_BLOCK, options.replySize);
        else if (option == "--count")
            valid = options.countSet = ParseNumber(value, 1, UINT32_MAX, options.count);
        else if (option == "--wait")
            valid = ParseNumber(value, 0, 3600, options.waitSeconds);
        if (!valid)
            return UsageError(command, option + " needs a whole number in range, not '" +
                                           (value ? value : "") + "'");
    }
    if (command.run == Request && (!options.sizeSet || !options.replySizeSet))
        return UsageError(command, "--size and --reply-size are both required");
    KalDtlInit();
    const int result = command.run(options);
    KalDtlCleanup();
    return result;
}

} // namespace

int main(int argc, char **argv) {
    KaldtlUseBinaryStdio();
    if (argc < 2) {
        PrintOverview(stderr);
        return KALDTL_EXIT_USAGE;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h") {
        PrintOverview(stdout);
        return KALDTL_EXIT_OK;
    }
    for (const Command &command : Commands)
        if (name == command.name)
            return Run(command, argc - 2, argv + 2);
    std::fprintf(stderr, "kaldtl: unknown command '%s'\n", name.c_str());
    PrintOverview(stderr);
    return KALDTL_EXIT_USAGE;
}
