// The process-wide signal word, which interrupts every event loop.
//
// Bit n stands for signal code n: 15 terminate (code 2 counts as terminate),
// 24..27 the core's signals 1..4. Any thread may raise a code, and no raise is
// lost to a concurrent one; once terminate is set the word is frozen. While a
// code of the default mask is pending the wake event is signalled: every loop
// (and w32_select) waits on it, so a waiting thread sees a raise at once.
#pragma once
#include "platform/wait.h"

#include <cstdint>

constexpr uint32_t IOS_SIG_TERMINATE = 0x8000;
constexpr uint32_t IOS_SIG_DEFAULT_MASK = 0x07008004;

// Sets the code's bit, except on a muted thread (the relay driver mutes itself).
void ios_raise_signal(int code);
void ios_set_signal_mute(bool mute);
// Sets the code's bit from any thread.
void ios_signal_set(int code);
// The pending bits of mask (0: the default mask).
uint32_t ios_signal_pending(uint32_t mask);
// Clears the given bits (not terminate once it is set).
void ios_signal_clear(uint32_t bits);
uint32_t ios_signal_word();
// Empties the word, terminate included: tests, and a core started afresh.
void ios_signal_reset();
// Manual-reset event, signalled while a code of the default mask is pending;
// PLAT_INVALID_HANDLE when none could be made.
plat_handle ios_signal_wake_event();
