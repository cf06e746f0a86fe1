/*
 * Runs velmoth_main on the standard streams with progress and interrupts enabled.
 */
#include <cstdio>

#include "cli/cli.h"

int main(int argc, char** argv) { return velmoth_main(argc, argv, stdout, stderr, CLI_PROGRESS | CLI_INTERRUPTS); }
