/*
 * Starts a child on a pseudo-terminal or with two capture files, then looks at it about every 5 ms
 * until it ends. Each round first tries to reap the child, then decides whether a signal is due,
 * enforces the time limit and, on a terminal, collects output. Captured files are read only after
 * the end. render_terminal stands apart from this: it replays collected bytes into the screen
 * lines they would leave.
 */
#include "run_interactive.h"

#include "child_setup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

// The process has handlers for SIGTERM (and SIGINT, unless that is ignored).
bool catches_interrupts(pid_t pid, bool sigint_ignored) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        // The field is a hexadecimal mask in which signal n is bit n-1: SIGINT (2) is 0x2 and
        // SIGTERM (15) is 0x4000, so both together need 0x4002.
        const unsigned long long caught = std::strtoull(line.c_str() + 7, nullptr, 16);
        unsigned long long wanted = 1ULL << (SIGTERM - 1);
        if (!sigint_ignored) wanted |= 1ULL << (SIGINT - 1);
        return (caught & wanted) == wanted;
    }
    return false;
}

void drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
        // Stops on 0 or an error, which covers EAGAIN from the non-blocking master and the EIO
        // that Linux gives once the slave side is closed.
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return;
        into.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

interactive_result run_interactive(const std::vector<std::string>& args, const interactive_options& options) {
    child_command c;
    child_command_fill(c, options.wrapper, options.executable, args, options.env,
                       {"VELMOTH_FORCE_PORTABLE=", "VELMOTH_PROGRESS="});

    int master = -1;
    std::string out_path, err_path, slave;
    if (options.on_terminal) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pty");
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = 80;
        ioctl(master, TIOCSWINSZ, &ws);
        slave = ptsname(master);
        // Without O_NONBLOCK, drain would block in read once the pending output is taken, and the
        // loop could neither send signals nor notice the child's end.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    } else {
        out_path = temp_path("out");
        err_path = temp_path("err");
    }
    const pid_t pid = spawn_tied(c, [&] {
        open_as(0, "/dev/null", O_RDONLY);
        if (master >= 0) {
            open_as(1, slave.c_str(), O_RDWR | O_NOCTTY);
            dup2(1, 2);
            close(master);
        } else {
            open_as(1, out_path.c_str(), O_WRONLY | O_TRUNC);
            open_as(2, err_path.c_str(), O_WRONLY | O_TRUNC);
        }
        // An ignored disposition survives exec, as a shell's would for a
        // background job.
        if (options.sigint_ignored) signal(SIGINT, SIG_IGN);
    });
    if (pid < 0) throw std::runtime_error(std::string("cannot start ") + c.argv[0]);

    interactive_result result{"", "", 0, false};
    const auto began = clock_type::now();
    bool handlers_seen = false, again_sent = false;
    clock_type::time_point signal_at{};
    int wstatus = 0;
    for (;;) {
        // Until this reaps the child its pid cannot be reused, so the kills below cannot reach an
        // unrelated process.
        if (waitpid(pid, &wstatus, WNOHANG) == pid) break;
        if (options.signal != 0 && !result.signal_sent) {
            if (!handlers_seen && catches_interrupts(pid, options.sigint_ignored)) {
                handlers_seen = true;
                signal_at = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                                    std::chrono::duration<double>(options.signal_delay));
            }
            // The delay runs from the moment the handlers were first seen, not from the start;
            // signal_when is asked only after it has passed.
            if (handlers_seen && clock_type::now() >= signal_at && (!options.signal_when || options.signal_when())) {
                kill(pid, options.signal);
                result.signal_sent = true;
                // From here on signal_at is the time of the second signal; with the default of -1
                // it is not consulted again.
                signal_at = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                                    std::chrono::duration<double>(options.signal_again_after));
            }
        } else if (result.signal_sent && !again_sent && options.signal_again_after >= 0 &&
                   clock_type::now() >= signal_at) {
            kill(pid, options.signal);
            again_sent = true;
        }
        if (clock_type::now() - began > std::chrono::minutes(5)) {  // a hang must not hang the suite
            kill(pid, SIGKILL);
            // This wait blocks, so wstatus is filled in before the status is worked out: a child
            // ended by SIGKILL (9) gives 137.
            waitpid(pid, &wstatus, 0);
            break;
        }
        if (master >= 0) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 5) > 0) drain(master, result.out);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (master >= 0) {
        // Takes what the child wrote between the last poll and its end.
        drain(master, result.out);
        close(master);
    } else {
        result.out = slurp(out_path);
        result.err = slurp(err_path);
        std::remove(out_path.c_str());
        std::remove(err_path.c_str());
    }
    return result;
}

std::vector<std::string> render_terminal(const std::string& bytes) {
    std::vector<std::string> lines(1);
    size_t col = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        std::string& line = lines.back();
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            col = 0;
        } else if (bytes.compare(i, 3, "\x1b[K") == 0) {
            // col never exceeds the line's length, so this only cuts: "12345", a carriage return,
            // "99" and the erase leave "99".
            line.resize(col);
            i += 2;
        } else {
            if (col < line.size())
                line[col] = c;
            else
                line.push_back(c);
            ++col;
        }
    }
    if (lines.back().empty()) lines.pop_back();
    return lines;
}
