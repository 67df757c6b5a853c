// PAC files fetched over HTTP for proxy discovery, one at a time on the
// calling thread's event loop. A URL is "http://host[:port]/path" (a bare
// "host/path" too when the caller allows it); the request is
//   GET http://host[:port]/path HTTP/1.1 / Host / Connection: close
// and the answer (at most PAC_REPLY_MAX bytes, status 200) is complete at its
// Content-Length, when the server closes or when the buffer is full. Its body
// is not run: pac_scan (proxy_discover.h) reads the PROXY entries of its
// quoted return values, and each is handed to the caller's callback in order.
//
// Not here: https:// PAC URLs, redirects, chunked bodies (scanned as they
// come, chunk-size lines and all).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ioloop.h"

constexpr size_t PAC_REPLY_MAX = 15999;
constexpr int PAC_SECONDS = 5;

struct pac_target {
    std::string host;  // what the Host header names: host[:port]
    std::string name;  // the host alone, to resolve
    int port;
    std::string request;
};
// The request for url; false when it is not http:// (and bare hosts are not
// allowed) or names no host.
bool pac_request(const char* url, bool bare_ok, pac_target* out);

// Results of pac_reply_parse.
enum : int {
    PAC_BAD = -1,  // not a 200 answer
    PAC_MORE = 0,  // the body goes on
    PAC_DONE = 1,  // *proxies holds the body's entries
};
// Judges the answer received so far (n bytes; closed: the server has ended
// the connection).
int pac_reply_parse(const char* p, size_t n, bool closed, std::vector<std::string>* proxies);

// Takes one proxy ("host[:port]"); non-zero stops the fetching (the list is
// full).
using pac_found_fn = int (*)(const char* proxy);
// Fetches the URLs in order, one at a time, on this thread's loop; each
// entry of each file goes to found. 0 when a fetch started.
int proxy_pac_fetch(const std::vector<std::string>& urls, pac_found_fn found, bool bare_ok);
// The fetch's socket callback: sends the request once connected, then reads
// and judges the answer.
int proxy_pac_reply(ios_sock* rec, int error);
// True while a fetch runs.
bool pac_fetch_running();
// Gives up a fetch past its time-out; call from the loop's passes.
void pac_fetch_service();
// Ends any fetch (the link's end).
void proxy_pac_free();
