#include "platform/signals.h"

#include "platform/errors.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace {

std::atomic<void (*)(int)> g_handler{nullptr};
std::once_flag g_started;
int g_start_result = 0;

void signal_thread(sigset_t set) {
    for (;;) {
        siginfo_t info{};
        int sig = sigwaitinfo(&set, &info);
        if (sig < 0) continue;  // EINTR
        void (*h)(int) = g_handler.load();
        if (h) {
            h(sig);
            continue;
        }
        // No handler: take the default action (end the process by the signal).
        signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
    }
}

}  // namespace

int plat_signals_start(unsigned also) {
    std::call_once(g_started, [also] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        if (also & PLAT_SIGNALS_HANGUP) sigaddset(&set, SIGHUP);
        int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
        if (rc != 0) {
            g_start_result = plat_error_from_errno(rc);
            return;
        }
        // A parent may have left the signals ignored (a background job of a
        // shell); an ignored signal never reaches sigwaitinfo, so take them back.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        if (also & PLAT_SIGNALS_HANGUP) signal(SIGHUP, SIG_DFL);
        try {
            std::thread(signal_thread, set).detach();
        } catch (...) {
            g_start_result = FL_ERROR_NOT_ENOUGH_MEMORY;
        }
    });
    return g_start_result;
}

void plat_signals_set_handler(void (*handler)(int)) { g_handler.store(handler); }

bool plat_signals_set_handler_if_none(void (*handler)(int)) {
    void (*none)(int) = nullptr;
    return g_handler.compare_exchange_strong(none, handler);
}
