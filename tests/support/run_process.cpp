#include "run_process.h"

#include "child_setup.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

process_result run_velmoth(const std::vector<std::string>& args, const process_options& options) {
    // options.env replaces inherited entries of the same name.
    child_command c;
    child_command_fill(c, options.wrapper, options.executable, args, options.env, {"VELMOTH_FORCE_PORTABLE="});

    const std::string out_path = temp_path("out");
    const std::string err_path = temp_path("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    switch (options.stdout_to) {
        case stdout_target::capture:
            posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_TRUNC, 0);
            break;
        case stdout_target::dev_full:
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
            break;
        case stdout_target::closed:
            posix_spawn_file_actions_addclose(&actions, 1);
            break;
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_TRUNC, 0);

    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, c.argv[0], &actions, nullptr, c.argv.data(), c.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("cannot start ") + c.argv[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);

    process_result result{slurp(out_path), slurp(err_path), 0};
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return result;
}
