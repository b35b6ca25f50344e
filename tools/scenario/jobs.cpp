// Scenarios on several phones at once (--jobs N) and one slice of a suite
// (--shard K/N). Each phone is an emulator process of its own, with its own
// root, port, server and application, running its share of the files as a
// single run would, and leaving its results as data (--results FILE). This
// run starts them, waits for them and merges what they leave: the results
// in file order, one JUnit report, one status. A phone that fails or hangs
// holds up none of the others.

#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "phone.h"
#include "result.h"
#include "scenario.h"
#include "steps.h"

namespace {

// A port on the loopback address that nothing listens on now. The phone
// may still find it taken by the time it binds; it is then started again
// on another.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0) port = ntohs(a.sin_port);
    close(fd);
    return port;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct Phone {
    std::string root;
    std::vector<size_t> files;  // indices into the run's chosen files, in order
    pid_t pid = -1;
    int tries = 0;
    int status = -1;  // the emulator's exit status once it has ended
};

}  // namespace

int default_jobs() {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    return cpus >= 2 ? (int)(cpus / 2) : 1;
}

int run_scenario_jobs(const std::vector<std::string> &all_files, const ScenarioOptions &o, const PhoneJobs &phones) {
    if (all_files.empty()) {
        fprintf(stderr, "uictl: no scenario file given\n");
        return SCENARIOS_NOT_RUN;
    }
    // The slice: fixed by the files' order alone, so that every machine of
    // a CI matrix given the same list runs its own part of it.
    std::vector<std::string> files;
    size_t n = all_files.size();
    int shards = o.shards > 0 ? o.shards : 1, shard = o.shards > 0 ? o.shard : 1;
    for (size_t i = n * (size_t)(shard - 1) / (size_t)shards; i < n * (size_t)shard / (size_t)shards; i++)
        files.push_back(all_files[i]);
    if (o.shards > 0)
        printf("shard %d/%d: %zu of %zu scenario file%s\n", shard, shards, files.size(), n, n == 1 ? "" : "s");
    if (files.empty()) {
        print_summary({}, "");
        return SCENARIOS_PASSED;
    }
    // Every file loads, or nothing starts: as on one phone.
    std::string errors;
    bool loaded = true;
    std::vector<Scenario> loaded_all(files.size());
    for (size_t i = 0; i < files.size(); i++) loaded &= load_scenario(files[i], &loaded_all[i], &errors);
    if (!loaded) {
        fprintf(stderr, "%s", errors.c_str());
        return SCENARIOS_NOT_RUN;
    }
    // --grep here, not on the phones: one whose files all miss would have
    // nothing to run.
    std::vector<const Scenario *> scenarios;
    {
        std::vector<std::string> names;
        for (auto &sc : loaded_all) names.push_back(sc.name);
        std::vector<size_t> picked;
        if (!scenarios_named(o.grep, names, &picked)) return SCENARIOS_NOT_RUN;
        for (size_t i : picked) scenarios.push_back(&loaded_all[i]);
    }
    files.clear();
    for (auto *sc : scenarios) files.push_back(sc->file);
    if (!o.record.empty()) {
        fprintf(stderr, "uictl: --record takes the whole run on one phone; with --jobs or --shard a failed scenario "
                        "leaves its own recording\n");
        return SCENARIOS_NOT_RUN;
    }
    int jobs = o.jobs > 0 ? o.jobs : default_jobs();
    if ((size_t)jobs > files.size()) jobs = (int)files.size();
    std::vector<Phone> ph((size_t)jobs);
    // File i goes to phone i % jobs: a suite's neighbours, often alike in
    // length, spread over all phones.
    for (size_t i = 0; i < files.size(); i++) ph[i % (size_t)jobs].files.push_back(i);
    if (!make_dirs(phones.roots) || (!o.report.empty() && !make_dirs(o.report))) {
        fprintf(stderr, "uictl: %s: %s\n", (o.report.empty() ? phones.roots : o.report).c_str(), strerror(errno));
        return SCENARIOS_NOT_RUN;
    }
    // The phones write their parts of the report into it; the index is
    // this run's.
    if (!o.report.empty()) clear_report(o.report);
    auto start = std::chrono::steady_clock::now();
    auto launch = [&](size_t k) {
        Phone &p = ph[k];
        p.root = phones.roots + "/job-" + std::to_string(k + 1);
        unlink((p.root + "/results.json").c_str());
        std::vector<std::string> args = {phones.emulator, "--root", p.root, "--port", std::to_string(free_port())};
        args.insert(args.end(), phones.phone_args.begin(), phones.phone_args.end());
        args.push_back("--scenario");
        for (size_t i : p.files) args.push_back(files[i]);
        std::string order;
        for (size_t i : p.files) order += (order.empty() ? "" : ",") + std::to_string(i);
        args.insert(args.end(), {"--results", p.root + "/results.json", "--order", order});
        if (!o.artifacts.empty()) args.insert(args.end(), {"--artifacts", o.artifacts});
        if (!o.report.empty()) args.insert(args.end(), {"--report", o.report});
        if (o.update) args.push_back("--update");
        if (o.retries > 0) args.insert(args.end(), {"--retries", std::to_string(o.retries)});
        for (auto &text : o.fail_output) args.insert(args.end(), {"--fail-output", text});
        if (o.timeout_ms > 0) args.insert(args.end(), {"--timeout", std::to_string(o.timeout_ms) + "ms"});
        if (!make_dirs(p.root)) {
            p.pid = -1;
            return;
        }
        // Truncated at each start: what the phone said is its last try's.
        unlink((p.root + "/emu.out").c_str());
        p.pid = start_program(args, p.root + "/emu.out");
        p.tries++;
    };
    for (size_t k = 0; k < ph.size(); k++) launch(k);
    printf("%zu scenario file%s on %d phone%s\n", files.size(), files.size() == 1 ? "" : "s", jobs, jobs == 1 ? "" : "s");
    fflush(stdout);
    size_t running = 0;
    for (auto &p : ph) running += p.pid > 0;
    while (running > 0) {
        int st;
        pid_t pid = waitpid(-1, &st, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (size_t k = 0; k < ph.size(); k++) {
            Phone &p = ph[k];
            if (p.pid != pid) continue;
            p.pid = -1;
            p.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Its port taken meanwhile by another program: again, on another.
            if (p.status == 2 && p.tries < 3 && access((p.root + "/results.json").c_str(), F_OK) != 0 &&
                read_file(p.root + "/emu.out").find("is in use") != std::string::npos) {
                launch(k);
                if (p.pid > 0) break;
            }
            running--;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The results in file order; a file whose phone left none for it failed.
    std::vector<ScenarioResult> results(files.size());
    std::vector<bool> have(files.size(), false);
    bool timed_out = false, not_run = false;
    std::string wrote;  // the goldens --update wrote, as each phone listed them
    for (auto &p : ph) {
        std::vector<ScenarioResult> got;
        std::vector<std::string> got_files;
        std::string why, said = read_file(p.root + "/emu.out");
        bool read = read_results(p.root + "/results.json", &got, &got_files, &why);
        for (size_t j = 0; read && j < got.size(); j++) {
            size_t i = got[j].order;
            if (i >= files.size() || got_files[j] != files[i]) continue;
            results[i] = got[j];
            have[i] = true;
        }
        timed_out |= p.status == SCENARIOS_TIMED_OUT;
        for (size_t at = said.find("\n  wrote "); at != std::string::npos; at = said.find("\n  wrote ", at + 1))
            wrote += said.substr(at + 1, said.find('\n', at + 1) - at);
        size_t ran = 0;
        for (size_t i : p.files) ran += have[i];
        if (!read || ran != p.files.size()) {
            not_run |= p.status != SCENARIOS_TIMED_OUT;
            if (said.size() > 2000) said = "..." + said.substr(said.size() - 2000);
            fprintf(stderr, "uictl: the phone in %s ended with status %d before it ran all of its scenarios:\n%s",
                    p.root.c_str(), p.status, said.c_str());
        }
    }
    int status = SCENARIOS_PASSED;
    for (size_t i = 0; i < files.size(); i++) {
        ScenarioResult &r = results[i];
        r.scenario = scenarios[i];
        r.order = i;
        if (!have[i]) {
            // As the JUnit report and the summary count it: not run.
            r.run = false;
            r.attempts.clear();
        }
        printf("%s: %s\n", r.scenario->file.c_str(), r.scenario->name.c_str());
        fflush(stdout);
        for (size_t k = 0; k < r.attempts.size(); k++) {
            const Attempt &a = r.attempts[k];
            if (a.passed) continue;
            fprintf(stderr, "%s\n", a.message.c_str());
            for (auto &f : a.artifacts) fprintf(stderr, "  %s\n", f.c_str());
            if (k + 1 < r.attempts.size()) printf("  failed; again (retry %zu of %d)\n", k + 1, o.retries);
            fflush(stdout);
        }
        print_scenario_end(r);
        if (r.run && !r.passed()) status = SCENARIOS_FAILED;
    }
    if (not_run) status = SCENARIOS_NOT_RUN;
    if (timed_out) status = SCENARIOS_TIMED_OUT;
    std::string why;
    if (!o.junit.empty() && !write_junit(o.junit, results, seconds, &why)) {
        fprintf(stderr, "uictl: %s\n", why.c_str());
        if (status == 0) status = SCENARIOS_FAILED;
    }
    if (!o.report.empty()) {
        if (write_report_index(o.report, &why)) {
            printf("report: %s/index.html\n", o.report.c_str());
        } else {
            fprintf(stderr, "uictl: report: %s\n", why.c_str());
            if (status == 0) status = SCENARIOS_FAILED;
        }
    }
    if (o.update) {
        if (wrote.empty()) printf("--update wrote no golden: each one matches the phone\n");
        else printf("--update wrote:\n%s", wrote.c_str());
    }
    print_summary(results, timed_out ? "the run's --timeout of " + std::to_string(o.timeout_ms) + " ms passed"
                                     : "their phone ended first");
    return status;
}
