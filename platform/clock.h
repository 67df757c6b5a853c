// Clocks and thread identity.
#pragma once
#include <cstdint>

// Milliseconds of a monotonic clock (GetTickCount64); never goes back.
uint64_t plat_tick_ms();
// The kernel's id of the calling thread (GetCurrentThreadId).
uint32_t plat_thread_id();
// The process id (GetCurrentProcessId).
uint32_t plat_process_id();
void plat_sleep_ms(unsigned ms);
#include <ctime>
// Broken-down local time of a time_t (thread-safe localtime).
void plat_local_time(time_t t, struct tm* out);
