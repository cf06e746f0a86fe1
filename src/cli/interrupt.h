// SIGINT and SIGTERM during a search: stop the workers, report how far the
// search got, then end as that signal ends a program.
#ifndef VELMOTH_CLI_INTERRUPT_H
#define VELMOTH_CLI_INTERRUPT_H

// Catches SIGINT and SIGTERM, except one that was ignored when velmoth
// started (nohup, a script's background job): that one stays ignored. The
// handler only records the signal and sets scan_stop; it also puts back the
// default action, so that a second signal ends the process at once.
void catch_interrupts();

// The first signal caught, or 0.
int caught_interrupt();

// Ends the process as if sig had never been caught.
[[noreturn]] void die_by_signal(int sig);

#endif
