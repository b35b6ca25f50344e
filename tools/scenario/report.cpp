// The HTML report of a run: one folder a scenario (its result.json and its
// pictures), and DIR/index.html made from all the folders there, so that
// runs on several phones gather into one report. The page needs nothing
// outside its directory: its script and styles are in it, the data too
// (a page opened from a file may not fetch the files beside it), and the
// pictures are the folders' own, by relative names.

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "outputs.h"
#include "phone.h"
#include "result.h"
#include "scenario.h"

using json = nlohmann::json;

namespace {

// Declared here because write_report_index uses them above their long definitions. The extern is
// needed: a const array without it would be a definition and want its contents at once. The
// unnamed namespace is reopened further down for the definitions, so both names stay local to this
// source.
extern const char PAGE_HEAD[], PAGE_TAIL[];

// True for four digits, a dash and at least one more character: "0001-login" passes, "index.html",
// "0001-" and "123-x" do not. clear_report and write_report_index pick their candidates by this
// test and then look for a result.json, since a folder such as "2024-photos" passes it too.
bool part_name(const std::string &name) {
    return name.size() > 5 && name.find_first_not_of("0123456789") == 4 && name[4] == '-';
}

// A file's name as a folder name: what a shell and a browser take as is.
std::string folder_name(size_t order, const std::string &file) {
    // With order 0, "tests/log in.yaml" first loses its directory, then its ending, and comes out
    // as "0001-log_in".
    size_t slash = file.rfind('/');
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    size_t dot = base.rfind('.');
    // A dot in first place starts no ending: ".smoke" keeps its whole name and becomes "_smoke".
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    std::string safe;
    // Works byte by byte on at most 64 bytes, so a character of several bytes gives several
    // underscores or is cut. The cast matters because isalnum is undefined for a negative char.
    // Different files can end up with the same text here; the number in front keeps their folders
    // apart.
    for (char c : base.substr(0, 64)) safe += isalnum((unsigned char)c) || c == '-' || c == '_' ? c : '_';
    char n[32];
    // The order counts from 0, the folders from 1. The leading zeros make the sorting by name in
    // write_report_index give the order of the run: "0002-" comes before "0010-".
    snprintf(n, sizeof n, "%04zu-", order + 1);
    return n + safe;
}

// Packs three bytes into 24 bits and writes them as four digits of six bits each, with "=" for the
// digits that a short last group does not fill. "M" is 0x4D, so n is 0x4D0000, its digits are 19
// and 16, and the result is "TQ==".
std::string base64(const std::string &in) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each group of three bytes, the last one also when short, takes four digits: for 5 bytes this
    // reserves (5 + 2) / 3 * 4 = 8.
    out.reserve((in.size() + 2) / 3 * 4);
    for (size_t i = 0; i < in.size(); i += 3) {
        // The step through uint8_t keeps a byte of 0x80 or more from being sign-extended, which
        // would set the bits above it.
        uint32_t n = (uint32_t)(uint8_t)in[i] << 16;
        if (i + 1 < in.size()) n |= (uint32_t)(uint8_t)in[i + 1] << 8;
        if (i + 2 < in.size()) n |= (uint8_t)in[i + 2];
        // n has no more than 24 bits, so its top six need no mask to stay within the 64 digits.
        out += digits[n >> 18];
        out += digits[(n >> 12) & 63];
        out += i + 1 < in.size() ? digits[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? digits[n & 63] : '=';
    }
    return out;
}

// The script that hands the page a recording's bytes.
std::string recording_script(const std::string &name, const std::string &webp) {
    // An empty text makes picture() write no file and give null, so an attempt without a recording
    // gets no script either.
    if (webp.empty()) return "";
    // The page looks the recording up under this same name, folder and file, such as
    // "0001-login/a1-recording.webp"; with another name its promise would never resolve. dump()
    // adds the quotes and escapes the name, while base64 digits need no escaping inside a string.
    return "reportRecording(" + json(name).dump() + ", \"" + base64(webp) + "\");\n";
}

// The page reads a rectangle by position, r[0] to r[3] as x, y, width and height in pixels of the
// display, so this order must stay as it is.
json rect(const Region &r) { return json::array({r.x, r.y, r.w, r.h}); }

}  // namespace

// Into a temporary file renamed over path (outputs.h): a link planted at
// path is replaced, not written through.
bool write_whole(const std::string &path, const std::string &data, std::string *why) {
    // The folder of path is made when it is missing, which is why the callers below never make one
    // themselves.
    return write_output_file(path, data, why);
}

