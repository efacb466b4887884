// kaldtl with its standard output a pipe nobody reads any more (a closed
// pager, 'head'): it reports the write error with its exit code instead of
// dying of SIGPIPE without a word.
#include "DtlKaldtl.h"
#include "posix/DtlTestLauncher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

TEST(KaldtlClosedOutput, ServeSaysItCannotWriteAndExitsWithCode6) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string error = Scratch("closed-output-err");
    std::vector<std::string> command = DtlTestCommandFor("kaldtl");
    for (const char *argument : {"serve", "--size", "4", "--once"})
        command.push_back(argument);
    std::vector<char *> argv = DtlTestArgv(command);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, ends[1], 1);
    posix_spawn_file_actions_addclose(&files, ends[0]);
    posix_spawn_file_actions_addclose(&files, ends[1]);
    posix_spawn_file_actions_addopen(&files, 2, error.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t server = 0;
    const int spawned = posix_spawn(&server, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    close(ends[0]); // nobody reads the server's output now
    close(ends[1]);
    ASSERT_EQ(spawned, 0);

    const Outcome sent = Kaldtl({"send", "--size", "4", "--wait", "20"}, "abcd");
    EXPECT_EQ(sent.exitCode, 0) << sent.error;
    int status = 0;
    ASSERT_EQ(waitpid(server, &status, 0), server);
    EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 6) << status;
    EXPECT_NE(ReadFile(error).find("cannot write standard output"), std::string::npos)
        << ReadFile(error);
}

} // namespace
