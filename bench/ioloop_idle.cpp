// Cost of one event-loop pass with one busy stream among many idle ones, next
// to a bare poll() loop over the same sockets. Each pass puts one byte into the
// busy stream's peer end, waits, and reads it back; the idle streams never
// carry data. The two loops run in alternating rounds; each figure is the
// median of its rounds, with the fastest and slowest round as the spread.
#include "core/ioloop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int ROUNDS = 9;
constexpr auto ROUND_TIME = std::chrono::milliseconds(150);

struct stream_set {
    std::vector<ios_sock> records; // [0] the busy one
    std::vector<int> ours;         // the loop's ends
    std::vector<int> peers;        // the far ends
};

int read_byte(ios_sock* rec, int) {
    char b[64];
    w32_recv(rec->socket, b, sizeof b, 0);
    return 0;
}

bool open_streams(stream_set& set, int idle) {
    set.records.resize(static_cast<size_t>(idle) + 1);
    for (auto& rec : set.records) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
        socket_transfer_count(sv[0], 1);
        socket_set_mode(sv[0], 1, 4096);
        ios_init(&rec, read_byte, nullptr, nullptr);
        ios_register(&rec, sv[0], IOS_STREAM);
        set.ours.push_back(sv[0]);
        set.peers.push_back(sv[1]);
    }
    return true;
}

void close_streams(stream_set& set) {
    ios_close_all();
    for (int p : set.peers) close(p);
    set = stream_set{};
}

// Runs passes for one round; the time of one pass in microseconds.
template <typename Pass>
double round_us(Pass pass) {
    long passes = 0;
    auto t0 = clock_type::now();
    auto end = t0 + ROUND_TIME;
    clock_type::time_point now;
    do {
        for (int i = 0; i < 64; i++) pass();
        passes += 64;
        now = clock_type::now();
    } while (now < end);
    return std::chrono::duration<double, std::micro>(now - t0).count() / static_cast<double>(passes);
}

struct figures {
    double median, low, high;
};

figures summary(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return figures{v[v.size() / 2], v.front(), v.back()};
}

struct result {
    figures ours, peer;
};

result measure(int idle) {
    stream_set set;
    if (!open_streams(set, idle)) {
        perror("socketpair");
        exit(1);
    }
    const int busy_peer = set.peers[0];
    auto our_pass = [&] {
        if (write(busy_peer, "x", 1) != 1) exit(1);
        ios_poll(1000000, nullptr);
    };
    std::vector<pollfd> fds;
    for (int s : set.ours) fds.push_back(pollfd{s, POLLIN, 0});
    auto poll_pass = [&] {
        if (write(busy_peer, "x", 1) != 1) exit(1);
        if (poll(fds.data(), fds.size(), 1000) <= 0) exit(1);
        char b[64];
        for (auto& f : fds)
            if (f.revents & POLLIN) (void)!read(f.fd, b, sizeof b);
    };
    // Warm up both, then alternate.
    round_us(our_pass);
    round_us(poll_pass);
    std::vector<double> ours, peer;
    for (int r = 0; r < ROUNDS; r++) {
        ours.push_back(round_us(our_pass));
        peer.push_back(round_us(poll_pass));
    }
    close_streams(set);
    return result{summary(ours), summary(peer)};
}

void print(const std::string& figure, const figures& ours, const figures& peer) {
    printf("%s: fernlock %.2f us, poll() loop %.2f us, ratio %.2f (spread over %d rounds: fernlock %.2f-%.2f us, "
           "poll() loop %.2f-%.2f us)\n",
           figure.c_str(), ours.median, peer.median, peer.median / ours.median, ROUNDS, ours.low, ours.high, peer.low,
           peer.high);
}

} // namespace

int main() {
    // Two descriptors a stream: more than the usual soft limit of 1024.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    const int counts[] = {10, 100, 1000};
    std::vector<result> results;
    for (int idle : counts) {
        results.push_back(measure(idle));
        print("Event-loop pass, 1 busy stream among " + std::to_string(idle) + " idle (median)",
              results.back().ours, results.back().peer);
    }
    const result& a = results.front();
    const result& b = results.back();
    // Our growth is within the noise of a pass (it may even come out below
    // zero): the ratio takes it as at least 0.01 us, so it stays a bound.
    double ours = b.ours.median - a.ours.median, peer = b.peer.median - a.peer.median;
    printf("Growth of a pass from 10 to 1000 idle streams (median): fernlock %.2f us, poll() loop %.2f us, "
           "ratio %.0f (fernlock's growth taken as at least 0.01 us)\n",
           ours, peer, peer / std::max(ours, 0.01));
    return 0;
}
