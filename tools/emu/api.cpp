/*
 * Turns an HTTP request into either a refusal or a Call with its parameters checked. The order is
 * check_head, which splits the target and reads the query, then check_body, which adds a form's
 * parameters, then parse_call, which looks the path up in the routes table and reads what that
 * route takes. The first two return status 0 to go on; parse_call puts its refusal in the Call.
 * The number, channel and flag helpers return an empty string or the reason for the client, and
 * leave the Call's default alone when the parameter is absent.
 */
#include "api.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

namespace {

// The first value of name (given in lower case when any_case), or nullptr.
const std::string *find(const Pairs &pairs, const std::string &name, bool any_case) {
    // The first match wins, so with a repeated parameter the query's value comes before a form
    // body's. The pointer is into pairs and lasts until that vector changes.
    for (auto &p : pairs)
        if ((any_case ? lower(p.first) : p.first) == name) return &p.second;
    return nullptr;
}
std::string or_empty(const std::string *v) { return v ? *v : ""; }

// '+' as a blank, then the %-escapes as libmicrohttpd decodes them; false
// on a broken escape (which it would pass on as it is).
bool url_decode(std::string in, std::string *out) {
    // Both digits must lie inside the string: "%4" has size 2, so i + 2 >= 2 and it is refused,
    // while "%41" passes.
    for (size_t i = in.find('%'); i != std::string::npos; i = in.find('%', i + 1))
        if (i + 2 >= in.size() || !isxdigit((unsigned char)in[i + 1]) || !isxdigit((unsigned char)in[i + 2]))
            return false;
    // This has to come before the escapes are decoded, or a "%2B" would end up as a blank instead
    // of a plus.
    std::replace(in.begin(), in.end(), '+', ' ');
    // It decodes a C string: the stretches between NUL bytes (which a form
    // body may hold) one by one. No escape spans a NUL.
    out->clear();
    for (size_t at = 0;;) {
        size_t nul = std::min(in.find('\0', at), in.size());
        std::string part = in.substr(at, nul - at);
        // The decoder works in place and returns the new length, which is never longer than the
        // escaped text; resize cuts off what is left over.
        part.resize(MHD_http_unescape(&part[0]));
        *out += part;
        if (nul == in.size()) return true;
        *out += '\0';
        at = nul + 1;
    }
}

// name=value pairs joined by '&', %-escapes and '+' decoded; false on a
// broken escape.
bool parse_params(const std::string &s, Pairs *params) {
    size_t at = 0;
    // Pairs are appended, and those read before a broken escape stay in params. "a=1&&b" gives a
    // with "1" and b with an empty value; the empty item between is skipped.
    while (at < s.size()) {
        size_t amp = s.find('&', at);
        if (amp == std::string::npos) amp = s.size();
        std::string item = s.substr(at, amp - at), name, value;
        at = amp + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        if (!url_decode(item.substr(0, eq), &name)) return false;
        // Just the first '=' separates, so "a=b=c" is a with the value "b=c".
        if (eq != std::string::npos && !url_decode(item.substr(eq + 1), &value)) return false;
        params->push_back({name, value});
    }
    return true;
}

// Equal, in a time that does not tell how much of a guess was right.
bool same_secret(const std::string &given, const std::string &secret) {
    if (given.size() != secret.size()) return false;
    // volatile makes each step really read and write diff, so the loop cannot be cut short at the
    // first byte that differs.
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < secret.size(); i++) diff = diff | (unsigned char)(given[i] ^ secret[i]);
    return diff == 0;
}

// Tells the client that the connection ends with this answer. check_head refuses before the body
// has come, and bytes still on their way must not be taken for a next request.
HttpResponse closing(HttpResponse r) {
    r.headers.push_back({"Connection", "close"});
    return r;
}

HttpResponse too_large(const HttpLimits &limits) {
    return closing(http_error(413, "request body too large",
                              "a request body may have at most " + std::to_string(limits.body) + " bytes"));
}

HttpResponse unknown_key(const std::string &given) {
    Json valid = Json::array();
    for (auto &k : phone_keys) {
        valid.push_back(k.name);
        if (k.name != k.label) valid.push_back(k.label);
    }
    bool junk = false;
    // The name is repeated in the answer only when it is all visible ASCII, 0x21 to 0x7e. The loop
    // variable is unsigned so that bytes from 0x80 up count as large, not negative.
    for (unsigned char c : given) junk |= c < 0x21 || c > 0x7e;
    return http_error(400, "no such key",
                      junk ? "a key name has no blank, control or non-ASCII character"
                           : given.empty() ? "name the key with key=NAME or code=N"
                                           : "no key is named " + given + "; names and codes are listed in \"valid\"",
                      {{"valid", valid}});
}

