// Asking the user: the test script, zenity, or nobody.
#include "platform/popup.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <mutex>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace {

std::mutex g_script_lock;
unsigned g_answers_used = 0;
std::string g_answers_file;  // another file starts from its first answer

// The dialogs on the screen, so that they can be closed when the program ends.
std::mutex g_children_lock;
std::set<pid_t> g_children;
bool g_closing = false;  // after plat_popup_close_all: nobody answers any more

std::string one_line(const char* text) {
    std::string out;
    for (const char* p = text; *p; p++) {
        if (*p == '\n') out += "\\n";
        else if (*p == '\t') out += "\\t";
        else out += *p;
    }
    return out;
}

// The next answer line of the script (without its line end); false when
// none is left. Every question is recorded first.
bool script_answer(const char* answers, const char* title, const char* text, const char* language,
                   std::string* answer) {
    std::lock_guard<std::mutex> hold(g_script_lock);
    const char* record = getenv("FL_POPUP_RECORD");
    if (record && *record) {
        if (FILE* f = fopen(record, "a")) {
            fprintf(f, "%s\t%s\t%s\n", language, one_line(title).c_str(), one_line(text).c_str());
            fclose(f);
        }
    }
    if (g_answers_file != answers) {
        g_answers_file = answers;
        g_answers_used = 0;
    }
    FILE* f = fopen(answers, "r");
    if (!f) return false;
    char line[512];
    unsigned n = 0;
    bool found = false;
    while (fgets(line, sizeof line, f)) {
        if (n++ == g_answers_used) {
            answer->assign(line, strcspn(line, "\r\n"));
            found = true;
            break;
        }
    }
    fclose(f);
    if (found) g_answers_used++;
    return found;
}

