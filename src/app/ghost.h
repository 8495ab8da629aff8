// Racing a ghost (skarvolt --ghost FILE): the recorded run read from a file, and the
// window's title that tells the race.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "game/state.h"
#include "recording/ghost_read.h"

// Exit status of a ghost that cannot be raced.
inline constexpr int EXIT_BAD_GHOST = 2;

// Reads the recording at path and flies it through the game's rules to find the ghost's
// run. False, after one line on standard error naming the file (and the line, for a line
// that is no recording's), when it cannot be read, is no recording or holds no such run.
// Memory that runs out on the way is std::bad_alloc, for the caller to say.
bool read_ghost_file(const char* path, GhostRecording* ghost);
// The same for a recording held in memory (the page's), named as the player knows it.
bool read_ghost_named_text(const char* name, std::string_view text, GhostRecording* ghost);

// read_ghost_file for the game's command line: memory that runs out on the way ends the
// game with one line and EXIT_BAD_GHOST.
bool load_ghost(const char* path, GhostRecording* ghost);

// The window's title during a race, into text (size bytes): "ghost 1843 · you 1210" while
// the player flies, the ghost's score beside the player's; after the player's crash
// "ahead by 312" or "behind by 633", in ticks ("ahead by 0" on a tie). False, and text
// untouched, before the player's first run: the title is then the program's own.
bool race_title(std::uint32_t ghost_score, const GameState& you, char* text, std::size_t size);