// A whole number in [lo, hi] from a parameter, or the reason it is not.
std::string number_param(const HttpRequest &req, const char *name, long lo, long hi, long *out) {
    if (!req.has_param(name)) return "";
    std::string v = req.param(name);
    // Nine digits at most keep atol within even a 32-bit long. As no sign is accepted, a default
    // of -1, as for since_ms, can only mean that the parameter was not given.
    if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos ||
        atol(v.c_str()) < lo || atol(v.c_str()) > hi)
        return std::string(name) + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    *out = atol(v.c_str());
    return "";
}

// Times to place on a recording: "T1,T2,..." of GET /api/state's time_ms,
// at most MAX_MARKS of them; "" or the reason they are not.
std::string marks_param(const std::string &v, std::vector<int64_t> *out) {
    const size_t MAX_MARKS = 1024;
    if (v.empty()) return "";
    size_t at = 0;
    // <= rather than <, so that a comma at the end leads to one more round with an empty item:
    // "5," is refused just like "5,,7".
    while (at <= v.size()) {
        size_t comma = v.find(',', at);
        std::string one = v.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (one.empty() || one.size() > 12 || one.find_first_not_of("0123456789") != std::string::npos ||
            out->size() >= MAX_MARKS) {
            // Nothing of a refused list is kept, not even the marks before the bad one.
            out->clear();
            return "marks must be up to " + std::to_string(MAX_MARKS) + " times (time_ms), whole numbers with commas between";
        }
        out->push_back(atoll(one.c_str()));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return "";
}

// A key channel's name: what a page makes of 16 random bytes, or another
// short token; "" or the reason it is not one.
std::string channel_param(const HttpRequest &req, std::string *out) {
    if (!req.has_param("channel")) return "";
    std::string v = req.param("channel");
    // An empty name is refused when it is given, so an empty channel in the Call means that none
    // was sent.
    if (v.empty() || v.size() > 64 ||
        v.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_") != std::string::npos)
        return "channel must be 1 to 64 letters, digits, - or _";
    *out = v;
    return "";
}

// A yes-or-no parameter: 1, true, 0, false; "" or the reason it is not.
std::string flag_param(const HttpRequest &req, const char *name, bool *out) {
    if (!req.has_param(name)) return "";
    std::string v = req.param(name);
    if (v != "1" && v != "true" && v != "0" && v != "false") return std::string(name) + " is 1 or true, 0 or false";
    *out = v == "1" || v == "true";
    return "";
}

}  // namespace

bool HttpRequest::has_param(const std::string &name) const { return find(params, name, false); }
std::string HttpRequest::param(const std::string &name) const { return or_empty(find(params, name, false)); }
// Only the stored names are lowered for the comparison, so name itself must be passed in lower
// case.
std::string HttpRequest::header(const std::string &name) const { return or_empty(find(headers, name, true)); }

// With its default handler dump() throws on bytes that are not UTF-8, and refusals repeat text the
// client sent, such as its Host or Origin.
std::string json_text(const Json &j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

HttpResponse http_error(int status, const std::string &error, const std::string &reason, const Json &more) {
    HttpResponse r;
    r.status = status;
    Json j = {{"status", status}, {"error", error}, {"reason", reason}};
    // A member of more replaces one of the same name set above. more must be a JSON object, since
    // update() throws on other kinds.
    j.update(more);
    r.body = json_text(j);
    return r;
}

// Names the client for grouping: an IPv4 address whole, an IPv6 address by its first 64 bits, as
// one machine may use many addresses within such a network. Another address family gives an empty
// string and is not loopback.
std::string client_group(const sockaddr *sa, bool *loopback) {
    char b[INET6_ADDRSTRLEN];
    *loopback = false;
    in_addr v4;
    if (sa->sa_family == AF_INET) {
        v4 = ((const sockaddr_in *)sa)->sin_addr;
    } else if (sa->sa_family == AF_INET6) {
        in6_addr a = ((const sockaddr_in6 *)sa)->sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(&a)) {
            // Tested before the lower half is cleared, which would wipe out the single bit that
            // marks the loopback address.
            if (IN6_IS_ADDR_LOOPBACK(&a)) {
                *loopback = true;
                return "::1";
            }
            memset(a.s6_addr + 8, 0, 8);
            return inet_ntop(AF_INET6, &a, b, sizeof b) ? std::string(b) + "/64" : "";
        }
        // An IPv4 client on an IPv6 socket has its address in the last four bytes. It goes through
        // the IPv4 path below, so it gets the same name and loopback test as on an IPv4 socket.
        memcpy(&v4, a.s6_addr + 12, 4);
    } else {
        return "";
    }
    *loopback = (ntohl(v4.s_addr) >> 24) == 127;
    return inet_ntop(AF_INET, &v4, b, sizeof b) ? b : "";
}

std::string lower(std::string s) {
    // tolower is defined for unsigned char values and EOF, so a negative char must be converted
    // first.
    for (char &c : s) c = (char)tolower((unsigned char)c);
    return s;
}

HttpResponse check_head(HttpRequest &req, const Access &access, const HttpLimits &limits) {
    auto bad = [](const std::string &why) { return closing(http_error(400, "bad request", why)); };
    // The sizes are worked out from the parts. The 9 is a blank and "HTTP/1.1": "GET /" gives 3 +
    // 1 + 1 + 9 = 14, and 16 with its line end. Each header adds ": " and its line end; the blank
    // line after the headers is not counted.
    size_t line = req.method.size() + 1 + req.target.size() + 9, head = line + 2;
    for (auto &h : req.headers) head += h.first.size() + 2 + h.second.size() + 2;
    std::string most = "may have at most " + std::to_string(limits.head) + " bytes";
    if (line > limits.head) return closing(http_error(414, "request line too long", "the request line " + most));
    if (head > limits.head) return closing(http_error(431, "headers too large", "the request head " + most));
    if (req.target.empty() || req.target[0] != '/') return bad("the target must be a path");
    // Blanks and bytes from 0x7f up are refused too; they have to come as escapes. The path is
    // never decoded, so routes are matched as sent.
    for (unsigned char ch : req.target)
        if (ch <= 0x20 || ch >= 0x7f) return bad("the target holds a control character");
    // header() would quietly take the first of two, while another reader of the same request might
    // take the second.
    for (std::string once : {"host", "content-length"})
        if (std::count_if(req.headers.begin(), req.headers.end(), [&](auto &h) { return lower(h.first) == once; }) > 1)
            return bad("the " + once + " header is given twice");
    std::string host = req.header("host");
    if (host.empty()) return bad("a Host header is required");
    // It is the name that counts, not that the request reached this socket. The list must hold
    // lower-case names with their port, since just the client's side is lowered here.
    if (std::find(access.hosts.begin(), access.hosts.end(), lower(host)) == access.hosts.end()) {
        std::string names;
        for (auto &h : access.hosts) names += (names.empty() ? "" : ", ") + h;
        return closing(http_error(403, "host not allowed",
                                  "this emulator answers to " + names + " only, not to " + host));
    }
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos && !parse_params(req.target.substr(q + 1), &req.params))
        return bad("the query has a broken %-escape");
    // Served to other machines: every request shows the token, as a bearer
    // token or the page's cookie, which the page's address with ?token= sets.
    if (!access.token.empty()) {
        std::string auth = req.header("authorization");
        const std::string *cookie = find(req.cookies, access.cookie, false);
        // More than 7 characters means that something follows "Bearer ", whose case does not
        // matter. The cookie's name must match exactly.
        bool shown = (auth.size() > 7 && strncasecmp(auth.c_str(), "Bearer ", 7) == 0 &&
                      same_secret(auth.substr(7), access.token)) ||
                     (cookie && same_secret(*cookie, access.token));
        // Only the page's own path takes the token from the query. The redirect drops it from the
        // address, and the cookie carries it from then on, out of reach of scripts and not sent
        // along from other sites. params holds just the query here, as a form body is read later.
        if (!shown && req.path == "/" && same_secret(req.param("token"), access.token))
            return {303, "application/json", json_text({{"location", "/"}}),
                    {{"Location", "/"},
                     {"Set-Cookie", access.cookie + "=" + access.token + "; Path=/; HttpOnly; SameSite=Strict"}}};
        if (!shown) {
            HttpResponse r = http_error(401, "token required",
                                        "this emulator serves other machines too: open the address with ?token= "
                                        "that uisvr-emu printed, or send Authorization: Bearer TOKEN");
            r.headers.push_back({"WWW-Authenticate", "Bearer realm=\"uisvr-emu\""});
            return closing(r);
        }
    }
    // Said before the body comes, so that a client waiting to send it need not.
    std::string length = req.header("content-length");
    // strtoull gives its largest value on overflow, so a length with too many digits is still too
    // large. A chunked body announces no length and is measured in check_body.
    if (!length.empty() && strtoull(length.c_str(), nullptr, 10) > limits.body) return too_large(limits);
    return {0, "", "", {}};
}