// Takes away the index and the folders of the parts, and keeps everything else in dir. It reports
// no failure: what cannot be removed stays, and a dir that does not open leaves nothing more to
// do.
void clear_report(const std::string &dir) {
    unlink((dir + "/index.html").c_str());
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    // The names are gathered first and the folders removed after closedir, so that the directory
    // does not change while readdir walks through it.
    std::vector<std::string> parts;
    while (dirent *e = readdir(d))
        if (part_name(e->d_name)) parts.push_back(dir + "/" + e->d_name);
    closedir(d);
    // A part is flat: its files, no folders. What is not one is left alone,
    // and a link is removed as the link, never followed.
    for (auto &p : parts) {
        struct stat st;
        // lstat looks at the entry itself, so a link to a directory fails S_ISDIR and is skipped.
        // A folder that merely has a fitting name, say "2024-photos", has no result.json and keeps
        // all its files.
        if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access((p + "/result.json").c_str(), F_OK) != 0)
            continue;
        DIR *pd = opendir(p.c_str());
        if (!pd) continue;
        // Each name is removed relative to the folder that was opened. Flag 0 does not remove
        // directories, so a folder inside a part stays, and rmdir then fails and leaves the part's
        // folder standing around it.
        while (dirent *e = readdir(pd))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) unlinkat(dirfd(pd), e->d_name, 0);
        closedir(pd);
        rmdir(p.c_str());
    }
}

namespace {

// A scenario's part of the report as JSON, its pictures written into its
// folder as they are named.
class PartWriter {
public:
    // folder is the path the pictures are written under; name is the same folder as the page knows
    // it, without the report's directory, and goes into the recording scripts.
    PartWriter(const std::string &folder, const std::string &name) : folder_(folder), name_(name) {}

    // A picture of the part, by its name in the folder; null when there is none.
    json picture(const std::string &file, const std::string &data) {
        // No data is not a failure: ok_ stays as it is, and the page leaves out a picture that is
        // null.
        if (data.empty()) return nullptr;
        std::string w;
        if (!write_whole(folder_ + "/" + file, data, &w)) {
            // Tested before ok_ turns false, so that why_ keeps the first reason and later ones do
            // not replace it. The part goes on with null in this picture's place, the remaining
            // pictures are still tried, and ok() tells of the failure at the end.
            if (ok_) why_ = w;
            ok_ = false;
            return nullptr;
        }
        // Only the bare name goes into the JSON. The page puts the part's folder in front of it,
        // so the whole report can be moved or copied to another place.
        return file;
    }

    // Attempt k (from 0): its steps, its recording and what it left.
    json attempt(const Attempt &a, size_t k) {
        // Attempts and steps count from 1 in the file names: the second step of the first attempt
        // is "a1-step002", to which step() adds ".png" or "-diff.png". The attempt in front keeps
        // the pictures of a repeated scenario from replacing each other.
        std::string pre = "a" + std::to_string(k + 1) + "-";
        // Made an array on purpose: a plain json value is null until the first push_back, and the
        // page calls forEach on the steps even when there are none.
        json steps = json::array();
        for (size_t i = 0; i < a.steps.size(); i++) {
            char n[32];
            snprintf(n, sizeof n, "%03zu", i + 1);
            steps.push_back(step(a.steps[i], pre + "step" + n));
        }
        // The recording is stored twice, as WebP for a link or an image and as a script for the
        // player that seeks. The two names may differ only in their ending, because the page gets
        // the script's name by changing ".webp" to ".js". recording_start is where in the attempt
        // the recording begins, in seconds. An output that was captured but is empty stays "" and
        // is shown as "(it wrote nothing)", while null is shown as "(none was captured)".
        return {{"passed", a.passed},
                {"message", a.message},
                {"seconds", a.seconds},
                {"steps", steps},
                {"recording", picture(pre + "recording.webp", a.recording)},
                {"recording_script", picture(pre + "recording.js", recording_script(name_ + "/" + pre + "recording.webp", a.recording))},
                {"recording_start", a.recording_start},
                {"recording_seconds", a.recording_seconds},
                {"artifacts", a.artifacts},
                {"output", a.has_output ? json(a.output) : json(nullptr)}};
    }

