// Random bytes from the kernel (getrandom). There is no weaker fallback:
// a caller that gets false must treat it as fatal.
#pragma once
#include <cstddef>

bool plat_random_bytes(void* out, size_t len);