HttpResponse check_body(HttpRequest &req, const Access &access, const HttpLimits &limits) {
    // body_length also counts what was not kept, so this must come before body is looked at: an
    // oversized one may be empty there.
    if (req.body_length > limits.body) return too_large(limits);
    std::string type = lower(req.header("content-type"));
    // 33 is the length of the form type's name, so what follows it, such as a charset, is ignored.
    if (!req.body.empty() && type.compare(0, 33, "application/x-www-form-urlencoded") == 0 &&
        !parse_params(req.body, &req.params))
        return closing(http_error(400, "bad request", "the form body has a broken %-escape"));
    // Pages elsewhere may send simple requests here; none of them may
    // change the phone.
    if (req.method != "GET" && req.method != "HEAD") {
        std::string origin = req.header("origin"), site = lower(req.header("sec-fetch-site"));
        // A request with neither header passes, as from a command-line tool. When one is present
        // it must fit, and either can refuse alone.
        bool same = true;
        if (find(req.headers, "origin", true)) {
            same = false;
            for (auto &h : access.hosts)
                if (lower(origin) == "http://" + h) same = true;
        }
        // A browser sends "none" when the user, not a page, started the request.
        if (find(req.headers, "sec-fetch-site", true) && site != "same-origin" && site != "none") same = false;
        if (!same)
            return http_error(403, "cross-origin request",
                              "requests from other origins may not change the phone" +
                                  (origin.empty() ? std::string() : " (Origin " + origin + ")"));
    }
    return {0, "", "", {}};
}

