// The manuals' lists of scenario steps against the steps' table
// (tools/scenario/step_table.h), from which the loader reads a file and
// uictl scenario --help lists them: uictl(1) has an entry for each step
// with its fields, and says each default and bound the help puts in from
// the table; uisvr-emu(1) lists the same steps and fields.

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "step_table.h"

namespace {

std::vector<std::string> read_lines(const std::string &path) {
    std::ifstream f(path);
    EXPECT_TRUE(f) << path;
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
}

// Roff as a reader sees it: the escapes a dash and fonts need gone, a
// macro's words joined as it sets them (.BR a ", " b: "a, b").
std::string plain(const std::string &roff) {
    std::string line = roff;
    if (!line.empty() && line[0] == '.') {
        std::string macro = line.substr(0, line.find(' '));
        bool alternating = macro.size() == 3;  // .BR, .IR, .IB, ...
        std::string rest = line.size() > macro.size() ? line.substr(macro.size() + 1) : "", part;
        std::vector<std::string> parts;
        bool quoted = false;
        for (char c : rest) {
            if (c == '"') {
                quoted = !quoted;
            } else if (c == ' ' && !quoted) {
                parts.push_back(part);
                part.clear();
            } else {
                part += c;
            }
        }
        parts.push_back(part);
        line.clear();
        for (auto &p : parts) line += (line.empty() || alternating ? "" : " ") + p;
    }
    line = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
    line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    return std::regex_replace(line, std::regex(R"(\\\(\w\w)"), "?");
}

struct Entry {
    std::string head, text;
    int line;
};

// The .TP entries of uictl(1)'s SCENARIOS section: the steps' list.
std::vector<Entry> manual_entries(const std::string &path) {
    std::vector<std::string> lines = read_lines(path);
    std::vector<Entry> entries;
    bool in = false;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &l = lines[i];
        if (l.rfind(".SH ", 0) == 0) in = l == ".SH SCENARIOS";
        if (!in) continue;
        if (l == ".TP" && i + 1 < lines.size()) {
            entries.push_back({plain(lines[i + 1]), "", (int)i + 2});
            i++;
        } else if (l == ".PP" && !entries.empty()) {
            in = false;  // the list ends where the prose goes on
        } else if (!entries.empty()) {
            entries.back().text += " " + plain(l);
        }
    }
    return entries;
}

std::string where(const std::string &file, int line) { return file + ":" + std::to_string(line); }

const std::string MAN = SOURCE_DIR "/docs/man/";

TEST(ManualSteps, UictlHasAnEntryForEveryStepWithItsFields) {
    std::vector<Entry> entries = manual_entries(MAN + "uictl.1");
    std::vector<StepGroup> groups = step_groups();
    ASSERT_FALSE(entries.empty()) << "no .TP entries under .SH SCENARIOS in uictl.1";
    for (size_t i = 0; i < std::max(entries.size(), groups.size()); i++) {
        std::string table = i < groups.size() ? groups[i].head : "(none)";
        std::string manual = i < entries.size() ? entries[i].head : "(none)";
        EXPECT_EQ(table, manual) << where("uictl.1", i < entries.size() ? entries[i].line : 0)
                                 << ": the steps' table has this entry at place " << i + 1;
    }
}

TEST(ManualSteps, UictlSaysTheDefaultsAndBoundsTheHelpGives) {
    std::vector<Entry> entries = manual_entries(MAN + "uictl.1");
    std::vector<StepGroup> groups = step_groups();
    for (size_t i = 0; i < std::min(entries.size(), groups.size()); i++) {
        const StepSpec &step = *groups[i].steps[0];
        const std::string &text = entries[i].text;
        std::string at = where("uictl.1", entries[i].line) + ": " + step.word + "'s ";
        for (auto &f : step.fields) {
            std::string mark = std::string("{") + f.name;
            if (f.default_value) {
                std::string v = f.default_value;
                EXPECT_TRUE(text.find("default " + v) != std::string::npos ||
                            text.find(v + ", the default") != std::string::npos)
                    << at << f.name << " has the default " << v << ":" << text;
            }
            if (strstr(step.help, (mark + ".max}").c_str())) {
                EXPECT_NE(std::string::npos, text.find(bound_text(f)))
                    << at << f.name << " is at most " << bound_text(f) << ":" << text;
            }
            if (strstr(step.help, (mark + ".words}").c_str())) {
                for (const char *w : f.words)
                    EXPECT_TRUE(std::regex_search(text, std::regex(std::string("\\b") + w + "\\b")))
                        << at << f.name << " may be " << w << ":" << text;
            }
        }
    }
}

// uisvr-emu(1)'s short list: a line for each entry, what a field takes in
// parentheses, long ones carried on indented lines.
TEST(ManualSteps, TheEmulatorsListHasTheSameStepsAndFields) {
    std::vector<std::string> lines = read_lines(MAN + "uisvr-emu.1"), listed;
    bool in = false;
    for (auto &l : lines) {
        if (l == "The steps and their fields:") in = true;
        else if (in && l == ".fi") break;
        else if (in && l[0] == ' ' && !listed.empty()) listed.back() += " " + l.substr(l.find_first_not_of(' '));
        else if (in && l[0] != '.') listed.push_back(l);
    }
    std::vector<std::string> table;
    for (auto &g : step_groups()) table.push_back(g.head);
    for (auto &l : listed) l = plain(std::regex_replace(l, std::regex(R"( \([^)]*\))"), ""));
    EXPECT_EQ(table, listed) << "uisvr-emu.1's list under \"The steps and their fields:\"";
}

// Every {FIELD...} of the steps' help names a field with what it asks
// for, and the list fits the help's 100 columns.
TEST(StepHelp, FillsEveryMarkAndFitsItsWidth) {
    std::istringstream list(step_list_help());
    for (std::string l; std::getline(list, l);) {
        EXPECT_EQ(std::string::npos, l.find('{')) << l;
        EXPECT_LE(l.size(), 100u) << l;
    }
}

}  // namespace
