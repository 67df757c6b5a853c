// The web-proxy setups as the connection layer sees them: the stored
// password form and the credentials for the proxy it talks to (the store
// itself: proxy_store.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

std::string stored_password_scramble(const std::string& plain, uint8_t key);
// The plain password's length into out (NUL-terminated), or -1 when the text
// is not a stored password or out is too small.
int stored_password_unscramble(char* out, size_t size, const char* scrambled);
// The connection layer's credentials for the proxy it talks to: the setup
// whose address is "host:port" (port 0: the host alone), else whose address
// is the host. 1 when found (a password that does not decode is logged
// "Corrupted password for proxy %s" and left empty), 0 when none.
int proxy_setup_get(const char* host, int port, char* user, size_t user_size, char* password,
                    size_t password_size);
// Gives the server link's connection layer proxy_setup_get.
struct ks_zid_hook_table;
void proxy_store_install(ks_zid_hook_table* hooks);
