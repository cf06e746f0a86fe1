// Runs the built velmoth as a long search is run by hand: optionally on a
// pseudo-terminal, optionally interrupted by a signal once it is searching.
#ifndef VELMOTH_TESTS_RUN_INTERACTIVE_H
#define VELMOTH_TESTS_RUN_INTERACTIVE_H

#include <functional>
#include <string>
#include <vector>

struct interactive_options {
    std::vector<std::string> env;      // NAME=value entries added to the inherited environment
    std::vector<std::string> wrapper;  // command words put before the executable
    std::string executable;            // defaults to the velmoth under test
    bool on_terminal = false;          // standard output and error on one 80x24 pseudo-terminal
    bool sigint_ignored = false;       // started with SIGINT ignored, as a script's background job
    int signal = 0;                    // sent once velmoth has its handlers, after signal_delay seconds
    double signal_delay = 0;
    std::function<bool()> signal_when;  // and, if set, once this holds (asked every few milliseconds)
    double signal_again_after = -1;     // if >= 0: the same signal once more, this many seconds later
};

struct interactive_result {
    std::string out;       // standard output, or everything written to the terminal
    std::string err;       // standard error; empty on a terminal
    int status;            // exit status, or 128 + signal number
    bool signal_sent;      // the signal was sent before velmoth ended
};

interactive_result run_interactive(const std::vector<std::string>& args, const interactive_options& options);

// What a terminal would show for these bytes: carriage return, newline and
// erase-to-end-of-line applied, one string per screen line, trailing empty
// line dropped.
std::vector<std::string> render_terminal(const std::string& bytes);

#endif
