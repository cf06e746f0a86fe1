#ifndef VELMOTH_CLI_CLI_H
#define VELMOTH_CLI_CLI_H

#include <cstdio>

// What only the program itself turns on; tests and fuzzers that drive
// velmoth_main in-process leave them off.
enum cli_feature : unsigned {
    CLI_PROGRESS = 1,    // the status line of a long search on err
    CLI_INTERRUPTS = 2,  // SIGINT and SIGTERM stop a search and report how far it got
};

// The whole command line: selects the implementation, dispatches on the
// arguments, prints the answer to out and errors to err, returns the exit
// status (0 done, 1 the answer could not be written, 2 usage or bad hex).
// A search that was stopped before it covered its range prints no answer,
// reports on err how to go on, and ends the process by the signal that
// stopped it (returns 1 when nothing was caught: scan_stop set in-process).
int velmoth_main(int argc, char** argv, FILE* out, FILE* err, unsigned features = 0);

#endif
