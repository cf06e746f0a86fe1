#ifndef VELMOTH_CLI_CLI_H
#define VELMOTH_CLI_CLI_H

#include <cstdio>

// The whole command line: selects the implementation, dispatches on the
// arguments, prints the answer to out and errors to err, returns the exit
// status (0 done, 1 the answer could not be written, 2 usage or bad hex).
int velmoth_main(int argc, char** argv, FILE* out, FILE* err);

#endif
