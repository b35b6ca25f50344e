/*
 * Launches a program by path with standard output and error going to one file, emptied first, and
 * returns without waiting. The caller owns the returned pid and must reap it; -1 means nothing was
 * started.
 */
#include "process.h"

#include <fcntl.h>
#include <spawn.h>

extern char **environ;

pid_t spawn(const std::vector<std::string> &args, const std::string &out, bool own_group) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    if (own_group) {
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
        // Group 0 stands for the child's own pid, so killpg on the returned pid works.
        posix_spawnattr_setpgroup(&at, 0);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0].c_str(), &fa, &at, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    return pid;
}
