// What uictl scenario --help says of the scenario format: the steps
// listed from their table (step_table.h), between what holds for all.

#include "scenario.h"
#include "step_table.h"

namespace {

// Holds the help text on the scenario format and joins it around the list of steps. Only that list
// comes from the step table, so a new step shows up by itself, while a change to units, options or
// exit statuses must be made by hand in the text here. This first part ends with the line that
// introduces the list. Its example shows both ways to write a step, a plain value and a map of
// fields.
const char BEFORE_STEPS[] =
    "A scenario is a YAML file: a name and a list of steps, run in order until one fails.\n"
    "\n"
    "  name: Dial and hang up\n"
    "  steps:\n"
    "    - wait-text: Ready\n"
    "    - tap: Call\n"
    "    - type: \"1001#\"\n"
    "    - wait-text: {text: Calling 1001, timeout: 10s}\n"
    "    - expect-screen: {golden: calling.png, region: title}\n"
    "\n"
    "Each step takes its main value (named first below) or a map of its fields:\n";

// The units named here are the ones scenario_duration_ms accepts, and a number without one is
// refused there. Of the exit statuses, a run on several phones lets a passed timeout replace "not
// run", and "not run" replace a failure.
const char AFTER_STEPS[] =
    "Text is matched as part of one line, case-sensitive: on the display as the user reads it\n"
    "(Unicode, so wait-text: Müller matches the code page 437 bytes an application sends), in\n"
    "the output as the application writes it. The output steps need the application started by\n"
    "uisvr-emu --app; once it ends (or writes a --fail-output text) the scenario fails at once,\n"
    "with how it ended and the last it wrote, and so does every scenario after it.\n"
    "Durations have a unit: 500ms, 2s, 1min. Paths are relative to the scenario file and stay\n"
    "in its directory (no absolute path, no way out through ..); a file of at most 1 MiB.\n"
    "Quote what YAML would read as something else: \"#\" (a comment), \"*\" (an alias).\n"
    "\n"
    "clock: virtual (beside name and steps) runs the scenario on the phone's own clock, which\n"
    "stands still until a step moves it: advance moves it, and hold and delay move it instead\n"
    "of waiting, so a 30 s dim or an 11 s hold takes no time. uisvr-emu starts its phone so\n"
    "when every scenario asks for it, or with --virtual-time. The application still runs in\n"
    "real time: wait-text and expect-screen wait for it as on real time. clock: real refuses\n"
    "the phone's own clock. A scenario that asks for a clock the phone does not run on, or an\n"
    "advance on real time, is refused before any key.\n"
    "\n"
    "The run: --report DIR writes DIR/index.html, every step with its screen and time, a failure's\n"
    "expected, actual and diff, each scenario's recording; open it in a browser. --update writes\n"
    "the goldens that are missing or differ, and lists them. --grep PATTERN runs the scenarios\n"
    "whose name matches; --retries N runs a failed one again, up to N times (a pass then is\n"
    "flaky); --timeout 10min bounds the whole run; --fail-output TEXT fails a scenario whenever\n"
    "the application writes TEXT. Exit status: 0 passed (flaky ones too),\n"
    "1 failed, 2 not loaded, nothing matched or no phone, 3 the run's --timeout passed.\n";

}  // namespace

// The step list has to stand between the two texts for the + to work, as two character arrays
// can't be added to each other. The text is only returned; printing it is left to the caller.
std::string scenario_help() { return BEFORE_STEPS + step_list_help() + AFTER_STEPS; }
