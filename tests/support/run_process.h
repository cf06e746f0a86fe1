// Runs the built velmoth as a child process and captures what it wrote.
#ifndef VELMOTH_TESTS_RUN_PROCESS_H
#define VELMOTH_TESTS_RUN_PROCESS_H

#include <string>
#include <vector>

struct process_result {
    std::string out;
    std::string err;
    int status;  // exit status, or 128 + signal number
};

enum class stdout_target { capture, dev_full, closed };

struct process_options {
    std::vector<std::string> env;  // NAME=value entries set in the child's environment
    stdout_target stdout_to = stdout_target::capture;
    std::vector<std::string> wrapper;  // command words put before the executable
    std::string executable;            // defaults to the velmoth under test
};

inline process_options with_env(std::vector<std::string> env) {
    process_options o;
    o.env = std::move(env);
    return o;
}

inline process_options with_stdout(stdout_target to) {
    process_options o;
    o.stdout_to = to;
    return o;
}

// VELMOTH_FORCE_PORTABLE is removed from the inherited environment so that
// only options.env decides it.
process_result run_velmoth(const std::vector<std::string>& args, const process_options& options = {});

#endif
