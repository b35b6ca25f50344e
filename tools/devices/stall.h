// How long other clients and the keys wait while clients stall mid-frame:
// for the liveness test and the benchmark.
#pragma once

#include <string>
#include <vector>

#include "peer.h"

struct StallDelays {
    std::vector<double> command_us;  // 'm' + 'G' until its 'I' packet is back
    std::vector<double> key_us;      // a key code until its 'K' packet is back
};

// Connects `stallers` clients, then a probe client (the newest, so the
// foreground) with an input prompt. The stallers in turn send the start of
// a frame, go quiet for stall_ms and then send the rest, `stalls` times in
// all; meanwhile the probe makes command round trips and, every fourth
// one, a key round trip through kbd. false when the server could not be
// reached or stopped answering for more than 5 s.
bool measure_stall_delays(const std::string &socket_path, KeypadPeer &kbd, int stallers, int stall_ms, int stalls,
                          StallDelays *out);
