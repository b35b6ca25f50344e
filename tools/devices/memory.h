// What a daemon costs a phone, from /proc/PID/smaps: every resident page of
// its own mappings (its program, heap, anonymous memory, stack, and any
// library of its own) and nothing of the C library, the loader and libm,
// which every process on the phone maps. Their private pages are not
// counted either: how many of their pages count as private changes with
// what else the machine runs. The kernel's own mappings ([vdso], [vvar])
// are not counted. And the context switches that tell how often it wakes.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <algorithm>
#include <string>
#include <vector>

struct MemoryPart {
    std::string name;  // "heap", "anonymous", "stack", or a file's name
    long kb;
};

struct MemoryCount {
    long kb = -1;  // -1: the process could not be read
    std::vector<MemoryPart> parts;  // largest first
};

inline bool shared_system_library(const std::string &file) {
    for (const char *p : {"libc.so", "libc-", "ld-linux", "ld-", "libm.so", "libm-"})
        if (file.compare(0, strlen(p), p) == 0) return true;
    return false;
}

inline MemoryCount count_memory(pid_t pid) {
    MemoryCount m;
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/smaps").c_str(), "r");
    if (!f) return m;
    std::string name;
    bool counted = false;
    char line[512];
    auto part = [&](const std::string &n) -> MemoryPart & {
        for (auto &p : m.parts)
            if (p.name == n) return p;
        m.parts.push_back({n, 0});
        return m.parts.back();
    };
    while (fgets(line, sizeof line, f)) {
        unsigned long lo, hi;
        char perms[8];
        int path_at = 0;
        if (sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &lo, &hi, perms, &path_at) == 3 && path_at > 0) {
            std::string path = line + path_at;
            while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
            counted = true;
            if (path.empty()) {
                name = "anonymous";
            } else if (path == "[heap]") {
                name = "heap";
            } else if (path == "[stack]") {
                name = "stack";
            } else if (path[0] == '[') {
                counted = false;  // [vdso], [vvar], [vsyscall]: the kernel's
            } else {
                name = path.substr(path.rfind('/') + 1);
                counted = !shared_system_library(name);
            }
            continue;
        }
        if (!counted) continue;
        long kb;
        if (sscanf(line, "Rss: %ld kB", &kb) == 1) part(name).kb += kb;
    }
    fclose(f);
    m.kb = 0;
    for (auto &p : m.parts) m.kb += p.kb;
    m.parts.erase(std::remove_if(m.parts.begin(), m.parts.end(), [](const MemoryPart &p) { return p.kb == 0; }),
                  m.parts.end());
    std::stable_sort(m.parts.begin(), m.parts.end(), [](const MemoryPart &a, const MemoryPart &b) { return a.kb > b.kb; });
    return m;
}

// "292 KiB (heap 108, anonymous 96, uisvr 76, stack 12)"
inline std::string describe(const MemoryCount &m) {
    if (m.kb < 0) return "unreadable";
    std::string s = std::to_string(m.kb) + " KiB (";
    for (size_t i = 0; i < m.parts.size(); i++) {
        if (i) s += ", ";
        s += m.parts[i].name + " " + std::to_string(m.parts[i].kb);
    }
    return s + ")";
}

// Context switches of all its threads so far, or -1: the voluntary ones
// (each is a wake-up after a wait) with the involuntary ones, or alone.
inline long context_switches(pid_t pid, bool voluntary_only = false) {
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(task.c_str());
    if (!d) return -1;
    long n = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        FILE *f = fopen((task + "/" + e->d_name + "/status").c_str(), "r");
        if (!f) continue;
        char line[256];
        while (fgets(line, sizeof line, f))
            if (strstr(line, voluntary_only ? "\nvoluntary_ctxt_switches:" + 1 : "ctxt_switches:"))
                n += atol(strchr(line, ':') + 1);
        fclose(f);
    }
    closedir(d);
    return n;
}
