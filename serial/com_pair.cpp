#include "serial/com_pair.h"

#include <cstdio>
#include <thread>
#include <vector>

#include "core/port.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "serial/comlog.h"

namespace {

constexpr char INSTALL_COMMAND[] =
    "install 0 PortName=COM#,EmuBR=yes,EmuOverrun=no,cts=rrts,dsr=rdtr,dcd=rout2,ri=rout1 "
    "HiddenMode=yes,EmuBR=no,EmuOverrun=no,cts=rrts,dsr=rdtr,dcd=ropen,ri=rout1";

// The system's text for a status, without its own closing full stop (the
// box adds one).
std::string status_text(int status) {
    std::string t = comlog_error_text(status);
    if (!t.empty() && t.back() == '.') t.pop_back();
    return t;
}

void report(com_pair_ctx* c, const char* verb, const std::string& why) {
    std::string text = std::string("Error while trying to ") + verb + " virtual COM port:\n" + why + ".";
    if (c->error) c->error(c->error_ctx, text);
    else std::fprintf(stderr, "%s\n", text.c_str());
}

// Polls the recorded number until accept(n) holds; the last number seen.
template <typename F>
int poll_number(com_pair_ctx* c, F accept, bool* ok) {
    int n = 0;
    for (int i = 0; i < c->polls; i++) {
        n = com_port_number(0);
        if (accept(n)) {
            *ok = true;
            return n;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(c->poll_ms));
    }
    *ok = false;
    return n;
}

}  // namespace

int com_port_number(int pair) {
    char key[128];
    std::snprintf(key, sizeof key, COM_PAIR_KEY, pair);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (plat_reg_get_value(PLAT_HKLM, key, "PortName", &type, &data) != 0 || type != PLAT_REG_SZ) return 0;
    std::string name;  // UTF-16LE; a port name is plain ASCII
    for (size_t i = 0; i + 1 < data.size() && data[i] && name.size() < 20; i += 2) name.push_back(static_cast<char>(data[i]));
    if (name.compare(0, 3, "COM") != 0 || name.size() < 4 || name.size() > 6) return 0;
    int n = 0;
    for (size_t i = 3; i < name.size(); i++) {
        if (name[i] < '0' || name[i] > '9') return 0;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

int setupc_run(com_pair_ctx* c, const std::string& command) {
    rpc_call call;
    call.opnum = RPC_SETUPC;
    call.argv = {{true, "com0com"}, {true, command}};
    rpc_reply reply{};
    int32_t e = rpc_client_call(&c->client, call, &reply);
    if (e == RPC_S_SERVER_UNAVAILABLE && c->service_down) c->service_down(c->service_down_ctx);
    if (e) return e;
    return reply.value;
}

int com_port_setup(void* ctx, int wanted) {
    auto* c = static_cast<com_pair_ctx*>(ctx);
    int n = com_port_number(0);
    bool ok = false;
    if (n == 0) {
        setupc_run(c, "preinstall");
        setupc_run(c, "update");
        int r = setupc_run(c, INSTALL_COMMAND);
        if (r == 1) return 0;
        if (r != 0) {
            report(c, "create", status_text(r));
            return 0;
        }
        setupc_run(c, "update");
        n = poll_number(c, [](int v) { return v != 0; }, &ok);
        if (!ok) {
            report(c, "create", "Timeout");
            return n;
        }
    }
    if (wanted == 0 || wanted == n) return n;
    int r = setupc_run(c, "change CNCA0 RealPortName=COM" + std::to_string(wanted));
    if (r == 1) return n;
    if (r != 0) {
        report(c, "reconfigure", status_text(r));
        return n;
    }
    setupc_run(c, "update");
    n = poll_number(c, [wanted](int v) { return v == wanted; }, &ok);
    if (!ok) report(c, "reconfigure", "Timeout");
    else if (c->renamed) c->renamed(c->renamed_ctx, n);
    return n;
}

namespace {

// The program's data folder is the device core's configuration folder, set
// when the core loads its configuration: looked up at each session's start,
// never taken from the current folder.
void session_folders(serial_env* env) {
    std::string log = config_file_path("comlog.txt");
    size_t slash = log.rfind('/');
    env->log_folder = slash == std::string::npos ? "." : log.substr(0, slash);
    // A folder of the user's own: the pair's number is the machine's, but
    // every user's COM<n> lives where no other user can put a name.
    std::string own = plat_user_runtime_dir();
    env->port_folder = own.empty() ? env->log_folder + "/serial" : own + "/fernlock";
}

}  // namespace

void com_pair_env(serial_env* env, com_pair_ctx* ctx) {
    const char* run = plat_env("FL_RUN_DIR");
    std::string run_dir = run && *run ? run : "/run/fernlock";
    env->folders = session_folders;
    env->port_setup = com_port_setup;
    env->port_setup_ctx = ctx;
    ctx->client.socket_path = run_dir + "/Fernlock";
}
