// What both child-process runners need: the command line and environment
// of the child, temporary capture files, a velmoth copy for another user.
#ifndef VELMOTH_TESTS_CHILD_SETUP_H
#define VELMOTH_TESTS_CHILD_SETUP_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// argv and envp for exec, pointing into words and env_strings: fill
// it in place with child_command_fill and do not copy it afterwards.
struct child_command {
    std::vector<std::string> words;
    std::vector<std::string> env_strings;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// wrapper words, then executable (VELMOTH_EXE if empty), then args; the
// inherited environment less every name in `dropped` and in `env`, plus `env`.
void child_command_fill(child_command& c, const std::vector<std::string>& wrapper, const std::string& executable,
                        const std::vector<std::string>& args, const std::vector<std::string>& env,
                        std::vector<std::string> dropped);

// Starts c's command with the file set-up that `in_child` does (open, dup2,
// close, signal dispositions only: it runs between fork and exec). The
// child gets SIGTERM when this test process ends, however it ends, so that
// nothing a killed test started runs on. Returns the pid, or -1.
pid_t spawn_tied(const child_command& c, const std::function<void()>& in_child);

// In a child before exec: PATH opened (FLAGS) as descriptor FD.
void open_as(int fd, const char* path, int flags);

// A new empty file under TMPDIR (else /tmp), and a whole file's bytes.
std::string temp_path(const char* tag);
std::string slurp(const std::string& path);

// What a shell command prints on standard output.
std::string command_output(const std::string& command);

// A copy of the velmoth under test that an unprivileged user can run, in a
// new directory (*dir, for the caller to remove); returns its path, or "".
std::string velmoth_copy_for_anyone(std::string* dir);

#endif
