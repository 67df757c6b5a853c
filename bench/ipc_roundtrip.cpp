// Round trip of a message and its reply between two threads, next to the
// least such a wake-up costs: a ping-pong over two pipes between two threads.
// Our side waits for the reply by spinning a while before it sleeps, the pipe
// peer sleeps in read(), so the CPU both threads spend per round trip is
// printed beside the time.
#include "bench/bench_util.h"
#include "core/ioloop.h"
#include "core/ipc.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t SERVER_ID = 0xfe00be01;
std::atomic<bool> g_stop{false};

// CPU time of the whole process (both threads), in microseconds.
double process_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// One sample: wall time and CPU time per round trip.
struct sample {
    double us, cpu_us;
};

sample ipc_us(int rounds, size_t payload) {
    std::atomic<bool> ready{false};
    std::thread server([&] {
        ipc_set_own_id(SERVER_ID);
        ipc_reopen();
        ipc_set_handler(1, [](const void* d, size_t len) { ipc_send(0, 0x81, d, len); });
        ready = true;
        while (!g_stop) ios_poll(100000, nullptr);
        ipc_close_all();
    });
    while (!ready) std::this_thread::yield();
    ipc_open();
    static unsigned char msg[IPC_MAX_PAYLOAD], reply[IPC_MAX_PAYLOAD];
    memset(msg, 0x5a, sizeof msg);
    for (int i = 0; i < rounds / 10; i++) { // warm-up
        ipc_send_to(SERVER_ID, 1, msg, payload);
        ipc_recv(0x81, reply, sizeof reply, 0);
    }
    double cpu0 = process_cpu_us();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) {
        ipc_send_to(SERVER_ID, 1, msg, payload);
        if (ipc_recv(0x81, reply, sizeof reply, 0) != static_cast<int>(payload)) {
            fprintf(stderr, "bad reply\n");
            break;
        }
    }
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / rounds;
    double cpu = (process_cpu_us() - cpu0) / rounds;
    g_stop = true;
    server.join();
    g_stop = false;
    ipc_close_all();
    return {us, cpu};
}

sample pipe_us(int rounds, size_t payload) {
    int ab[2], ba[2];
    if (pipe(ab) || pipe(ba)) return {0, 0};
    std::thread echo([&] {
        static char buf[IPC_MAX_PAYLOAD];
        for (;;) {
            ssize_t n = read(ab[0], buf, sizeof buf);
            if (n <= 0) break;
            if (write(ba[1], buf, static_cast<size_t>(n)) != n) break;
        }
    });
    static char msg[IPC_MAX_PAYLOAD], reply[IPC_MAX_PAYLOAD];
    auto one = [&] {
        if (write(ab[1], msg, payload) != static_cast<ssize_t>(payload)) return;
        size_t got = 0;
        while (got < payload) {
            ssize_t n = read(ba[0], reply + got, payload - got);
            if (n <= 0) return;
            got += static_cast<size_t>(n);
        }
    };
    for (int i = 0; i < rounds / 10; i++) one();
    double cpu0 = process_cpu_us();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) one();
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / rounds;
    double cpu = (process_cpu_us() - cpu0) / rounds;
    close(ab[1]);
    echo.join();
    close(ab[0]);
    close(ba[0]);
    close(ba[1]);
    return {us, cpu};
}

} // namespace

int main() {
    const int n = static_cast<int>(bench::count(20000, 200));
    for (size_t payload : {size_t{8}, size_t{4096}}) {
        std::vector<double> cpu_ours, cpu_pipe;
        auto keep = [](const sample& s, std::vector<double>* cpu) {
            cpu->push_back(s.cpu_us);
            return s.us;
        };
        auto r = bench::alternate({[&] { return keep(ipc_us(n, payload), &cpu_ours); },
                                   [&] { return keep(pipe_us(n, payload), &cpu_pipe); }});
        std::string size = std::to_string(payload) + " B";
        bench::figure("message round trip between two threads (" + size + ")", r[0], "pipe ping-pong", r[1], "us");
        bench::figure("CPU of both threads per message round trip (" + size + ")", cpu_ours, "pipe ping-pong",
                      cpu_pipe, "us");
    }
    return 0;
}
