// Bulk throughput of the event loop over loopback TCP: one thread writes
// 128 KB blocks through ios_write and flushes its queue from ios_poll, a plain
// thread reads and discards. Prints bytes per second; bench/ioloop_throughput.sh
// sets it next to iperf3 on the same machine.
#include "core/ioloop.h"
#include "core/sockets.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool g_backlog = false;
void control(ios_sock*, int what) { g_backlog = what == 0; }
int on_event(ios_sock* r, int error) {
    if (r->type == IOS_CONNECTING) {
        if (error) {
            fprintf(stderr, "connect failed: %d\n", error);
            exit(1);
        }
        r->type = IOS_STREAM;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 5.0;
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(ls, 1) ||
        getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al)) {
        perror("listen");
        return 1;
    }
    std::atomic<uint64_t> received{0};
    std::thread reader([&] {
        int c = accept(ls, nullptr, nullptr);
        std::vector<char> buf(256 << 10);
        ssize_t n;
        while ((n = read(c, buf.data(), buf.size())) > 0) received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        close(c);
    });

    ios_sock rec{};
    ios_init(&rec, on_event, control, nullptr);
    plat_socket_t s = w32_socket(AF_INET, SOCK_STREAM, 0);
    ios_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ios_register(&rec, s, IOS_CONNECTING);
    while (rec.type == IOS_CONNECTING) ios_poll(100000, nullptr);

    std::vector<char> block(128 << 10, 'f');
    auto t0 = std::chrono::steady_clock::now();
    auto end = t0 + std::chrono::duration<double>(seconds) + std::chrono::milliseconds(500);
    uint64_t start_bytes = 0;
    bool warm = false;
    while (std::chrono::steady_clock::now() < end) {
        while (!g_backlog)
            if (ios_write(&rec, block.data(), block.size()) != IOS_OK) {
                fprintf(stderr, "write failed\n");
                return 1;
            }
        ios_poll(100000, nullptr);
        if (!warm && std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(500)) {
            // The measured window starts here and lasts the whole time asked
            // for: a pass that returned late must not leave it empty.
            warm = true;
            start_bytes = received.load();
            t0 = std::chrono::steady_clock::now();
            end = t0 + std::chrono::duration<double>(seconds);
        }
    }
    uint64_t bytes = received.load() - start_bytes;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ios_close_all();
    reader.join();
    close(ls);
    printf("%.0f\n", bytes * 8.0 / secs);
    return 0;
}
