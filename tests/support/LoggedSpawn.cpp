/*
 * Builds a null-terminated argument list and a redirection plan, then lets posix_spawn start the
 * child with this process's environment.
 */
#include "tests/support/LoggedSpawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

pid_t SpawnLogged(const std::vector<std::string>& command, const std::string& log)
{
    if (command.empty())
        return -1;
    // argv needs writable char pointers, so they point into this copy, which must outlive the
    // spawn.
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // After the open, so that standard error shares the log's descriptor.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return spawned ? pid : -1;
}
