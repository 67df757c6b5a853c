// The viewer launcher as the browser sessions see it ('J' and the viewer
// list after a login): the session's hook rows mapped onto the launcher's.
#include "webconsole/viewer.h"
#include "webconsole/wss_local.h"

namespace {

// The session's flag names are the launcher's own bits under other names.
static_assert(unsigned(WSS_VIEWER_LOCAL_ONLY) == VIEWER_LOCAL_ONLY &&
              unsigned(WSS_VIEWER_ANY_HOST) == VIEWER_ALWAYS_PORT &&
              unsigned(WSS_VIEWER_MARKED_PORT) == VIEWER_MARKED_PORT &&
              unsigned(WSS_VIEWER_CREDENTIALS) == VIEWER_CREDENTIALS);

bool find(const char* service, bool local_port, wss_viewer* out) {
    std::string program;
    const viewer_def* row = viewer_find(service, &program, local_port);
    if (!row) return false;
    out->row = row;
    out->flags = row->flags;
    out->program = program;
    return true;
}

int launch(const wss_viewer& v, const wss_viewer_request& r, std::string* text) {
    const viewer_request req{r.service, r.host, r.port, r.real_host, r.real_port, r.user, r.password, r.path};
    return viewer_launch(static_cast<const viewer_def*>(v.row), v.program, req, text);
}

void list(std::vector<std::string>* lines) {
    viewer_list_send([](void* u, const char* line) { static_cast<std::vector<std::string>*>(u)->push_back(line); },
                     lines);
}

}  // namespace

void viewer_install_hooks() {
    wss_hooks.viewer_find = find;
    wss_hooks.viewer_launch = launch;
    wss_hooks.viewer_list = list;
}
