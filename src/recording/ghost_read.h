// A ghost's run read from a recording: the first run of it that starts from its seed and
// ends in a crash, for a race (the window's --ghost, the page, the training batch).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "recording/reader.h"
#include "session/ghost.h"

// The ghost's run as a recording holds it: its first run, which starts from the seed the
// recording begins with, when it ends in a crash.
struct GhostRecording {
    std::uint32_t seed = 0;
    std::uint32_t score = 0;
    std::vector<GhostInput> inputs;

    // The run for session/ghost.h; it refers to inputs, so it lasts as long as they do.
    GhostRun run() const { return {seed, score, inputs.data(), inputs.size()}; }
};

// Why a recording cannot be raced when it reads well but holds no such run.
inline constexpr const char* NO_GHOST_RUN =
    "no run in it starts from a \"seed\" line and ends in a crash";

// Reads the whole recording from reader (held to a recording's rules, as the viewer holds
// it: fly_as_read, recording/fly.h) and flies it through the game's rules to find the
// ghost's run: *found says whether there was one. BAD, with the line and reader.reason, for a line that is no
// recording's, asks for too much work or cannot stand where it does.
ScriptRead read_ghost(ScriptReader& reader, GhostRecording* ghost, bool* found);

// read_ghost over the recording in file, read as a recording (MAX_RECORDING_BYTES at
// most), through *reader, which tells the line and reason of a BAD. Closes the file, also
// when memory runs out on the way (std::bad_alloc, passed on once the file is closed).
ScriptRead read_ghost_from(std::FILE* file, ScriptReader* reader, GhostRecording* ghost,
                           bool* found);


// The same over a recording held in memory (the page's, a program's), which must outlast
// the reading.
ScriptRead read_ghost_text(std::string_view text, ScriptReader* reader, GhostRecording* ghost,
                           bool* found);
