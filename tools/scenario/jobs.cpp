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

// The --shard K/N slice of the files: fixed by the files' order alone, so
// that every machine of a CI matrix given the same list runs its own part
// of it.
std::vector<std::string> shard_of(const std::vector<std::string> &all_files, const ScenarioOptions &o) {
    std::vector<std::string> files;
    size_t n = all_files.size();
    int shards = o.shards > 0 ? o.shards : 1, shard = o.shards > 0 ? o.shard : 1;
    for (size_t i = n * (size_t)(shard - 1) / (size_t)shards; i < n * (size_t)shard / (size_t)shards; i++)
        files.push_back(all_files[i]);
    if (o.shards > 0)
        printf("shard %d/%d: %zu of %zu scenario file%s\n", shard, shards, files.size(), n, n == 1 ? "" : "s");
    return files;
}

// Every file loaded, or nothing starts: as on one phone. Then --grep
// here, not on the phones: one whose files all miss would have nothing to
// run. False when nothing is to run.
bool chosen_scenarios(const std::vector<std::string> &files, const ScenarioOptions &o, std::vector<Scenario> *loaded,
                      std::vector<const Scenario *> *scenarios) {
    std::string errors;
    bool ok = true;
    loaded->assign(files.size(), Scenario());
    for (size_t i = 0; i < files.size(); i++) ok &= load_scenario(files[i], &(*loaded)[i], &errors);
    if (!ok) {
        fprintf(stderr, "%s", errors.c_str());
        return false;
    }
    std::vector<std::string> names;
    for (auto &sc : *loaded) names.push_back(sc.name);
    std::vector<size_t> picked;
    if (!scenarios_named(o.grep, names, &picked)) return false;
    for (size_t i : picked) scenarios->push_back(&(*loaded)[i]);
    return true;
}

// The phones of the run, each an emulator process on its share of the
// files.
class Phones {
public:
    Phones(const ScenarioOptions &o, const PhoneJobs &jobs, const std::vector<std::string> &files, int n)
        : o_(o), jobs_(jobs), files_(files), ph_((size_t)n) {
        // File i goes to phone i % n: a suite's neighbours, often alike in
        // length, spread over all phones.
        for (size_t i = 0; i < files.size(); i++) ph_[i % (size_t)n].files.push_back(i);
    }

    // Phone k started on its files, its results and output in its root.
    void launch(size_t k) {
        Phone &p = ph_[k];
        p.root = jobs_.roots + "/job-" + std::to_string(k + 1);
        unlink((p.root + "/results.json").c_str());
        std::vector<std::string> args = {jobs_.emulator, "--root", p.root, "--port", std::to_string(free_port())};
        args.insert(args.end(), jobs_.phone_args.begin(), jobs_.phone_args.end());
        args.push_back("--scenario");
        for (size_t i : p.files) args.push_back(files_[i]);
        std::string order;
        for (size_t i : p.files) order += (order.empty() ? "" : ",") + std::to_string(i);
        args.insert(args.end(), {"--results", p.root + "/results.json", "--order", order});
        if (!o_.artifacts.empty()) args.insert(args.end(), {"--artifacts", o_.artifacts});
        if (!o_.report.empty()) args.insert(args.end(), {"--report", o_.report});
        if (o_.update) args.push_back("--update");
        if (o_.retries > 0) args.insert(args.end(), {"--retries", std::to_string(o_.retries)});
        for (auto &text : o_.fail_output) args.insert(args.end(), {"--fail-output", text});
        if (o_.timeout_ms > 0) args.insert(args.end(), {"--timeout", std::to_string(o_.timeout_ms) + "ms"});
        if (!make_dirs(p.root)) {
            p.pid = -1;
            return;
        }
        // Truncated at each start: what the phone said is its last try's.
        unlink((p.root + "/emu.out").c_str());
        p.pid = start_program(args, p.root + "/emu.out");
        p.tries++;
    }

    void launch_all() {
        for (size_t k = 0; k < ph_.size(); k++) launch(k);
    }

