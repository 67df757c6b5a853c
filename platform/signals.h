// Termination signals (SIGINT, SIGTERM, and for a program of a desktop
// session SIGHUP) are taken on a thread of their own.
//
// The core's reaction to them allocates and takes locks, which is not allowed
// inside an asynchronous signal handler; so both signals are blocked in every
// thread and one dedicated thread waits for them with sigwaitinfo and calls the
// installed handler as ordinary code.
#pragma once

// SIGHUP as well: the terminal a program was started from closed, which for
// a program of the user's session is its end like SIGTERM.
constexpr unsigned PLAT_SIGNALS_HANGUP = 1;

// Block SIGINT and SIGTERM (and what `also` names) and start the signal
// thread. Call first in main, before any other thread starts (threads
// inherit the blocked mask). Calling it again does nothing. 0 or an error
// number.
int plat_signals_start(unsigned also = 0);
// Install the handler the signal thread calls with the signal number. Until
// one is installed (or after installing none) a signal ends the process as
// its default action would.
void plat_signals_set_handler(void (*handler)(int signo));
// Installs the handler only when none is installed: a library's own reaction
// gives way to the program that hosts it. True when installed.
bool plat_signals_set_handler_if_none(void (*handler)(int signo));