    // A step, its pictures named from at: its screen, and a failed
    // expect-screen's three.
    json step(const StepRecord &s, const std::string &at) {
        // start runs on the same clock as the attempt's recording_start, since the page subtracts
        // one from the other. The page compares status as text with "failed" and "not run" and
        // also makes its style class from it, so a new wording needs a change there too.
        json j = {{"line", s.step->line},   {"step", s.step->summary}, {"status", s.status},
                  {"start", s.start},       {"seconds", s.seconds},    {"why", s.why},
                  {"screen", picture(at + ".png", s.screen)}};
        // A negative mark means the step has no place on the recording's own time. Both keys are
        // then left out and the page reckons from the clock: a step that starts at 5.0 s, with a
        // recording begun at 2.0 s, is marked at 3.0 s.
        if (s.mark >= 0) {
            j["mark"] = s.mark;
            j["mark_end"] = s.mark_end;
        }
        if (s.has_screen_failure) {
            // Each of the three pictures may be missing and is then left out by itself. Without a
            // diff, compared is null and no dashed box is drawn. When no pixel differs, around is
            // null, and the page leaves out the yellow box, the magnified view and the line with
            // the counts.
            const ScreenFailure &f = s.screen_failure;
            // An empty array when nothing is masked, never null: the page maps over the masks
            // without a test.
            json masks = json::array();
            for (auto &m : f.masks) masks.push_back(rect(m));
            j["screen_failure"] = {{"golden", f.golden},
                                   {"expected", picture(at + "-expected.png", f.expected)},
                                   {"actual", picture(at + "-actual.png", f.actual)},
                                   {"diff", picture(at + "-diff.png", f.diff)},
                                   {"compared", f.diff.empty() ? json(nullptr) : rect(f.compared)},
                                   {"masks", masks},
                                   {"around", f.differing ? rect(f.around) : json(nullptr)},
                                   {"differing", f.differing},
                                   {"allowed", f.allowed},
                                   {"worst", f.worst}};
        }
        return j;
    }

    // Whether every picture was written, and why not the first that was not.
    bool ok(std::string *why) const {
        // *why is written on failure alone, so on success the caller's text stays as it was.
        if (!ok_) *why = why_;
        return ok_;
    }

private:
    std::string folder_, name_, why_;
    // Turns false at the first picture that cannot be written and is never set back, so each part
    // needs a PartWriter of its own.
    bool ok_ = true;
};

}  // namespace

// Writes the pictures first, attempt by attempt, and result.json last. As clear_report and
// write_report_index go by that file, a new folder counts as a part only once its pictures have
// been tried.
bool write_report_part(const std::string &dir, const ScenarioResult &r, std::string *why) {
    std::string name = folder_name(r.order, r.scenario->file), folder = dir + "/" + name;
    // attempts starts as an array so that a scenario without any gives an empty one; the page asks
    // for its length and then says that the scenario was not run. Here steps is the number of
    // steps in the scenario, whereas inside an attempt it is the list of their records.
    json part = {{"order", r.order},          {"file", r.scenario->file}, {"name", r.scenario->name},
                 {"status", r.status()},      {"seconds", r.seconds},     {"attempts", json::array()},
                 {"steps", r.scenario->steps.size()}};
    PartWriter writer(folder, name);
    // This call is what writes the picture files; the JSON it returns holds only their names.
    for (size_t k = 0; k < r.attempts.size(); k++) part["attempts"].push_back(writer.attempt(r.attempts[k], k));
    std::string w;
    // Written even if a picture failed, with null in its place, so that the report still shows the
    // rest. The failure comes out in the return below; if result.json fails too, its reason is the
    // one given.
    if (!write_whole(folder + "/result.json", part.dump(1), &w)) {
        *why = w;
        return false;
    }
    return writer.ok(why);
}

