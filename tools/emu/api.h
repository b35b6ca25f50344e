// What the emulator's HTTP API is asked, decided from the bytes of a
// request alone: who may ask, the parameters, the key names, the text to
// type and the route. No socket and no phone here, so all of it can be
// fuzzed on its own; http.cpp carries the bytes, web.cpp does what is asked.
#pragma once

#include <stdint.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client_group.h"
#include "phone_keys.h"

// The API's answers, their members in the order they are set.
using Json = nlohmann::ordered_json;
// j as the body of an answer: on one line, non-ASCII as UTF-8, bytes that
// are no UTF-8 as U+FFFD.
std::string json_text(const Json &j);

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    uint64_t id = 0;                 // names the request in HttpServer::respond()
    std::string method, target;      // the target as sent: the path and the query
    std::string path;                // the target up to its '?'
    Pairs headers, cookies, params;  // params: the query's, then a form body's
    std::string body;                // within the limit; else ""
    size_t body_length = 0;          // what the body had, kept or not
    std::string client;              // who asks, as client_group() names it

    bool has_param(const std::string &name) const;
    std::string param(const std::string &name) const;   // "" when absent
    std::string header(const std::string &name) const;  // any case
};

struct HttpResponse {
    int status = 200;
    std::string type = "application/json";
    std::string body;
    Pairs headers;
};

// {"status":…,"error":error,"reason":reason} with that status, then the
// members of more.
HttpResponse http_error(int status, const std::string &error, const std::string &reason,
                        const Json &more = Json::object());
std::string lower(std::string s);

struct HttpLimits {
    size_t head = 8192;               // the request line and the headers
    size_t body = 4096;               // a request body, chunked or not
    int connections = 64;
    int per_address = 16;             // connections from one address, off loopback
    int request_ms = 10000;           // to send a request whole, from the connection or the answer before
    int streams = 16;                 // event streams at once
    size_t waits = 32;                // /api/wait requests at once
};

// Who may ask: the Host names served (name:port), and the token every
// request must show, "" when none is needed, with the name of the page's
// cookie for it (cookies are kept by host, not by port: each emulator on a
// machine needs its own).
struct Access {
    std::vector<std::string> hosts;
    std::string token, cookie;
};

// The checks made once the head is in (a status of 0 lets the request go
// on); also cuts the target and decodes the query.
HttpResponse check_head(HttpRequest &req, const Access &access, const HttpLimits &limits);
// The checks once the body is in: its length, a form body, and where a
// request that would change the phone comes from.
HttpResponse check_body(HttpRequest &req, const Access &access, const HttpLimits &limits);

// What the routes of the API (the table in api.cpp) do.
enum class Op { Page, Events, Frames, Api, State, Frame, Text, Wait, Keys, Press, Release, Tap, Type, Recording, Favicon, App,
                Clock, Advance };

// What a request asks for, its parameters read and checked.
struct Call {
    Op op = Op::Api;
    HttpResponse refusal{0, "", "", {}};  // status 0 when the call may be made
    long scale = 1, timeout_ms = 5000;    // Frame and Recording, Wait
    long seconds = 30;                    // Recording
    long since_ms = -1;                   // Recording: from this time_ms of GET /api/state on, instead
    std::vector<int64_t> marks;           // Recording: times (time_ms) to place on it
    long from = 0;                        // App: the first line of output wanted
    std::string text;                     // Wait, Type
    bool selected = false;                // Wait: on a selected line
    const PhoneKey *key = nullptr;        // Press, Release, Tap
    bool alphabet = false;                // Type
    std::vector<Tap> taps;                // Type
    int64_t advance_ms = 0;               // Advance
    // Press, Release, Tap: the key's number on a page's key channel (0: none),
    // applied in that order. Frames: the channel of the page reading, and
    // the number of its next key (where a channel new to the emulator starts).
    std::string channel;
    long seq = 0, next = 1;
};
// The most one advance moves the phone's clock.
const int64_t ADVANCE_MAX_MS = 24LL * 3600 * 1000;
// "30s", "500ms", "1.5s", "2min", "1h" in milliseconds; "" or the reason
// it is no duration of 0 to ADVANCE_MAX_MS.
std::string parse_advance(const std::string &by, int64_t *ms);
Call parse_call(const HttpRequest &req);

Json api_json();   // GET /api
Json keys_json();  // GET /api/keys
