// Texts of the web console as the log may show them: every secret (proxy and
// viewer passwords, the connection parameters with their token, the device
// serial, the nonce, the settings' password) becomes "****", at every debug
// level, so neither a log line nor the server's read of the log reveals one.
#pragma once
#include <cstddef>
#include <string>

constexpr char LOG_MASK[] = "****";

// A browser message: 'C' keeps its number only, 'P' hides every fourth field
// of its records, 'J' hides the password.
std::string log_mask_browser_text(const char* text, size_t len);
// A message to the browser: the greeting's serial is hidden.
std::string log_mask_sent_text(const char* text, size_t len);
// A variable whose value is a secret: the nonce "@@", "cp", the settings'
// password row and its companion, any name holding "pass".
bool log_secret_name(const char* name, size_t len);
// A request line or form text: the values of secret names hidden.
std::string log_mask_query(const char* text, size_t len);
// A page being sent: the nonce hidden.
std::string log_mask_page(const char* text, size_t len);