// The API, a row a route: GET /api lists them, and each is held to its method.
struct Route {
    const char *method, *path;
    Op op;
};
// Paths are matched whole. parse_call builds the Allow header and its message for GET and POST
// alone, so a row with another method needs a change there too.
const std::vector<Route> routes = {
    {"GET", "/", Op::Page},
    {"GET", "/events", Op::Events},
    {"GET", "/api/frames", Op::Frames},
    {"GET", "/api", Op::Api},
    {"GET", "/api/state", Op::State},
    {"GET", "/api/frame.png", Op::Frame},
    {"GET", "/api/text", Op::Text},
    {"GET", "/api/wait", Op::Wait},
    {"GET", "/api/keys", Op::Keys},
    {"POST", "/api/key/press", Op::Press},
    {"POST", "/api/key/release", Op::Release},
    {"POST", "/api/key/tap", Op::Tap},
    {"POST", "/api/type", Op::Type},
    {"GET", "/api/recording.webp", Op::Recording},
    {"GET", "/api/clock", Op::Clock},
    {"POST", "/api/clock/advance", Op::Advance},
    {"GET", "/api/app", Op::App},
    {"GET", "/favicon.ico", Op::Favicon},
};

// op keeps its default when the path or the method is refused, so callers must look at refusal
// before op.
Call parse_call(const HttpRequest &req) {
    Call c;
    const Route *route = nullptr;
    for (auto &r : routes)
        if (req.path == r.path) route = &r;
    if (!route) {
        c.refusal = http_error(404, "not found", "nothing is at " + req.path + "; GET /api lists the API");
        return c;
    }
    bool get = strcmp(route->method, "GET") == 0;
    // HEAD is let through wherever GET is. The path was looked up first, so an unknown path is 404
    // with every method.
    if ((req.method == "HEAD" ? "GET" : req.method) != route->method) {
        c.refusal = http_error(405, "method not allowed",
                               req.path + " takes " + route->method + (get ? " or HEAD" : "") + ", not " + req.method);
        c.refusal.headers.push_back({"Allow", get ? "GET, HEAD" : "POST"});
        return c;
    }
    c.op = route->op;
    // Holds the first reason found. Each later check runs only while it is empty, so the client
    // hears of one mistake at a time.
    std::string bad;
    switch (c.op) {
    case Op::Frame:
        if (!(bad = number_param(req, "scale", 1, 8, &c.scale)).empty()) c.refusal = http_error(400, "bad scale", bad);
        break;
    case Op::Recording:
        bad = number_param(req, "seconds", 1, 3600, &c.seconds);
        if (bad.empty()) bad = number_param(req, "scale", 1, 4, &c.scale);
        if (bad.empty()) bad = number_param(req, "since_ms", 0, 999999999, &c.since_ms);
        if (bad.empty()) bad = marks_param(req.param("marks"), &c.marks);
        if (!bad.empty()) c.refusal = http_error(400, "bad recording", bad);
        break;
    case Op::Wait:
        bad = number_param(req, "timeout_ms", 0, 60000, &c.timeout_ms);
        if (bad.empty()) bad = flag_param(req, "selected", &c.selected);
        c.text = req.param("text");
        if (bad.empty() && (c.text.empty() || c.text.size() > 256))
            bad = "text must be 1 to 256 characters to look for";
        if (!bad.empty()) c.refusal = http_error(400, "bad wait", bad);
        break;
    case Op::App:
        if (!(bad = number_param(req, "from", 0, 999999999, &c.from)).empty()) c.refusal = http_error(400, "bad from", bad);
        break;
    case Op::Press:
    case Op::Release:
    case Op::Tap: {
        // code counts only when key is absent; with both, key wins.
        std::string which = !req.has_param("key") && req.has_param("code") ? req.param("code") : req.param("key");
        bad = channel_param(req, &c.channel);
        if (bad.empty()) bad = number_param(req, "seq", 1, 999999999, &c.seq);
        // True when exactly one of the two was given. With a channel but no seq it compares false
        // with true and refuses; with neither, both sides are true and the key goes outside any
        // channel.
        if (bad.empty() && c.channel.empty() != !c.seq) bad = "channel and seq come together";
        if (!bad.empty()) c.refusal = http_error(400, "bad key channel", bad);
        else if (!(c.key = find_key(which))) c.refusal = unknown_key(which);
        break;
    }
    case Op::Frames:
        bad = channel_param(req, &c.channel);
        if (bad.empty()) bad = number_param(req, "next", 1, 999999999, &c.next);
        if (!bad.empty()) c.refusal = http_error(400, "bad key channel", bad);
        break;
    case Op::Type: {
        c.text = req.param("text");
        const char *error = nullptr;
        // error must be set whenever a reason comes back, because http_error makes a std::string
        // of it and a null pointer cannot become one.
        bad = plan_typing(c.text, req.param("entry"), &c.alphabet, &c.taps, &error);
        if (!bad.empty()) c.refusal = http_error(400, error, bad);
        break;
    }
    case Op::Advance:
        if (!(bad = parse_advance(req.param("by"), &c.advance_ms)).empty())
            c.refusal = http_error(400, "bad advance", bad);
        break;
    default:
        break;
    }
    return c;
}