    // Until every phone has ended, each with its exit status.
    void wait_all() {
        size_t running = 0;
        for (auto &p : ph_) running += p.pid > 0;
        while (running > 0) {
            int st;
            pid_t pid = waitpid(-1, &st, 0);
            if (pid < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (size_t k = 0; k < ph_.size(); k++) {
                Phone &p = ph_[k];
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
    }

    // What the phones left, merged: the results in file order (have[i]
    // whether file i has one), whether a phone timed out or ended before
    // it ran its files (which it says on standard error), and the goldens
    // --update wrote as each phone listed them.
    struct Merged {
        std::vector<ScenarioResult> results;
        std::vector<bool> have;
        bool timed_out = false, not_run = false;
        std::string wrote;
    };
    Merged merge() const {
        Merged m;
        m.results.resize(files_.size());
        m.have.assign(files_.size(), false);
        for (auto &p : ph_) {
            std::vector<ScenarioResult> got;
            std::vector<std::string> got_files;
            std::string why, said = read_file(p.root + "/emu.out");
            bool read = read_results(p.root + "/results.json", &got, &got_files, &why);
            for (size_t j = 0; read && j < got.size(); j++) {
                size_t i = got[j].order;
                if (i >= files_.size() || got_files[j] != files_[i]) continue;
                m.results[i] = got[j];
                m.have[i] = true;
            }
            m.timed_out |= p.status == SCENARIOS_TIMED_OUT;
            for (size_t at = said.find("\n  wrote "); at != std::string::npos; at = said.find("\n  wrote ", at + 1))
                m.wrote += said.substr(at + 1, said.find('\n', at + 1) - at);
            size_t ran = 0;
            for (size_t i : p.files) ran += m.have[i];
            if (!read || ran != p.files.size()) {
                m.not_run |= p.status != SCENARIOS_TIMED_OUT;
                if (said.size() > 2000) said = "..." + said.substr(said.size() - 2000);
                fprintf(stderr, "uictl: the phone in %s ended with status %d before it ran all of its scenarios:\n%s",
                        p.root.c_str(), p.status, said.c_str());
            }
        }
        return m;
    }

private:
    const ScenarioOptions &o_;
    const PhoneJobs &jobs_;
    const std::vector<std::string> &files_;
    std::vector<Phone> ph_;
};

// Each scenario's result as a run on one phone prints it; a file whose
// phone left none for it was not run. The status the results give.
int print_results(std::vector<ScenarioResult> *results, const std::vector<bool> &have,
                  const std::vector<const Scenario *> &scenarios, int retries) {
    int status = SCENARIOS_PASSED;
    for (size_t i = 0; i < results->size(); i++) {
        ScenarioResult &r = (*results)[i];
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
            if (k + 1 < r.attempts.size()) printf("  failed; again (retry %zu of %d)\n", k + 1, retries);
            fflush(stdout);
        }
        print_scenario_end(r);
        if (r.run && !r.passed()) status = SCENARIOS_FAILED;
    }
    return status;
}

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
    std::vector<std::string> files = shard_of(all_files, o);
    if (files.empty()) {
        print_summary({}, "");
        return SCENARIOS_PASSED;
    }
    std::vector<Scenario> loaded;
    std::vector<const Scenario *> scenarios;
    if (!chosen_scenarios(files, o, &loaded, &scenarios)) return SCENARIOS_NOT_RUN;
    files.clear();
    for (auto *sc : scenarios) files.push_back(sc->file);
    if (!o.record.empty()) {
        fprintf(stderr, "uictl: --record takes the whole run on one phone; with --jobs or --shard a failed scenario "
                        "leaves its own recording\n");
        return SCENARIOS_NOT_RUN;
    }
    int jobs = o.jobs > 0 ? o.jobs : default_jobs();
    if ((size_t)jobs > files.size()) jobs = (int)files.size();
    Phones ph(o, phones, files, jobs);
    if (!make_dirs(phones.roots) || (!o.report.empty() && !make_dirs(o.report))) {
        fprintf(stderr, "uictl: %s: %s\n", (o.report.empty() ? phones.roots : o.report).c_str(), strerror(errno));
        return SCENARIOS_NOT_RUN;
    }
    // The phones write their parts of the report into it; the index is
    // this run's.
    if (!o.report.empty()) clear_report(o.report);
    auto start = std::chrono::steady_clock::now();
    ph.launch_all();
    printf("%zu scenario file%s on %d phone%s\n", files.size(), files.size() == 1 ? "" : "s", jobs, jobs == 1 ? "" : "s");
    fflush(stdout);
    ph.wait_all();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Phones::Merged m = ph.merge();
    int status = print_results(&m.results, m.have, scenarios, o.retries);
    if (m.not_run) status = SCENARIOS_NOT_RUN;
    if (m.timed_out) status = SCENARIOS_TIMED_OUT;
    status = write_run_reports(o, m.results, seconds, true, status);
    if (o.update) {
        if (m.wrote.empty()) printf("--update wrote no golden: each one matches the phone\n");
        else printf("--update wrote:\n%s", m.wrote.c_str());
    }
    print_summary(m.results, m.timed_out ? "the run's --timeout of " + std::to_string(o.timeout_ms) + " ms passed"
                                         : "their phone ended first");
    return status;
}
