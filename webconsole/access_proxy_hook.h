// The browser sessions' port-request hook (wss_hooks.port_request) served by
// the browser-access proxy: opens or closes a local port, or closes all ("X").
#pragma once
#include <cstddef>

int access_proxy_port_request(const void* payload, size_t len, void* answer, size_t answer_size);
