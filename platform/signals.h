// Termination signals (SIGINT, SIGTERM) are taken on a thread of their own.
//
// The core's reaction to them allocates and takes locks, which is not allowed
// inside an asynchronous signal handler; so both signals are blocked in every
// thread and one dedicated thread waits for them with sigwaitinfo and calls the
// installed handler as ordinary code.
#pragma once

// Block SIGINT and SIGTERM and start the signal thread. Call first in main,
// before any other thread starts (threads inherit the blocked mask). Calling
// it again does nothing. 0 or an error number.
int plat_signals_start();
// Install the handler the signal thread calls with the signal number. Until
// one is installed (or after installing none) a signal ends the process as
// its default action would.
void plat_signals_set_handler(void (*handler)(int signo));
// Installs the handler only when none is installed: a library's own reaction
// gives way to the program that hosts it. True when installed.
bool plat_signals_set_handler_if_none(void (*handler)(int signo));
