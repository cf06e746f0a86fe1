/*
 * Runs one command to its end and returns its output and status. The capture files are made before
 * the fork, the child opens them as its descriptors, and the parent reads and deletes them after
 * waiting. As output goes to files and not pipes, the child cannot stall on a full pipe while the
 * parent waits.
 */
#include "run_process.h"

#include "child_setup.h"

#include <fcntl.h>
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
    const pid_t pid = spawn_tied(c, [&] {
        open_as(0, "/dev/null", O_RDONLY);
        switch (options.stdout_to) {
            case stdout_target::capture: open_as(1, out_path.c_str(), O_WRONLY | O_TRUNC); break;
            // Writes to /dev/full fail with ENOSPC; out_path stays empty, and so does result.out.
            case stdout_target::dev_full: open_as(1, "/dev/full", O_WRONLY); break;
            case stdout_target::closed: close(1); break;
        }
        open_as(2, err_path.c_str(), O_WRONLY | O_TRUNC);
    });
    if (pid < 0) throw std::runtime_error(std::string("cannot start ") + c.argv[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);

    process_result result{slurp(out_path), slurp(err_path), 0};
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return result;
}
