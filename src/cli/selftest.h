#ifndef VELMOTH_CLI_SELFTEST_H
#define VELMOTH_CLI_SELFTEST_H

#include <cstdio>

// Prints six known-answer digests, then times a four-worker search of twenty
// million candidates. Always returns 0.
int run_selftest(FILE* out);

#endif
