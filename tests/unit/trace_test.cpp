// The table of the lines the daemon writes (src/core/trace.def): each line
// is entered once, every entry is written somewhere, and no line is written
// past the table. What each line reads is checked where it is written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/trace.h"

namespace {

const char *const trace_names[TRACE_COUNT] = {
#define TRACE_LOG(id, level, function, source, line, text) #id,
#define TRACE_TAGGED(id, stream, function, source, line, text) #id,
#define TRACE_PLAIN(id, stream, text) #id,
#define TRACE_SUMMARY(id, text) #id,
#include "core/trace.def"
#undef TRACE_LOG
#undef TRACE_TAGGED
#undef TRACE_PLAIN
#undef TRACE_SUMMARY
};

std::string text_or_null(const char *s) { return s ? s : "(null)"; }

// The daemon's sources but the table itself, without their comments.
std::vector<std::pair<std::string, std::string>> daemon_sources() {
    std::vector<std::pair<std::string, std::string>> files;
    std::filesystem::path src = std::filesystem::path(SOURCE_DIR) / "src";
    for (const auto &e : std::filesystem::recursive_directory_iterator(src)) {
        if (!e.is_regular_file()) continue;
        std::string rel = std::filesystem::relative(e.path(), src).string();
        if (rel == "core/trace.h" || rel == "core/trace.def") continue;
        std::string ext = e.path().extension().string();
        if (ext != ".cpp" && ext != ".h") continue;
        std::ifstream in(e.path());
        std::stringstream code;
        for (std::string line; std::getline(in, line);) code << line.substr(0, line.find("//")) << '\n';
        files.emplace_back(rel, code.str());
    }
    EXPECT_GT(files.size(), 10u) << "the sources are under " << src;
    return files;
}

// Two entries for one line would let the two drift apart: a log line is
// known by its label, source and line tag, a line on a stream by its text.
TEST(TraceTable, EachLineIsEnteredOnce) {
    std::set<std::tuple<int, std::string, std::string, int>> sites;
    std::set<std::pair<int, std::string>> texts;
    for (int i = 0; i < TRACE_COUNT; i++) {
        const trace_entry &e = trace_table[i];
        SCOPED_TRACE(trace_names[i]);
        switch (e.kind) {
        case TRACE_KIND_LOG:
        case TRACE_KIND_TAGGED:
            EXPECT_TRUE(sites.emplace(e.kind, text_or_null(e.site.function), text_or_null(e.site.source), e.site.line)
                            .second)
                << "another entry has the label " << text_or_null(e.site.function) << ", source "
                << text_or_null(e.site.source) << " and line " << e.site.line;
            break;
        case TRACE_KIND_PLAIN:
        case TRACE_KIND_SUMMARY:
            EXPECT_TRUE(texts.emplace(e.site.sink, e.text).second) << "another entry has the text " << e.text;
            break;
        }
    }
}

// An entry nothing writes is a line the tools wait for in vain; a print
// past the table is a line nobody knows is fixed.
TEST(TraceTable, EveryEntryIsWrittenAndNothingElse) {
    auto files = daemon_sources();
    std::set<std::string> named;
    const std::regex id(R"(\bTR_[A-Z0-9_]+\b)");
    const std::regex print(R"(\b(__debug_log|printf|fprintf|vprintf|vfprintf|dprintf|puts|fputs|putchar|fputc|perror)\s*\()");
    for (const auto &[name, code] : files) {
        for (std::sregex_iterator m(code.begin(), code.end(), id), end; m != end; ++m) named.insert(m->str());
        for (std::sregex_iterator m(code.begin(), code.end(), print), end; m != end; ++m)
            ADD_FAILURE() << "src/" << name << " writes " << m->str(1) << "() itself: its line goes in core/trace.def";
    }
    for (int i = 0; i < TRACE_COUNT; i++)
        EXPECT_TRUE(named.count(trace_names[i])) << trace_names[i] << " is written nowhere in src/";
}

}  // namespace