const char* zenity_path() {
    static const char* const k_paths[] = {"/usr/bin/zenity", "/bin/zenity"};
    for (const char* p : k_paths)
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

bool desktop_present() {
    const char* display = getenv("DISPLAY");
    const char* wayland = getenv("WAYLAND_DISPLAY");
    return (display && *display) || (wayland && *wayland);
}

// The way to ask now: the script's file, zenity on a desktop, or nobody.
int popup_way(const char** answers) {
    *answers = getenv("FL_POPUP_ANSWERS");
    if (*answers && **answers) return PLAT_POPUP_SCRIPT;
    if (zenity_path() && desktop_present()) return PLAT_POPUP_ZENITY;
    return PLAT_POPUP_HEADLESS;
}

// Why no box can be shown now: zenity missing on a desktop, or no desktop.
const char* unshown_reason() {
    const char* problem = plat_popup_problem();
    return *problem ? problem : "no desktop: neither DISPLAY nor WAYLAND_DISPLAY is set";
}

// A box nobody sees: its text and the answer taken go to standard error, in
// one write so that boxes of other threads do not mix in.
void tell_unshown(const char* title, const char* text, const char* answer) {
    std::string told = std::string(program_invocation_short_name) + ": this box cannot be shown (" + unshown_reason() +
                       "):\n";
    if (*title) told += std::string(title) + "\n";
    told += std::string(text) + "\n" + program_invocation_short_name + ": answered " + answer + "\n";
    fputs(told.c_str(), stderr);
    fflush(stderr);
}

// A button's word with its access key: Alt and the first letter press it.
std::string with_access_key(const char* word) { return std::string("_") + word; }

// The program's own signal handling (signals blocked for a signal thread)
// must not reach a dialog: it starts with no signal blocked and the usual
// actions, so that SIGTERM closes it.
void reset_signals(posix_spawnattr_t* attr) {
    sigset_t none, usual;
    sigemptyset(&none);
    sigemptyset(&usual);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&usual, sig);
    posix_spawnattr_setsigmask(attr, &none);
    posix_spawnattr_setsigdefault(attr, &usual);
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Runs zenity with the arguments; its exit code is 0 for OK/Yes. What it
// prints (an entry's text) goes to *printed when asked for.
bool run_zenity(std::vector<const char*> args, std::string* printed) {
    args.insert(args.begin(), zenity_path());
    args.push_back(nullptr);
    int out[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (printed && pipe2(out, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    reset_signals(&attr);
    pid_t pid = -1;
    int e;
    {
        std::lock_guard<std::mutex> hold(g_children_lock);
        e = g_closing ? ECANCELED
                      : posix_spawn(&pid, args[0], &fa, &attr, const_cast<char* const*>(args.data()), environ);
        if (e == 0) g_children.insert(pid);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (out[1] >= 0) close(out[1]);
    if (out[0] >= 0) {
        char buf[256];
        ssize_t n;
        while (e == 0 && ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
            if (n > 0) printed->append(buf, size_t(n));
        close(out[0]);
        if (printed->size() && printed->back() == '\n') printed->pop_back();
    }
    if (e != 0) return false;
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> hold(g_children_lock);
        g_children.erase(pid);
    }
    return got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct locale_row {
    const char* name;  // language, or language_TERRITORY
    unsigned id;
};
const locale_row k_locales[] = {
    {"zh_CN", 0x0804}, {"zh_SG", 0x1004}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04}, {"zh_MO", 0x1404},
    {"zh", 0x0804},    {"da", 0x0406},    {"de", 0x0407},    {"en", 0x0409},    {"es", 0x0C0A},
    {"fr", 0x040C},    {"it", 0x0410},    {"ja", 0x0411},    {"pl", 0x0415},    {"ru", 0x0419},
    {"tr", 0x041F},    {"sv", 0x041D},    {"nl", 0x0413},    {"pt", 0x0816},    {"fi", 0x040B},
};

}  // namespace

int plat_popup_ask(const char* title, const char* text, const char* language, int* via, bool default_no) {
    const char* answers;
    *via = popup_way(&answers);
    std::string answer;
    if (*via == PLAT_POPUP_SCRIPT) return script_answer(answers, title, text, language, &answer) && answer.rfind("yes", 0) == 0;
    if (*via != PLAT_POPUP_ZENITY) {
        tell_unshown(title, text, "No");
        return 0;
    }
    // A question about letting someone in: the warning icon, as on Windows.
    std::vector<const char*> args = {"--question", "--no-markup", "--icon-name=dialog-warning",
                                     "--title", title, "--text", text};
    if (default_no) args.push_back("--default-cancel");
    return run_zenity(args, nullptr);
}

const char* plat_popup_problem() {
    const char* answers = getenv("FL_POPUP_ANSWERS");
    if ((answers && *answers) || !desktop_present() || zenity_path()) return "";
    return "zenity is not installed: questions and dialogs cannot be shown";
}

int plat_popup_message(const char* title, const char* text, const plat_popup_buttons& buttons, int* via) {
    const char* answers;
    *via = popup_way(&answers);
    std::string answer;
    if (*via == PLAT_POPUP_SCRIPT)
        return script_answer(answers, title, text, "-", &answer) && (answer == "ok" || answer == "yes");
    if (*via != PLAT_POPUP_ZENITY) {
        tell_unshown(title, text, buttons.refuse ? buttons.refuse : buttons.accept);
        return 0;
    }
    // zenity's own labels are Yes and No: the words the text names are
    // given, with access keys on a question's buttons (an information box
    // would show the underscore).
    if (!buttons.refuse)
        return run_zenity({"--info", "--no-markup", "--title", title, "--text", text, "--ok-label", buttons.accept},
                          nullptr);
    std::string accept = with_access_key(buttons.accept), refuse = with_access_key(buttons.refuse);
    std::vector<const char*> args = {"--question", "--no-markup",    "--title",      title,         "--text",
                                     text,         "--ok-label",     accept.c_str(), "--cancel-label", refuse.c_str()};
    if (buttons.refuse_default) args.push_back("--default-cancel");
    return run_zenity(args, nullptr);
}

int plat_popup_entry(const char* title, const char* text, const char* initial, char* out, unsigned size, int* via) {
    const char* answers;
    *via = popup_way(&answers);
    std::string answer;
    bool ok = false;
    if (*via == PLAT_POPUP_SCRIPT && script_answer(answers, title, text, "-", &answer) && answer.rfind("ok", 0) == 0) {
        answer.erase(0, answer.size() > 2 ? 3 : 2);
        ok = true;
    } else if (*via == PLAT_POPUP_ZENITY) {
        ok = run_zenity({"--entry", "--title", title, "--text", text, "--entry-text", initial}, &answer);
    } else if (*via == PLAT_POPUP_HEADLESS) {
        tell_unshown(title, text, "Cancel");
    }
    if (!ok || size == 0) return 0;
    snprintf(out, size, "%s", answer.c_str());
    return 1;
}

unsigned plat_locale_language_id(const char* locale) {
    if (!locale) return 0;
    // "de_DE.UTF-8@euro": language and territory only.
    std::string name(locale, strcspn(locale, ".@:"));
    for (int pass = 0; pass < 2; pass++) {
        for (const locale_row& row : k_locales)
            if (name == row.name) return row.id;
        name = name.substr(0, name.find('_'));
    }
    return 0;
}

unsigned plat_user_language_id() {
    static const char* const k_vars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* var : k_vars) {
        const char* v = getenv(var);
        if (v && *v) return plat_locale_language_id(v);
    }
    return 0;
}

void plat_popup_close_all() {
    std::lock_guard<std::mutex> hold(g_children_lock);
    g_closing = true;
    for (pid_t pid : g_children) kill(pid, SIGTERM);
}
