// The Yes/No question put to the user (account and web-proxy approvals), the
// message box and the one-line entry of a dialog.
//
// Three ways to ask, chosen at each call: a test script when FL_POPUP_ANSWERS
// names a file of answers (one a line, taken in order from the first line of
// each new file; none left means No), which also appends every question to
// the file FL_POPUP_RECORD as "language<TAB>title<TAB>text" with line breaks
// written as "\n" (language "-" for messages and entries); zenity when a
// desktop session is present (DISPLAY or WAYLAND_DISPLAY) and the program
// exists; otherwise no one can answer and the answer is No (or Cancel), and
// the text with the answer taken goes to standard error, so that a refusal
// is never silent.
#pragma once

enum : int {
    PLAT_POPUP_HEADLESS = 0,
    PLAT_POPUP_SCRIPT = 1,
    PLAT_POPUP_ZENITY = 2,
};

// The question has the buttons Yes and No and the warning icon. title and
// text in UTF-8; language is the code the texts are in. Returns 1 for Yes,
// 0 for No; *via tells which way was used. With default_no the
// question's default answer (the button Return gives) is No.
int plat_popup_ask(const char* title, const char* text, const char* language, int* via, bool default_no = false);

// Why no question can be put on this desktop: a desktop session is there
// (DISPLAY or WAYLAND_DISPLAY) and no test script answers, but zenity is not
// installed. "" when questions can be put, or when there is no desktop.
const char* plat_popup_problem();

// The words on a message's two buttons (refuse null: one button only), as
// its text names them; Return gives accept unless refuse_default.
struct plat_popup_buttons {
    const char* accept;
    const char* refuse;
    bool refuse_default;
};
constexpr plat_popup_buttons PLAT_POPUP_OK = {"OK", nullptr, false};

// A message with its buttons: 1 for accept, 0 for refuse or when no one can
// answer. A script answers accept with "ok" or "yes".
int plat_popup_message(const char* title, const char* text, const plat_popup_buttons& buttons, int* via);
// A line of text to enter, shown with `initial`: 1 and the text (at most
// size - 1 bytes) in out for OK; 0 for Cancel or when no one can answer. A
// script answers OK with "ok <text>" and anything else is Cancel.
int plat_popup_entry(const char* title, const char* text, const char* initial, char* out, unsigned size, int* via);

// Closes every dialog still on the screen (each counts as Cancel) and lets
// no new one open: for the program's end, from any thread.
void plat_popup_close_all();

// The user's language as a Windows language id from LANGUAGE (its first
// entry), LC_ALL, LC_MESSAGES or LANG, the first that is set and not empty;
// 0 when none names a language of the table (C and POSIX included).
unsigned plat_user_language_id();
// The id of one locale name such as "de_DE.UTF-8" or "zh_HK"; 0 when unknown.
unsigned plat_locale_language_id(const char* locale);
