/*
 * Helpers for tests that run the program as a child process and collect what it writes.
 * child_command_fill prepares the arguments and environment in the parent, and spawn_tied then
 * forks and executes them, with a hook that runs in the child just before the exec. The rest
 * handle descriptors, temporary files and captured output.
 */
#include "child_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

void child_command_fill(child_command& c, const std::vector<std::string>& wrapper, const std::string& executable,
                        const std::vector<std::string>& args, const std::vector<std::string>& env,
                        std::vector<std::string> dropped) {
    c.words = wrapper;
    c.words.push_back(executable.empty() ? VELMOTH_EXE : executable);
    c.words.insert(c.words.end(), args.begin(), args.end());
    // FOO=1 adds the prefix FOO=, so an inherited FOO is replaced while FOOBAR stays.
    for (const auto& e : env) dropped.push_back(e.substr(0, e.find('=') + 1));
    c.env_strings.clear();
    for (char** e = environ; *e != nullptr; ++e) {
        bool keep = true;
        for (const auto& name : dropped) keep = keep && std::strncmp(*e, name.c_str(), name.size()) != 0;
        if (keep) c.env_strings.emplace_back(*e);
    }
    c.env_strings.insert(c.env_strings.end(), env.begin(), env.end());
    c.argv.clear();
    // Pointers are taken only once the strings are complete, since growing the vector could move
    // them. They point into c, so its strings must not change before the spawn.
    for (auto& w : c.words) c.argv.push_back(w.data());
    c.argv.push_back(nullptr);
    c.envp.clear();
    for (auto& e : c.env_strings) c.envp.push_back(e.data());
    c.envp.push_back(nullptr);
}

// The parent gets the child's pid, or -1 if fork fails; the child never returns from here.
pid_t spawn_tied(const child_command& c, const std::function<void()>& in_child) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);  // the test ended before the line above
    in_child();
    execvpe(c.argv[0], c.argv.data(), c.envp.data());
    // Reached only if the exec failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
}

void open_as(int fd, const char* path, int flags) {
    const int opened = open(path, flags);
    // If open already returned fd, closing it would undo the work. On failure fd keeps what it
    // had.
    if (opened < 0 || opened == fd) return;
    dup2(opened, fd);
    close(opened);
}

std::string temp_path(const char* tag) {
    // In the TMPDIR a test made for itself, where there is one: a test killed
    // before it could remove these leaves nothing outside its own directory.
    const char* tmpdir = std::getenv("TMPDIR");
    struct stat st {};
    const std::string dir = tmpdir != nullptr && *tmpdir == '/' && stat(tmpdir, &st) == 0 && S_ISDIR(st.st_mode) ? tmpdir : "/tmp";
    std::string path = dir + "/velmoth-test-" + tag + "-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    // The empty file stays, which keeps the name reserved; removing it is up to the caller.
    close(fd);
    return path;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::string velmoth_copy_for_anyone(std::string* dir) {
    char tmpl[] = "/tmp/velmoth-nproc-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return "";
    *dir = tmpl;
    // mkdtemp creates the directory with mode 0700, which would keep other users from reaching the
    // copy.
    chmod(tmpl, 0755);
    const std::string exe = *dir + "/velmoth";
    std::filesystem::copy_file(VELMOTH_EXE, exe);
    chmod(exe.c_str(), 0755);
    return exe;
}
