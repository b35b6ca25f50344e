// The lines the daemon writes, each an entry of core/trace.def, which also
// says why none of them may change. A line is written by naming its entry:
//
//     trace<TR_KEY_EVENT>(code);          // "key event 0x%02x\n" on stdout
//     trace<TR_INIT_NO_KEYPAD>();         // level 1, uisvr_init, uisvr, 203
//
// The arguments are those of the entry's text (checked as printf's are);
// the label, source and line come from the entry. Everything is settled at
// compile time: a call costs what the printf or __debug_log it stands for
// costs, and the table itself takes no room in the program.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "framework.h"

// Where a line goes: the debug log at level 1 to 4, or a stream.
enum trace_sink { TRACE_STDOUT = -1, TRACE_STDERR = 0 };
enum { trace_sink_stdout = TRACE_STDOUT, trace_sink_stderr = TRACE_STDERR };  // the .def's stream column

enum trace_kind { TRACE_KIND_LOG, TRACE_KIND_TAGGED, TRACE_KIND_PLAIN, TRACE_KIND_SUMMARY };

// What the line names besides its text. Null, 0: the line prints none.
struct trace_site {
    int sink;
    const char *function;
    const char *source;
    int line;
};

struct trace_entry {
    trace_kind kind;
    trace_site site;
    const char *text;
};

enum trace_id {
#define TRACE_LOG(id, level, function, source, line, text) id,
#define TRACE_TAGGED(id, stream, function, source, line, text) id,
#define TRACE_PLAIN(id, stream, text) id,
#define TRACE_SUMMARY(id, text) id,
#include "core/trace.def"
#undef TRACE_LOG
#undef TRACE_TAGGED
#undef TRACE_PLAIN
#undef TRACE_SUMMARY
    TRACE_COUNT
};

inline constexpr trace_entry trace_table[TRACE_COUNT] = {
#define TRACE_LOG(id, level, function, source, line, text) {TRACE_KIND_LOG, {level, function, source, line}, text},
#define TRACE_TAGGED(id, stream, function, source, line, text) \
    {TRACE_KIND_TAGGED, {trace_sink_##stream, function, source, line}, text},
#define TRACE_PLAIN(id, stream, text) {TRACE_KIND_PLAIN, {trace_sink_##stream, nullptr, nullptr, 0}, text},
#define TRACE_SUMMARY(id, text) {TRACE_KIND_SUMMARY, {0, nullptr, nullptr, 0}, text},
#include "core/trace.def"
#undef TRACE_LOG
#undef TRACE_TAGGED
#undef TRACE_PLAIN
#undef TRACE_SUMMARY
};

// The tag a tagged text begins with, in the order it prints the columns.
enum trace_tag { TRACE_TAG_NONE, TRACE_TAG_SOURCE_FUNCTION_LINE, TRACE_TAG_FUNCTION_LINE, TRACE_TAG_SOURCE_LINE };

constexpr bool trace_begins(const char *text, const char *with) {
    for (; *with; text++, with++)
        if (*text != *with) return false;
    return true;
}

constexpr trace_tag trace_tag_of(const trace_entry &e) {
    if (e.kind != TRACE_KIND_TAGGED) return TRACE_TAG_NONE;
    if (trace_begins(e.text, "%s:%s:%d:") && e.site.source && e.site.function) return TRACE_TAG_SOURCE_FUNCTION_LINE;
    if (trace_begins(e.text, "%s():%d:") && e.site.function && !e.site.source) return TRACE_TAG_FUNCTION_LINE;
    if (trace_begins(e.text, "%s:%d:") && e.site.source && !e.site.function) return TRACE_TAG_SOURCE_LINE;
    return TRACE_TAG_NONE;
}

// The site of an entry, for what keeps it to write the line later
// (core/loglimit.h).
constexpr trace_site trace_site_of(trace_id id) { return trace_table[id].site; }

// The texts are the table's constants. GCC checks the arguments against
// them; clang does not see through the table, and only notes that the
// format is not written at the call.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#endif

template <trace_id id, typename... A>
__attribute__((always_inline)) inline void trace(A... args) {
    constexpr trace_entry e = trace_table[id];
    static_assert(e.kind != TRACE_KIND_SUMMARY, "a summary is written with trace_summary");
    if constexpr (e.kind == TRACE_KIND_LOG) {
        static_assert(e.site.sink >= 1 && e.site.sink <= 4 && e.site.function && e.site.source && e.site.line > 0,
                      "a debug log line has a level from 1 to 4, a label, a source and a line");
        __debug_log(e.site.sink, e.site.function, e.site.source, e.site.line, e.text, args...);
    } else if constexpr (e.kind == TRACE_KIND_PLAIN) {
        if constexpr (e.site.sink == TRACE_STDOUT)
            printf(e.text, args...);
        else
            fprintf(stderr, e.text, args...);
    } else {
        constexpr trace_tag tag = trace_tag_of(e);
        static_assert(tag != TRACE_TAG_NONE && e.site.line > 0,
                      "a tagged text begins with its tag, and the columns it prints are given");
        FILE *to = e.site.sink == TRACE_STDOUT ? stdout : stderr;
        if constexpr (tag == TRACE_TAG_SOURCE_FUNCTION_LINE)
            fprintf(to, e.text, e.site.source, e.site.function, e.site.line, args...);
        else if constexpr (tag == TRACE_TAG_FUNCTION_LINE)
            fprintf(to, e.text, e.site.function, e.site.line, args...);
        else
            fprintf(to, e.text, e.site.source, e.site.line, args...);
    }
}

// A summary entry, written at the site of the line it sums up.
template <trace_id id, typename... A>
__attribute__((always_inline)) inline void trace_summary(const trace_site &at, A... args) {
    constexpr trace_entry e = trace_table[id];
    static_assert(e.kind == TRACE_KIND_SUMMARY, "only a summary takes the site of another line");
    __debug_log(at.sink, at.function, at.source, at.line, e.text, args...);
}

#ifdef __clang__
#pragma clang diagnostic pop
#endif

// Where a text that is not written through printf (input/lcdctl's trace of
// a long text) has the conversion of its argument: the offset of the first
// "%s".
constexpr size_t trace_text_split(trace_id id) {
    const char *t = trace_table[id].text;
    size_t i = 0;
    while (t[i] && !(t[i] == '%' && t[i + 1] == 's')) i++;
    return i;
}
