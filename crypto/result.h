// The result values every public function of crypto/ shares (the convention
// is described at the top of crypto/tls.h).
#pragma once

inline constexpr int CRYPTO_OK = 0;    // success
inline constexpr int CRYPTO_ERR = -1;  // failure without a more specific code
