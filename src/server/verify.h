// The server's judge: a submitted recording is read with the game's own reader and flown
// with the game's own rules, and only what it flew counts. Nothing the client says about
// a score is read.
//
// The category of a run is what the recording declares, and nothing more: its comments
// ("# agent:", "# options: --toggle", "# options from here: ...") and its "speed" lines
// say how it was played, and the server has no way to know more. A file whose comments
// were deleted is filed as standard; that is the limit of any judge that sees only the
// recording. What the judge does make sure of is that every such line counts, wherever it
// stands in the run, so that nothing filed is in a higher category than its own lines say.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One run that started from a seed line, with the sequence exactly as that seed gives it,
// and crashed.
struct FlownRun {
    std::uint64_t seed = 0;   // the tunnel it flew: tunnel_of_seed of the seed line's number
    std::uint32_t score = 0;  // ticks flown, as the game counts them
    double flight_us = 0;     // the least real time it can have taken: each tick 12 ms at
                              // full pace, longer at a slower one
    int slowest_speed = 100;  // percent of the full pace, the slowest in force at any
                              // moment from its press to its crash
    bool toggle = false;      // declared played with the button toggled, at any moment of it
    bool agent = false;       // the recording declares that a program flew it
    std::string recording;    // a recording of this run alone in its standard form (below),
                              // with the header's comments that say its category
    std::string digest;       // hex SHA-256 of the standard form's events: the same inputs
                              // in the same tunnel at the same pace are one run, however
                              // they were written down
};

// The standard form of a run, which its recording holds and its digest is made over: the
// tunnel's seed; the pace, where it is not the full one, before the press that started it;
// then only what changed the flight, in the order flown: "press" and "release" where the
// button's state differs from the one the last tick flew with, a "speed" where the pace
// in force changes, the ticks between merged into one "tick N", and the frame that shows
// the crash. Comments, the version, "best", redundant presses, releases and paces, and
// ticks after the crash are not part of it.

enum class Verdict {
    FLOWN,            // runs holds every run that counts (perhaps none)
    NOT_A_RECORDING,  // reason: "this is not a Skarvolt recording" where the text does not
                      // begin as one, otherwise "line N: why", as the reader says it
    TOO_LONG,         // more work than max_ticks: refused before it is flown to the end
};

// The reason given for a text that does not begin as a recording does.
inline constexpr char NOT_A_SKARVOLT_RECORDING[] = "this is not a Skarvolt recording";

struct Flight {
    Verdict verdict = Verdict::FLOWN;
    std::string reason;
    std::vector<FlownRun> runs;
    bool last_run_entered = false; // the last run that crashed is runs.back()
};

// Flies a recording held in memory. At most max_ticks ticks of work are flown in all, a
// frame counting FRAME_WORK (recording/fly.h), as every reader of recordings counts it. A
// text is read as a recording when its first line is the game's header, or, without one,
// an event.
Flight fly_recording(std::string_view text, std::uint64_t max_ticks);

// The tunnel a seed flies: the game seeds its generator with the seed's low 32 bits, and
// 0 with 1, so 5, 4294967301 and every seed equal to 5 in its low bits fly one tunnel.
std::uint64_t tunnel_of_seed(std::uint64_t seed);

// The category a run is filed under, as its recording declares it: "agent" where it says
// a program flew it, "assisted" where it says the button was toggled or the pace slower
// than the full one at any moment of the run, "standard" otherwise.
const char* run_category(const FlownRun& run);
