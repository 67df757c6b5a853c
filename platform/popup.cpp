// Asking the user: the test script, zenity, or nobody.
#include "platform/popup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::mutex g_script_lock;
unsigned g_answers_used = 0;

std::string one_line(const char* text) {
    std::string out;
    for (const char* p = text; *p; p++) {
        if (*p == '\n') out += "\\n";
        else if (*p == '\t') out += "\\t";
        else out += *p;
    }
    return out;
}

int ask_script(const char* answers, const char* title, const char* text, const char* language) {
    std::lock_guard<std::mutex> hold(g_script_lock);
    const char* record = getenv("FL_POPUP_RECORD");
    if (record && *record) {
        if (FILE* f = fopen(record, "a")) {
            fprintf(f, "%s\t%s\t%s\n", language, one_line(title).c_str(), one_line(text).c_str());
            fclose(f);
        }
    }
    FILE* f = fopen(answers, "r");
    if (!f) return 0;
    char line[64];
    unsigned n = 0;
    int answer = 0;
    bool found = false;
    while (fgets(line, sizeof line, f)) {
        if (n++ == g_answers_used) {
            answer = strncmp(line, "yes", 3) == 0;
            found = true;
            break;
        }
    }
    fclose(f);
    if (found) g_answers_used++;
    return answer;
}

const char* zenity_path() {
    static const char* const k_paths[] = {"/usr/bin/zenity", "/bin/zenity"};
    for (const char* p : k_paths)
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

int ask_zenity(const char* program, const char* title, const char* text) {
    const char* argv[] = {program, "--question", "--no-markup", "--title", title, "--text", text, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, program, nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return 0;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

int plat_popup_ask(const char* title, const char* text, const char* language, int* via) {
    const char* answers = getenv("FL_POPUP_ANSWERS");
    if (answers && *answers) {
        *via = PLAT_POPUP_SCRIPT;
        return ask_script(answers, title, text, language);
    }
    const char* display = getenv("DISPLAY");
    const char* wayland = getenv("WAYLAND_DISPLAY");
    const char* zenity = zenity_path();
    if (zenity && ((display && *display) || (wayland && *wayland))) {
        *via = PLAT_POPUP_ZENITY;
        return ask_zenity(zenity, title, text);
    }
    *via = PLAT_POPUP_HEADLESS;
    return 0;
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
