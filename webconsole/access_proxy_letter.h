// The browser's 'G' letter (local ports of the browser-access proxy), as a
// row of the WSS thread's letter table; WSS thread only.
#pragma once
#include "webconsole/wss_session.h"

int access_proxy_letter(wss_session* s, char* head, char* rest);
