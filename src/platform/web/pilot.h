// The learned pilot that flies the page's "Watch the machine": the policy that
// examples/policy.py trains, read from its weights file (compiled into the page), and a run
// of it flown from a seed to its crash. Plain C++ over the game's rules, with no GL, GLUT
// or browser in it, so that the desktop's compiler builds it as well.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "game/state.h"

// What the pilot sees of a game: the training environment's 22 numbers, made as it makes
// them (the heights relative to the ship, the next block, the walls every 8th column).
inline constexpr int PILOT_OBS_SIZE = 22;
void pilot_observe(const GameState& game, float* obs);

// The walls of every column from the ship's own to PILOT_SIGHT ahead, as heights in the
// window, kept from one tick to the next: the observation shows every 8th column, and the
// tunnel moves one column a tick, so each column in sight is shown in turn.
inline constexpr int PILOT_SIGHT = 56;
struct PilotSight {
    double ceiling[PILOT_SIGHT + 1] = {};
    double floor[PILOT_SIGHT + 1] = {};
    bool fresh = true; // a run's first look: the columns between the samples are guessed
};

// The pilot's view of the game whose observation is obs, one tick after the last look
// (or the first of a run): PILOT_VIEW numbers into x.
inline constexpr int PILOT_VIEW = 34;
void pilot_see(PilotSight& sight, const float* obs, double* x);

struct Pilot {
    // The linear term and its bias, then the tanh layer: w1 by input row, b1, and w2.
    std::vector<double> linear;
    double bias = 0.0;
    std::vector<double> w1, b1, w2;
};

// Reads a weights file's text as examples/policy.py writes it. False, with *why set, when
// it is no pilot of the view this program computes.
bool pilot_read(const char* text, Pilot* pilot, std::string* why);

// True when the pilot holds the button, seeing x.
bool pilot_holds(const Pilot& pilot, const double* x);

// The pilot flies the first run of seed to its crash, or to max_ticks: the script of the
// training environment's recordings ("seed N", "press", then "press" or "release" and
// "tick 1" for each tick), and the score in *score.
std::string pilot_flight(const Pilot& pilot, std::uint32_t seed, std::uint64_t max_ticks,
                         std::uint32_t* score);
