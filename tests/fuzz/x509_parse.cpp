// Feeds one DER certificate to the parser and, when it parses, to the
// signature check against both embedded roots.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static x509_cert ca[2];
    static bool ready = [] {
        x509_parse(ca_a_der, ca_a_der_len, nullptr, &ca[0], 1);
        x509_parse(ca_b_der, ca_b_der_len, nullptr, &ca[1], 1);
        return true;
    }();
    (void)ready;
    // An exact-size copy, so any read past the input is caught.
    std::vector<uint8_t> der(data, data + size);
    for (int strict = 0; strict < 2; strict++) {
        x509_cert c;
        size_t total = 0;
        if (x509_parse(der.data(), der.size(), &total, &c, strict) != 0) continue;
        if (total > size) __builtin_trap();
        x509_verify(&ca[0], &c);
        x509_verify(&ca[1], &c);
        x509_cert_number(&c);
        x509_free(&c);
    }
    return 0;
}
