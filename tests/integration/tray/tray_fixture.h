// A namespace of the test's own with FernlockSvc serving in it from a
// runtime folder the test chooses; the service can be stopped and started
// again. Programs are reaped and the folder removed at the end.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "program_wait.h"
#include "tests/support/capture.h"
#include "svc_netns.h"

// The "TrayUp" marker, read from the store the tray writes.
inline bool tray_up(const std::string& reg) {
    setenv("FL_REGISTRY_ROOT", reg.c_str(), 1);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    bool found = plat_reg_get_value(PLAT_HKCU, "Software\\Quorvel\\V7310", "TrayUp", &type, &data) == 0;
    unsetenv("FL_REGISTRY_ROOT");
    return found;
}

class TrayNamespace : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!ns.ok()) GTEST_SKIP() << "no network namespace (needs root and iproute2)";
        char tmpl[] = "/tmp/fl-tray-XXXXXX";
        dir = mkdtemp(tmpl);
        run_dir = dir + "/run";
        socket_path = run_dir + "/Fernlock";
        before_service();
    }
    // What a test sets up before the service starts (its users, say).
    virtual void before_service() {}
    // /dev/net/tun with this mode for the programs started in the namespace
    // (0600: root's alone, as where no udev runs), whatever the machine's is.
    void bind_tun(unsigned mode) {
        std::string node = dir + "/tun";
        ASSERT_EQ(mknod(node.c_str(), S_IFCHR | mode, makedev(10, 200)), 0);
        ASSERT_EQ(chmod(node.c_str(), mode), 0);
        bound_files.push_back({node, "/dev/net/tun"});
    }
    void TearDown() override {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
    // A program inside the namespace (or, with outside, beside the test);
    // standard output and error to <dir>/<log>. With a uid, it runs as that
    // user (group the same number, no others).
    pid_t spawn(const std::string& program, std::vector<std::string> args, const std::string& log,
                std::vector<std::string> env = {}, bool outside = false, long uid = -1) {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("FL_RUN_DIR", run_dir.c_str(), 1);
            for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
            // Not the machine's store: the test's own, unless it names one.
            if (!getenv("FL_REGISTRY_ROOT")) setenv("FL_MACHINE_REGISTRY_ROOT", (dir + "/machine").c_str(), 1);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(122);
            if (!outside && !ns.enter()) _exit(126);
            FILE* f = std::fopen((dir + "/" + log).c_str(), "a");
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
            if (!outside && !hidden_programs.empty() && !hide(hidden_programs)) _exit(124);
            if (!outside && !bound_files.empty() && !bind(bound_files)) _exit(123);
            // A user runs with the service's group as a supplementary one when
            // the test made the group, unless the test keeps the user out.
            gid_t groups[] = {service_gid};
            bool member = service_gid > 0 && std::find(outside_group.begin(), outside_group.end(), uid) ==
                                                 outside_group.end();
            if (uid >= 0 && (setgroups(member ? 1 : 0, groups) != 0 || setgid(gid_t(uid)) != 0 ||
                             setuid(uid_t(uid)) != 0))
                _exit(125);
            std::vector<char*> argv = {const_cast<char*>(program.c_str())};
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        pids.push_back(pid);
        return pid;
    }
    void start_service() {
        service = spawn(FERNLOCKSVC, {"-service"}, "service.log");
        ASSERT_TRUE(eventually([&] { return access(socket_path.c_str(), F_OK) == 0; }));
    }
    void stop_service() {
        kill(service, SIGTERM);
        EXPECT_EQ(wait_exit(service), 0);
        std::erase(pids, service);
    }
    // A tray of another installation that tells no version (an older one),
    // as a later start meets it: it holds the tray's place with the service
    // (when one serves) under its own instance path, as the service's call
    // interface describes the call, and listens on its instance socket;
    // killing it ends both.
    pid_t old_installation() {
        static const char* const script =
            "import socket,struct,sys,time\n"
            "s=socket.socket(socket.AF_UNIX)\ns.bind('\\0Fernlock:/opt/old/Fernlock.vmx')\ns.listen(8)\n"
            "h=socket.socket(socket.AF_UNIX)\n"
            "try:\n"
            "  h.connect(sys.argv[1])\n"
            "  args=[b'tapmgr',b'hold',b'@Fernlock:/opt/old/Fernlock.vmx']\n"
            "  body=struct.pack('<i',len(args))+b''.join(struct.pack('<BI',1,len(a))+a for a in args)\n"
            "  iid=bytes.fromhex('5431e7959ba74527b4f32239867e8c94')\n"
            "  h.sendall(b'FLRQ'+struct.pack('<HH',1,0)+iid+struct.pack('<HHI',0,0,len(body))+body)\n"
            "  print('hold',struct.unpack('<4sIi',h.recv(12))[2],flush=True)\n"
            "except OSError:\n"
            "  print('no service',flush=True)\n"
            "while True: c,_=s.accept(); time.sleep(0.1)\n";
        pid_t old = spawn("/usr/bin/python3", {"-c", script, socket_path}, "old.log");
        EXPECT_TRUE(eventually([&] {
            std::string said = slurp(dir + "/old.log");
            return said.find("hold 0") != std::string::npos || said.find("no service") != std::string::npos;
        })) << slurp(dir + "/old.log");
        EXPECT_TRUE(eventually([&] { return instances().find("@Fernlock:/opt/old/") != std::string::npos; }));
        return old;
    }
    // The tray instances that listen in the namespace: their abstract
    // socket names, one a line.
    std::string instances() const {
        return capture("ip netns exec " + ns.name() + " grep -o '@Fernlock:.*' /proc/net/unix");
    }
    // The routes the service made for the tray's user, in that user's own
    // table (`ip -n <ns> -4 route show table <T> proto 70`), but those its
    // adapter's address brings (the address, its subnet and broadcast, which
    // carry the address as their source), without the "linkdown" of an
    // adapter that nobody has opened.
    std::string our_routes() const {
        std::istringstream table(ns.user_routes(tray_uid));
        std::string t;
        for (std::string line; std::getline(table, line);) {
            if (line.find(" src ") != std::string::npos || line.find(" proto 70") == std::string::npos) continue;
            for (size_t at; (at = line.find(" linkdown")) != std::string::npos;) line.erase(at, 9);
            line.erase(line.find(" proto 70"), 9);
            t += line + "\n";
        }
        return t;
    }

    // In a mount namespace of the calling process's own, each file in the
    // place of a file of the machine's (a group or passwd file of the test's).
    static bool bind(const std::vector<std::pair<std::string, std::string>>& files) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        for (const auto& [from, to] : files)
            if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
        return true;
    }
    // In a mount namespace of the calling process's own, each program as if
    // it were not installed (an empty file that is no program in its place).
    static bool hide(const std::vector<std::string>& programs) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        for (const std::string& p : programs)
            if (mount("/dev/null", p.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
        return true;
    }

    svc_netns ns;
    long tray_uid = 0;  // whom the tray runs as
    gid_t service_gid = 0;  // the service's group, when the test made one for its users
    std::vector<long> outside_group;  // users who run without it
    std::vector<std::pair<std::string, std::string>> bound_files;  // (test's file, machine's file) for programs
    std::vector<std::string> hidden_programs;  // missing for the programs started in the namespace
    std::string cwd;  // the folder programs start in (empty: the test's)
    std::string dir, run_dir, socket_path;
    std::vector<pid_t> pids;
    pid_t service = -1;
};
