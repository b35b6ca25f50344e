// The emulator's HTTP API as its requests reach it: the checks of the head
// and the body (Host, origin, token, sizes), the query and form decoding,
// the route, the key names and the text to type. The input is a request in
// lines: a flags byte (bit 0: a token is required), the method, the target,
// "name: value" headers (a line without ": " is a cookie, name=value), an
// empty line, and the body.
//
// Every answer must be well-formed JSON with its reason, and the token must
// not come back in a body to a request that did not send it.
#include <stdio.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api.h"

namespace {

// It starts with no letter an escape ends in (\uXXXX, \n): in a body it can
// only be a copy of what was sent.
const char TOKEN[] = "secret-token";

void expect(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "fuzz_emu_api: %s\n", what);
        abort();
    }
}

bool sent_token;

void check_answer(const HttpResponse &r) {
    expect(r.status >= 200 && r.status < 600, "a status out of range");
    expect(r.type == "application/json", "an answer that is not JSON");
    nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    expect(!body.is_discarded(), "an answer that is not well-formed JSON");
    if (r.status >= 400)
        expect(body.is_object() && body.contains("reason") && body["reason"].is_string(), "an error without its reason");
    expect(sent_token || r.body.find(TOKEN) == std::string::npos, "the token in a body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string in((const char *)data + 1, size - 1);
    sent_token = in.find(TOKEN) != std::string::npos;
    HttpRequest req;
    size_t at = 0;
    auto line = [&]() {
        size_t nl = in.find('\n', at);
        std::string l = in.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? in.size() : nl + 1;
        return l;
    };
    req.method = line();
    req.target = line();
    for (std::string l = line(); !l.empty(); l = line()) {
        size_t colon = l.find(": "), eq = l.find('=');
        if (colon != std::string::npos) req.headers.push_back({l.substr(0, colon), l.substr(colon + 2)});
        else req.cookies.push_back({l.substr(0, eq), eq == std::string::npos ? "" : l.substr(eq + 1)});
    }
    std::string body = in.substr(at);

    Access access{{"127.0.0.1:8160", "localhost:8160", "[::1]:8160"}, data[0] & 1 ? TOKEN : "", "uisvr_emu_token_8160"};
    HttpLimits limits;
    HttpResponse r = check_head(req, access, limits);
    if (r.status == 303) expect(req.path == "/" && req.target.find(TOKEN) != std::string::npos, "a cookie for nothing");
    if (r.status) {
        if (r.status != 303) check_answer(r);
        return 0;
    }
    if (data[0] & 1) {
        bool shown = false;
        for (auto &h : req.headers) shown |= h.second.find(TOKEN) != std::string::npos;
        for (auto &c : req.cookies) shown |= c.second == TOKEN;
        expect(shown, "a request let through without the token");
    }
    req.body_length = body.size();
    if (body.size() <= limits.body) req.body = body;
    r = check_body(req, access, limits);
    if (r.status) {
        check_answer(r);
        return 0;
    }
    Call call = parse_call(req);
    if (call.refusal.status) {
        check_answer(call.refusal);
        return 0;
    }
    expect(call.text.size() <= 256, "a text past its limit");
    switch (call.op) {
    case Op::Press:
    case Op::Release:
    case Op::Tap:
        expect(call.key != nullptr, "a key call without its key");
        break;
    case Op::Type:
        expect(!call.taps.empty() && call.taps.size() == call.text.size(), "a tap for each character");
        for (const Tap &t : call.taps)
            expect(t.key && t.times >= 1 && t.times <= (call.alphabet ? 9 : 1), "a tap out of range");
        break;
    case Op::Frame:
        expect(call.scale >= 1 && call.scale <= 8, "a scale out of range");
        break;
    case Op::Recording:
        expect(call.scale >= 1 && call.scale <= 4 && call.seconds >= 1 && call.seconds <= 3600, "a recording out of range");
        break;
    case Op::Wait:
        expect(call.timeout_ms >= 0 && call.timeout_ms <= 60000 && !call.text.empty(), "a wait out of range");
        break;
    case Op::Api:
    case Op::Keys:
        expect(nlohmann::json::accept(json_text(call.op == Op::Api ? api_json() : keys_json())),
               "a listing that is not JSON");
        break;
    default:
        break;
    }
    return 0;
}
