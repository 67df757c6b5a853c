// The account approval on a desktop: the question as the user sees it,
// zenity on an X server of the test's own, its icon read from a screenshot
// and its buttons pressed by their access keys.
#include "webconsole/approval.h"

#include "core/conf.h"
#include "platform/popup.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace {

// A command's standard output alone: a screenshot's bytes stay apart from
// the tools' warnings.
std::string output_of(const std::string& cmd) { return capture(cmd, " 2>/dev/null"); }

// Pixels of the warning icon's orange and of the question icon's blue in a
// binary PPM ("P6 w h 255" and the RGB bytes).
struct icon_colours {
    int orange = 0, blue = 0;
};
icon_colours colours(const std::string& ppm) {
    icon_colours c;
    int w = 0, h = 0, max = 0, at = 0;
    if (sscanf(ppm.c_str(), "P6 %d %d %d%n", &w, &h, &max, &at) != 3 || max != 255) return c;
    size_t px = size_t(at) + 1;
    for (size_t i = px; i + 2 < ppm.size(); i += 3) {
        auto r = uint8_t(ppm[i]), g = uint8_t(ppm[i + 1]), b = uint8_t(ppm[i + 2]);
        if (r > 200 && g > 80 && g < 180 && b < 80) c.orange++;
        if (b > 150 && r < 120) c.blue++;
    }
    return c;
}

TEST(ApprovalQuestion, OnADesktopItIsYesOrNoUnderAWarningIcon) {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/zenity", "/usr/bin/xdotool", "/usr/bin/import"})
        if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    temp_dir dir;
    setenv("FL_REGISTRY_ROOT", (dir / "reg").c_str(), 1);
    conf_init(nullptr);
    conf_set(CONF_LANGUAGE, "en");
    xvfb_server x;
    ASSERT_TRUE(x.start(dir / "xvfb.log"));
    setenv("DISPLAY", x.display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("FL_POPUP_ANSWERS");
    const std::string on_display = "DISPLAY=" + x.display + " ";
    const struct {
        const char* key;
        int answer;
    } rows[] = {{"alt+y", 1}, {"alt+n", 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key);
        auto asked = std::async(std::launch::async, [] {
            const char* args[] = {"Keystead", "anna", "ks.example.com", ""};
            return popup_compose(0, args, 4);
        });
        // A test that stops early closes the question, so that the wait for
        // the answer ends.
        struct closer {
            std::future<int>& f;
            ~closer() {
                if (f.valid() && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) plat_popup_close_all();
            }
        } close_on_failure{asked};
        std::string win;
        for (int i = 0; i < 200 && win.empty(); i++) {
            win = output_of(on_display + "xdotool search --onlyvisible --class zenity");
            win = win.substr(0, win.find('\n'));
            if (win.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_FALSE(win.empty()) << "no question came up";
        // The window may be on the screen before its content is drawn.
        icon_colours c;
        for (int i = 0; i < 50 && c.orange < 100 && c.blue < 100; i++) {
            if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            c = colours(output_of(on_display + "import -window " + win + " -depth 8 ppm:-"));
        }
        EXPECT_GT(c.orange, 100) << "the warning icon is missing";
        EXPECT_LT(c.blue, 20) << "a question icon is shown";
        // A dialog just mapped may not take the first key yet.
        for (int i = 0; i < 30 && asked.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready; i++)
            output_of(on_display + "xdotool windowfocus --sync " + win + " key " + r.key);
        ASSERT_EQ(asked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(asked.get(), r.answer);
    }
    unsetenv("DISPLAY");
    unsetenv("FL_REGISTRY_ROOT");
}

}  // namespace
