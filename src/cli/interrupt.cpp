#include "cli/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "scan/scan.h"

namespace {

constexpr int CAUGHT[] = {SIGINT, SIGTERM};
bool installed[2];  // written before the handlers exist, read-only after
std::atomic<int> first_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe only: lock-free atomics and sigaction.
void on_interrupt(int sig) {
    int none = 0;
    first_signal.compare_exchange_strong(none, sig, std::memory_order_relaxed);
    scan_stop.store(1, std::memory_order_relaxed);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int i = 0; i < 2; ++i)
        if (installed[i]) sigaction(CAUGHT[i], &dfl, nullptr);
}

}  // namespace

void catch_interrupts() {
    for (int i = 0; i < 2; ++i) {
        struct sigaction old {};
        installed[i] = sigaction(CAUGHT[i], nullptr, &old) == 0 && old.sa_handler != SIG_IGN;
    }
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int sig : CAUGHT) sigaddset(&action.sa_mask, sig);  // one handler at a time
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 2; ++i)
        if (installed[i]) sigaction(CAUGHT[i], &action, nullptr);
}

int caught_interrupt() { return first_signal.load(std::memory_order_relaxed); }

void die_by_signal(int sig) {
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);  // not reached: the default action of sig ends the process
}
