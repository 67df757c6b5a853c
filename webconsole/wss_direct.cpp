// A connection request by URL ("/direct?cp=..."), without a browser session.
//
// Any page can make the browser send such a GET (an image tag), so a direct
// request never asks the user and never starts a connection for an account
// the user has not approved: it is accepted only for an account already
// approved for that server (or with approvals switched off), and it names no
// browser session, so nothing is done to a session.
#include "core/ipc.h"
#include "core/log.h"
#include "webconsole/approval.h"
#include "webconsole/wss.h"

#include <cstring>
#include <vector>

bool wss_direct_request(const char* text, std::string* answer) {
    conn_params p;
    const char* refusal = nullptr;
    if (!conn_params_parse(&p, text)) refusal = "Malformed request";
    else if (!p.account) refusal = "No account";
    else if (!account_approval_cached(p.server, p.account)) refusal = "Account is not authorized to use Fernlock Client";
    if (refusal) {
        log_info("Direct connection request refused: %s", refusal);
        *answer = std::string("A21;") + refusal;
        return false;
    }
    log_info("Direct connection request for account %s (%x) on %s", p.account_name, p.account, p.server);
    // No browser session (id 0) and no remote connection to take over (n 0).
    std::vector<unsigned char> ev(8, 0);
    ev.insert(ev.end(), text, text + strlen(text) + 1);
    if (ev.size() > IPC_MAX_PAYLOAD) {
        *answer = "A21;OOM";
        return false;
    }
    browser_session_post(0, ev.data(), ev.size());
    *answer = "A0;";
    return true;
}