std::string parse_advance(const std::string &by, int64_t *ms) {
    const std::string form = "by is a duration with its unit, from 0 to 24h: 250ms, 30s, 1.5s, 2min, 1h";
    if (by.empty()) return form + " (none given)";
    if (by.size() > 24) return form;
    if (by[0] == '-') return "the clock only moves forward: " + by + " is negative";
    size_t digits = by.find_first_not_of("0123456789.");
    // Refuses a missing number, a missing unit, a second point, and a point without digits such as
    // ".s".
    if (digits == 0 || digits == std::string::npos || std::count(by.begin(), by.begin() + (long)digits, '.') > 1 ||
        by.find_first_of("0123456789") >= digits)
        return form + ", not " + by;
    std::string unit = by.substr(digits);
    double scale = unit == "ms" ? 1 : unit == "s" ? 1000 : unit == "min" ? 60000 : unit == "h" ? 3600000 : -1;
    if (scale < 0) return form + ", not " + by;
    // "1.5s" splits at 3 into 1.5 and "s", giving 1.5 * 1000 = 1500 ms. The text holds just digits
    // and a point, so strtod sees no sign or exponent.
    double n = strtod(by.substr(0, digits).c_str(), nullptr) * scale;
    // Checked as a double, before the cast, so that a huge number cannot overflow int64_t. "24h"
    // is exactly the limit and passes.
    if (!(n <= (double)ADVANCE_MAX_MS)) return "at most a day (24h) at once, not " + by;
    *ms = (int64_t)(n + 0.5);
    return "";
}

Json api_json() {
    Json endpoints = Json::array();
    // Read from the table parse_call uses, so the list cannot fall behind the routes.
    for (auto &r : routes) endpoints.push_back(std::string(r.method) + " " + r.path);
    return {{"endpoints", endpoints}};
}

Json keys_json() {
    Json keys = Json::array();
    for (auto &k : phone_keys)
        keys.push_back({{"code", k.code},
                        {"name", k.name},
                        {"label", k.label},
                        {"role", k.role},
                        {"fn", k.with_fn},
                        {"keyboard", k.keyboard},
                        {"keyboard_label", k.keyboard_label}});
    return keys;
}
