#include "run_process.h"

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

extern char** environ;

namespace {

std::string temp_path(const char* tag) {
    std::string path = std::string("/tmp/velmoth-test-") + tag + "-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    return path;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

process_result run_velmoth(const std::vector<std::string>& args, const process_options& options) {
    std::vector<std::string> words = options.wrapper;
    words.push_back(options.executable.empty() ? VELMOTH_EXE : options.executable);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // options.env replaces inherited entries of the same name.
    std::vector<std::string> dropped = {"VELMOTH_FORCE_PORTABLE="};
    for (const auto& e : options.env) dropped.push_back(e.substr(0, e.find('=') + 1));
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        bool keep = true;
        for (const auto& name : dropped) keep = keep && std::strncmp(*e, name.c_str(), name.size()) != 0;
        if (keep) env_strings.emplace_back(*e);
    }
    env_strings.insert(env_strings.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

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
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("cannot start ") + argv[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);

    process_result result{slurp(out_path), slurp(err_path), 0};
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return result;
}