// Gathers the result.json of every folder that passes part_name, adds the folder's name to each
// and puts them all as one JSON text between PAGE_HEAD and PAGE_TAIL. It reads only what is on
// disk, so it needs the parts to be written before it is called.
bool write_report_index(const std::string &dir, std::string *why) {
    DIR *d = opendir(dir.c_str());
    if (!d) {
        *why = dir + ": " + strerror(errno);
        return false;
    }
    std::vector<std::string> parts;
    while (dirent *e = readdir(d))
        if (part_name(e->d_name)) parts.push_back(e->d_name);
    closedir(d);
    // readdir promises no order. Sorting by name puts the numbered folders in the order of their
    // runs, and parts with the same number, from different files, by their names.
    std::sort(parts.begin(), parts.end());
    json all = json::array();
    for (auto &p : parts) {
        std::ifstream f(dir + "/" + p + "/result.json");
        if (!f) continue;  // not a part
        std::stringstream text;
        text << f.rdbuf();
        // The false turns exceptions off, so broken text gives a discarded value to test for. A
        // value that is not an object is refused as well, because part["dir"] below would throw on
        // a list or a number. One such part fails the whole index, and an index.html already there
        // is left untouched.
        json part = json::parse(text.str(), nullptr, false);
        if (part.is_discarded() || !part.is_object()) {
            *why = dir + "/" + p + "/result.json does not read as JSON";
            return false;
        }
        // result.json does not hold the name of its folder. The page needs it to address the
        // pictures, as the id of the section, and to look up recordings. The recording scripts
        // carry the folder's name as well, so a folder that is renamed no longer matches them.
        part["dir"] = p;
        all.push_back(part);
    }
    // Also reached when folders with fitting names exist but none of them holds a result.json, as
    // those are skipped above. No empty page is written then.
    if (all.empty()) {
        *why = "no scenario's folder (NNNN-NAME/result.json) in " + dir;
        return false;
    }
    // Stays empty when the local time cannot be had; the page is written all the same.
    char made[64] = "";
    time_t now = time(nullptr);
    struct tm t;
    if (localtime_r(&now, &t)) strftime(made, sizeof made, "%Y-%m-%d %H:%M:%S %z", &t);
    // This is the whole of what the script gets as its report: the time and the list of parts. The
    // dump below replaces bytes that are not valid UTF-8 instead of throwing, which matters for
    // folder names, since those come from the file system as they are.
    json page = {{"made", made}, {"scenarios", all}};
    // In a script element nothing may close it early: "</" is written "<\/".
    std::string data = page.dump(-1, ' ', false, json::error_handler_t::replace), safe;
    // For "</script>" the '<' is written as "<\" and the next round adds the '/', which gives
    // "<\/script>". In JSON a '<' occurs only inside strings, where "\/" is another way to write
    // "/", so JSON.parse returns the text unchanged. A '<' before anything else is copied as it
    // is.
    for (size_t i = 0; i < data.size(); i++) {
        if (data[i] == '<' && i + 1 < data.size() && data[i + 1] == '/') safe += "<\\";
        else safe += data[i];
    }
    // The JSON must go exactly between the two texts: the first ends with the opening tag of the
    // data element, the second begins with its closing tag.
    return write_whole(dir + "/index.html", std::string(PAGE_HEAD) + safe + PAGE_TAIL, why);
}

