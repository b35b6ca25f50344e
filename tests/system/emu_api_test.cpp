// What the emulator's API makes of a request's bytes, apart from its
// sockets: the query and a form body decoded into parameters.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api.h"

namespace {

using namespace std::string_literals;

const Access ACCESS{{"127.0.0.1:8160"}, "", ""};
const std::string BROKEN = "broken";

// The parameters a query, then a form body of that type, decode to, or
// BROKEN with the reason the request is refused.
struct Decoded {
    Pairs params;
    std::string refused;
};
Decoded decode(const std::string &query, const std::string &form = "",
               const std::string &type = "application/x-www-form-urlencoded") {
    HttpRequest req;
    req.method = "POST";
    req.target = "/api/type" + (query.empty() ? "" : "?" + query);
    req.headers = {{"Host", "127.0.0.1:8160"}, {"Content-Type", type}};
    req.body = form;
    req.body_length = form.size();
    HttpLimits limits;
    HttpResponse r = check_head(req, ACCESS, limits);
    if (r.status == 0) r = check_body(req, ACCESS, limits);
    if (r.status != 0) return {{}, Json::parse(r.body).value("reason", "")};
    EXPECT_EQ("/api/type", req.path);
    return {req.params, ""};
}

TEST(EmulatorApi, DecodesTheQueryAndTheFormAsSent) {
    struct Case {
        std::string query, form;
        Pairs params;
    } cases[] = {
        {"a=1&b=2", "", {{"a", "1"}, {"b", "2"}}},
        // A name given twice is kept twice; the first is the one read.
        {"a=1&a=2", "", {{"a", "1"}, {"a", "2"}}},
        {"a", "", {{"a", ""}}},
        {"a=", "", {{"a", ""}}},
        {"=v", "", {{"", "v"}}},
        {"&&a=1&", "", {{"a", "1"}}},
        {"a=b=c", "", {{"a", "b=c"}}},
        // '+' is a blank, "%2B" a plus, in the name as in the value.
        {"t=a+b%2Bc", "", {{"t", "a b+c"}}},
        {"a+b%2b=c", "", {{"a b+", "c"}}},
        {"t=%41%4a%4A", "", {{"t", "AJJ"}}},
        {"%74=x", "", {{"t", "x"}}},
        {"t=%25", "", {{"t", "%"}}},
        {"t=%2525", "", {{"t", "%25"}}},
        {"t=%26%3D", "", {{"t", "&="}}},
        {"t=%e2%80%94", "", {{"t", "\xe2\x80\x94"}}},
        {"t=%ff%fe", "", {{"t", "\xff\xfe"}}},
        {"t=%00x%00", "", {{"t", "\0x\0"s}}},
        // The query's first, then the form's.
        {"a=1", "a=2&b=%41", {{"a", "1"}, {"a", "2"}, {"b", "A"}}},
        {"", "text=hi+there&entry=alpha", {{"text", "hi there"}, {"entry", "alpha"}}},
        // A form body may hold bytes a target may not: NUL, controls, non-ASCII.
        {"", "t=a\0b%41\0"s, {{"t", "a\0bA\0"s}}},
        {"", "t=\n\x01\xc3\xa9 x", {{"t", "\n\x01\xc3\xa9 x"}}},
        {"", "\0=\0"s, {{"\0"s, "\0"s}}},
        {"", "&", {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE("query " + c.query + ", form " + c.form);
        Decoded d = decode(c.query, c.form);
        EXPECT_EQ("", d.refused);
        EXPECT_EQ(c.params, d.params);
    }
}

TEST(EmulatorApi, RefusesABrokenEscapeWhereverItIs) {
    const std::string query = "the query has a broken %-escape", form = "the form body has a broken %-escape";
    struct Case {
        std::string query, form, refused;
    } cases[] = {
        {"t=%zz", "", query},   {"t=%4", "", query},    {"t=%", "", query},     {"t=100%", "", query},
        {"t=%%41", "", query},  {"t=%g1", "", query},   {"t=%1g", "", query},   {"%zz=1", "", query},
        {"a=1&t=%", "", query}, {"t=%4&a=1", "", query}, {"%", "", query},      {"", "t=%zz", form},
        {"", "t=%4", form},     {"", "a=1&b=%", form},  {"", "t=%\0" "0"s, form}, {"", "%%=1", form},
        // The query is refused before the form is read.
        {"t=%", "t=%zz", query},
    };
    for (auto &c : cases) {
        SCOPED_TRACE("query " + c.query + ", form " + c.form);
        EXPECT_EQ(c.refused, decode(c.query, c.form).refused);
    }
}

TEST(EmulatorApi, ReadsOnlyAFormAsAForm) {
    EXPECT_EQ((Pairs{{"a", "1"}}), decode("", "a=1", "application/x-www-form-urlencoded; charset=utf-8").params);
    EXPECT_EQ((Pairs{{"a", "1"}}), decode("", "a=1", "Application/X-WWW-Form-Urlencoded").params);
    for (const char *type : {"text/plain", "multipart/form-data", ""}) {
        SCOPED_TRACE(type);
        Decoded d = decode("b=2", "a=1&c=%zz", type);
        EXPECT_EQ("", d.refused);
        EXPECT_EQ((Pairs{{"b", "2"}}), d.params);
    }
}

}  // namespace