namespace {

// Runs up to the opening tag of the data element; its type, application/json, keeps the browser
// from running the data as a script. The ids made, counts, scenarios, zoom and data are the ones
// the script looks up. The classes passed, failed, flaky and notrun are the statuses without their
// space. In the styles 320 x 256 is the display of 160 x 128 at twice its size, and frame() counts
// on that when it places its boxes, so the two must change together.
const char PAGE_HEAD[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Scenario report</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 0; color: #1d1d1f; background: #f4f4f6; }
header { background: #20232a; color: #fff; padding: 12px 20px; position: sticky; top: 0; z-index: 2; }
header h1 { font-size: 18px; margin: 0 0 6px; }
header h1 small { font-size: 12px; font-weight: normal; color: #bbb; margin-left: 8px; }
.counts button { font: inherit; border: 0; border-radius: 12px; padding: 2px 10px; margin-right: 6px; cursor: pointer; }
.counts button[aria-pressed="true"] { outline: 2px solid #fff; }
main { padding: 12px 20px; max-width: 1100px; }
.badge, .counts button { color: #fff; background: #666; }
.passed > h2 .badge, button.passed { background: #1a7f37; }
.failed > h2 .badge, button.failed { background: #cf222e; }
.flaky > h2 .badge, button.flaky { background: #bf8700; }
.badge { border-radius: 10px; padding: 1px 8px; font-size: 12px; margin-right: 6px; }
section.scenario { background: #fff; border-radius: 6px; margin: 0 0 14px; padding: 8px 14px; box-shadow: 0 1px 2px #0002; }
section.scenario h2 { font-size: 16px; margin: 4px 0; cursor: pointer; }
section.scenario h2 small { font-weight: normal; color: #666; margin-left: 8px; }
.tabs button { font: inherit; margin: 4px 4px 4px 0; }
.tabs button[aria-selected="true"] { font-weight: bold; }
pre { background: #f6f8fa; padding: 8px; overflow: auto; white-space: pre-wrap; margin: 6px 0; }
pre.message { background: #ffebe9; }
table.steps { border-collapse: collapse; width: 100%; }
table.steps td { border-top: 1px solid #eee; padding: 3px 6px; vertical-align: top; }
table.steps th { text-align: left; font-weight: normal; color: #666; font-size: 12px; padding: 0 6px; }
h3 { font-size: 14px; margin: 12px 0 4px; }
p.note { font-size: 12px; color: #555; margin: 2px 0 6px; }
tr.step.failed { background: #ffebe9; }
tr.step.failed td.status { color: #cf222e; font-weight: bold; }
tr.step.notrun { color: #999; }
td.where { font-family: monospace; white-space: nowrap; }
td.status { white-space: nowrap; }
td.time { text-align: right; white-space: nowrap; color: #555; }
img.thumb { width: 80px; height: 64px; image-rendering: pixelated; cursor: zoom-in; border: 1px solid #ccc; display: block; }
.pix { image-rendering: pixelated; }
.compare { display: flex; flex-wrap: wrap; gap: 12px; margin: 8px 0; }
.compare figure { margin: 0; }
.compare figcaption { font-size: 12px; color: #555; }
.frame { position: relative; width: 320px; height: 256px; border: 1px solid #999; background: #000; }
.frame img { width: 320px; height: 256px; display: block; }
.box { position: absolute; box-sizing: border-box; pointer-events: none; }
.box.around { border: 2px solid #ff0; outline: 1px solid #000; }
.box.compared { border: 1px dashed #0cf; }
.box.mask { background: repeating-linear-gradient(45deg, #0af6 0 4px, #0000 4px 8px); border: 1px solid #0af; }
.slider .frame img.over { position: absolute; left: 0; top: 0; }
.slider input { width: 322px; }
canvas.magnified { image-rendering: pixelated; border: 1px solid #999; }
.player canvas, .player img { width: 320px; image-rendering: pixelated; border: 1px solid #999; display: block; }
.timeline { position: relative; width: 320px; height: 18px; background: #ddd; margin-top: 2px; cursor: pointer; }
.timeline .marker { position: absolute; top: 0; width: 3px; height: 18px; background: #1a7f37; margin-left: -1px; }
.timeline .marker.failed { background: #cf222e; width: 5px; margin-left: -2px; }
.timeline .head { position: absolute; top: -2px; width: 1px; height: 22px; background: #000; }
.player .controls { font-size: 12px; color: #555; }
dialog img { width: 640px; height: 512px; image-rendering: pixelated; }
.hidden { display: none; }
</style>
</head>
<body>
<header><h1>Scenario report <small id="made"></small></h1><div class="counts" id="counts"></div></header>
<main id="scenarios"></main>
<dialog id="zoom"><img alt="the display, enlarged"><form method="dialog"><button>Close</button></form></dialog>
<script id="data" type="application/json">)PAGE";

// The script parses the data element, adds the counts and a section for each scenario, and sets
// data-ready on the body last. A section that passed starts folded and builds its attempts when
// first opened. The keys read here are those written by PartWriter, write_report_part and
// write_report_index, so a key renamed there must be renamed here. Texts from a scenario go in
// through textContent, append or setAttribute, so markup in them shows as text. A recording is
// registered under its name before its script is added, because reportRecording ignores names it
// does not know.
const char PAGE_TAIL[] = R"PAGE(</script>
<script>
'use strict';
const report = JSON.parse(document.getElementById('data').textContent);
const scenarios = report.scenarios;
const W = 160, H = 128;

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') e.className = v; else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v); else e.setAttribute(k, v);
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}
const secs = s => (s < 10 ? s.toFixed(2) : s.toFixed(1)) + ' s';
const src = (part, file) => encodeURIComponent(part.dir) + '/' + encodeURIComponent(file);

// The counts, each a filter.
function summary() {
  const n = { passed: 0, flaky: 0, failed: 0, 'not run': 0 };
  for (const s of scenarios) n[s.status] = (n[s.status] || 0) + 1;
  const counts = document.getElementById('counts');
  counts.append(el('span', { text: scenarios.length + ' scenario' + (scenarios.length === 1 ? '' : 's') + ': ' }));
  let shown = null;
  for (const k of ['passed', 'flaky', 'failed', 'not run']) {
    if (!n[k] && k !== 'passed' && k !== 'failed') continue;
    const b = el('button', { class: k.replace(' ', ''), 'data-status': k, 'aria-pressed': 'false', text: n[k] + ' ' + k });
    b.addEventListener('click', () => {
      shown = shown === k ? null : k;
      for (const o of counts.querySelectorAll('button')) o.setAttribute('aria-pressed', String(o.dataset.status === shown));
      for (const sec of document.querySelectorAll('section.scenario'))
        sec.classList.toggle('hidden', shown !== null && sec.dataset.status !== shown);
    });
    counts.append(b);
  }
  document.title = (n.failed ? n.failed + ' failed — ' : '') + 'Scenario report';
  document.getElementById('made').textContent = 'made ' + report.made;
}

function zoom(srcUrl) {
  const d = document.getElementById('zoom');
  d.querySelector('img').src = srcUrl;
  d.showModal();
}

// A picture of the display, 2x, with boxes over it: [x, y, w, h] in pixels.
function frame(url, alt, boxes) {
  const f = el('div', { class: 'frame' }, el('img', { class: 'pix', src: url, alt }));
  for (const [cls, r, title] of boxes || []) {
    if (!r) continue;
    // Never thinner than what can be seen: a one-pixel difference gets a box.
    const pad = cls === 'around' ? 3 : 0;
    f.append(el('div', { class: 'box ' + cls, title,
      style: `left:${r[0] * 2 - pad}px;top:${r[1] * 2 - pad}px;width:${r[2] * 2 + 2 * pad}px;height:${r[3] * 2 + 2 * pad}px` }));
  }
  return f;
}

// The area around the difference, magnified, from each of the pictures.
function magnified(part, sf) {
  const r = sf.around, size = 16;
  const cx = r[0] + r[2] / 2, cy = r[1] + r[3] / 2;
  const w = Math.min(W, Math.max(size, r[2] + 4)), h = Math.min(H, Math.max(size, r[3] + 4));
  const x0 = Math.max(0, Math.min(W - w, Math.round(cx - w / 2))), y0 = Math.max(0, Math.min(H - h, Math.round(cy - h / 2)));
  const scale = Math.max(2, Math.floor(Math.min(240 / w, 240 / h)));
  const figs = el('div', { class: 'compare' });
  for (const [name, file] of [['expected', sf.expected], ['actual', sf.actual], ['diff', sf.diff]]) {
    if (!file) continue;
    const c = el('canvas', { class: 'magnified', width: w * scale, height: h * scale, 'data-of': name });
    const img = new Image();
    img.onload = () => {
      const g = c.getContext('2d');
      g.imageSmoothingEnabled = false;
      g.drawImage(img, x0, y0, w, h, 0, 0, w * scale, h * scale);
      g.strokeStyle = '#ff0';
      g.lineWidth = 2;
      g.strokeRect((r[0] - x0) * scale - 1, (r[1] - y0) * scale - 1, r[2] * scale + 2, r[3] * scale + 2);
      c.dataset.drawn = '1';
    };
    img.src = src(part, file);
    figs.append(el('figure', {}, c, el('figcaption', { text: `${name}, ${x0}, ${y0}, ${w} x ${h} magnified ${scale}x` })));
  }
  return figs;
}

function screenFailure(part, sf) {
  const box = el('div', { class: 'screen-failure' });
  const around = sf.around ? ['around', sf.around, 'the pixels that differ'] : null;
  const boxes = [['compared', sf.compared, 'the region compared'], ...sf.masks.map(m => ['mask', m, 'masked']), around];
  const figs = el('div', { class: 'compare' });
  for (const [name, file, b] of [['expected', sf.expected, boxes], ['actual', sf.actual, boxes], ['diff', sf.diff, boxes]])
    if (file) figs.append(el('figure', {}, frame(src(part, file), name, b), el('figcaption', { text: name })));
  box.append(figs);
  box.append(el('p', { class: 'note', text: 'Yellow box: the pixels that differ (magenta on the diff). Dashed: the region compared. ' +
    'Hatched: masked, left out.' }));
  if (sf.around)
    box.append(el('p', { text: `${sf.differing} pixel${sf.differing === 1 ? '' : 's'} differ (at most ${sf.allowed} may), in ` +
      `${sf.around[0]}, ${sf.around[1]}, ${sf.around[2]} x ${sf.around[3]}, by up to ${sf.worst}; golden ${sf.golden}` }));
  else box.append(el('p', { text: 'golden ' + sf.golden }));
  if (sf.expected && sf.actual) {
    // Expected under actual; the slider uncovers one from the other.
    const over = el('img', { class: 'pix over', src: src(part, sf.actual), alt: 'actual over expected' });
    const f = frame(src(part, sf.expected), 'expected under actual', [around]);
    f.insertBefore(over, f.children[1] || null);
    const range = el('input', { type: 'range', min: 0, max: 100, value: 50, 'aria-label': 'expected | actual' });
    const set = () => { over.style.clipPath = `inset(0 0 0 ${range.value}%)`; };
    range.addEventListener('input', set);
    set();
    box.append(el('div', { class: 'slider' }, el('div', { text: 'expected ◀ slide ▶ actual', class: 'controls' }), f, range));
  }
  if (sf.around) box.append(magnified(part, sf));
  return box;
}

// A recording's bytes. A page opened from a file may not fetch the files
// beside it, but it may run their scripts: each recording comes with one
// that hands over its bytes (base64).
const recordings = {};
window.reportRecording = (name, b64) => {
  const r = recordings[name];
  if (r) r.resolve(Uint8Array.from(atob(b64), c => c.charCodeAt(0)).buffer);
};
function recordingBytes(part, file) {
  const name = part.dir + '/' + file;
  if (!recordings[name]) {
    let resolve, reject;
    const p = new Promise((y, n) => { resolve = y; reject = n; });
    recordings[name] = { p, resolve };
    const s = el('script', { src: src(part, file.replace(/\.webp$/, '.js')) });
    s.onerror = () => reject(new Error('its script does not load'));
    document.head.append(s);
  }
  return recordings[name].p;
}

// The recording, each step marked at its time; seekable where the browser
// decodes the frames of an animated picture itself (ImageDecoder).
function player(part, at) {
  const url = src(part, at.recording);
  const wrap = el('div', { class: 'player' });
  const line = el('div', { class: 'timeline', title: 'the steps, at their times' });
  const head = el('div', { class: 'head' });
  const info = el('div', { class: 'controls' });
  let total = 0, seekTo = null;
  const place = () => {
    line.querySelectorAll('.marker').forEach(m => m.remove());
    if (!total) return;
    at.steps.forEach((s, i) => {
      if (s.status === 'not run') return;
      // On the recording's own time when the runner had it (a phone on its
      // own clock runs apart from real time), else by the runner's clock.
      const t = s.mark >= 0 ? s.mark : s.start - at.recording_start;
      const end = s.mark_end >= 0 ? s.mark_end : t + s.seconds;
      const m = el('div', { class: 'marker ' + (s.status === 'failed' ? 'failed' : ''), title: `step ${i + 1}: ${s.step}`,
        style: `left:${Math.max(0, Math.min(100, 100 * t / total))}%` });
      m.addEventListener('click', e => { e.stopPropagation(); if (seekTo) seekTo(end); });
      line.append(m);
    });
  };
  if ('ImageDecoder' in window) {
    const canvas = el('canvas', { width: 320, height: 292, 'aria-label': 'the recording' });
    const play = el('button', { text: 'play' });
    wrap.append(canvas, line, el('div', { class: 'controls' }, play, ' ', info,
      ' ', el('a', { href: url, text: 'the recording as WebP' })));
    line.append(head);
    recordingBytes(part, at.recording).then(async buf => {
      const dec = new ImageDecoder({ data: buf, type: 'image/webp' });
      await dec.tracks.ready;
      const n = dec.tracks.selectedTrack.frameCount;
      const frames = [];
      for (let i = 0; i < n; i++) {
        const { image } = await dec.decode({ frameIndex: i });
        const bmp = await createImageBitmap(image);
        frames.push({ t: total, bmp });
        total += (image.duration || 0) / 1e6;
        image.close();
      }
      if (!total) total = at.recording_seconds;  // one still picture has no time of its own
      canvas.width = frames[0].bmp.width;
      canvas.height = frames[0].bmp.height;
      const g = canvas.getContext('2d');
      let now = 0, timer = null;
      const show = t => {
        now = Math.max(0, Math.min(total, t));
        let f = frames[0];
        for (const x of frames) if (x.t <= now) f = x;
        g.drawImage(f.bmp, 0, 0);
        head.style.left = (100 * now / (total || 1)) + '%';
        info.textContent = `${secs(now + at.recording_start)} of the attempt (${n} pictures, ${secs(total)})`;
      };
      seekTo = show;
      line.addEventListener('click', e => show(total * e.offsetX / line.clientWidth));
      play.addEventListener('click', () => {
        if (timer) { clearInterval(timer); timer = null; play.textContent = 'play'; return; }
        if (now >= total) now = 0;
        let last = performance.now();
        play.textContent = 'pause';
        timer = setInterval(() => {
          const t = performance.now();
          show(now + (t - last) / 1000);
          last = t;
          if (now >= total) { clearInterval(timer); timer = null; play.textContent = 'play'; }
        }, 40);
      });
      place();
      // Where it failed, or the end.
      const bad = at.steps.find(s => s.status === 'failed');
      show(bad ? (bad.mark_end >= 0 ? bad.mark_end : bad.start + bad.seconds - at.recording_start) : total);
      wrap.dataset.frames = String(n);
    }).catch(err => {
      // A browser that cannot take its frames apart may still play it.
      wrap.dataset.error = String(err);
      canvas.replaceWith(el('img', { src: url, alt: 'the recording' }));
      play.remove();
      info.textContent = 'it plays by itself here; the marks show where the steps fall';
      total = Math.max(at.recording_seconds || at.seconds - at.recording_start, 0.001);
      place();
    });
  } else {
    // Plays by itself; the marks show where the steps fall.
    const img = el('img', { src: url, alt: 'the recording' });
    wrap.append(img, line, info);
    total = Math.max(at.recording_seconds || at.seconds - at.recording_start, 0.001);
    place();
  }
  return wrap;
}

function attemptView(part, at, k) {
  const v = el('div', { class: 'attempt', 'data-attempt': k + 1 });
  if (!at.passed) v.append(el('pre', { class: 'message', text: at.message }));
  if (at.recording)
    v.append(el('h3', { text: 'The recording' }), el('p', { class: 'note',
      text: 'The display and the keys pressed, each step marked at its start (red: the step that failed); click a mark to see the display as the step ended.' }),
      player(part, at));
  v.append(el('h3', { text: 'The steps' }));
  const rows = el('tbody');
  at.steps.forEach((s, i) => {
    const tr = el('tr', { class: 'step ' + s.status.replace(' ', ''), 'data-line': s.line },
      el('td', { text: i + 1 }),
      el('td', { class: 'where', text: `${part.file}:${s.line}` }),
      el('td', {}, el('div', { text: s.step }), s.why ? el('div', { class: 'why', text: s.why }) : null),
      el('td', { class: 'status', text: s.status }),
      el('td', { class: 'time', text: s.status === 'not run' ? '' : secs(s.seconds) }),
      el('td', {}, s.screen ? el('img', { class: 'thumb', src: src(part, s.screen), alt: `the display after step ${i + 1}`,
        title: 'the display as the step ended; click to enlarge', onclick: e => zoom(e.target.src) }) : null));
    rows.append(tr);
    if (s.screen_failure) rows.append(el('tr', { class: 'detail' }, el('td', { colspan: 6 }, screenFailure(part, s.screen_failure))));
  });
  const heads = el('tr', {}, ...['', 'where', 'step', 'result', 'took', 'the display after it'].map(t => el('th', { text: t })));
  v.append(el('table', { class: 'steps' }, el('thead', {}, heads), rows));
  const out = at.output;
  v.append(el('h3', { text: "The application's output" }),
    el('pre', { class: 'output', text: out === null || out === undefined ? '(none was captured)' : out || '(it wrote nothing)' }));
  return v;
}

function scenarioView(part) {
  const sec = el('section', { class: 'scenario ' + part.status.replace(' ', ''), id: part.dir, 'data-status': part.status });
  const body = el('div', { class: 'body' });
  const h = el('h2', {}, el('span', { class: 'badge', text: part.status }), part.name,
    el('small', { text: `${part.file} · ${secs(part.seconds)}` + (part.attempts.length > 1 ? ` · ${part.attempts.length} attempts` : '') }));
  h.addEventListener('click', () => body.classList.toggle('hidden'));
  sec.append(h, body);
  if (!part.attempts.length) {
    body.append(el('p', { text: 'Not run: the run ended before it began.' }));
    return sec;
  }
  // Built when first opened: a long run has many pictures.
  let built = false;
  const build = () => {
    if (built) return;
    built = true;
    buildAttempts(part, body);
  };
  h.addEventListener('click', build);
  // Passed ones start folded, so that the failures stand out.
  if (part.status === 'passed') body.classList.add('hidden');
  else build();
  return sec;
}

function buildAttempts(part, body) {
  const views = part.attempts.map((a, k) => attemptView(part, a, k));
  if (views.length > 1) {
    const tabs = el('div', { class: 'tabs', role: 'tablist' });
    views.forEach((v, k) => {
      const b = el('button', { role: 'tab', text: `attempt ${k + 1}: ${part.attempts[k].passed ? 'passed' : 'failed'}` });
      b.addEventListener('click', () => {
        views.forEach((o, j) => o.classList.toggle('hidden', j !== k));
        tabs.querySelectorAll('button').forEach((o, j) => o.setAttribute('aria-selected', String(j === k)));
      });
      b.setAttribute('aria-selected', String(k === views.length - 1));
      tabs.append(b);
      v.classList.toggle('hidden', k !== views.length - 1);
    });
    body.append(tabs);
  }
  body.append(...views);
}

summary();
const main = document.getElementById('scenarios');
for (const part of scenarios) main.append(scenarioView(part));
document.body.dataset.ready = '1';
</script>
</body>
</html>
)PAGE";

}  // namespace
