// Reading a script of events (game/events.h): the simulator replays one, the viewer plays
// a recording. One event a line; blank lines and text from "#" on are ignored, but for the
// comments that open a recording: its header (RECORDING_HEADER), and the options it was
// played with (RECORDING_OPTIONS) above its seed.
//
// A recording is held to what the recorder writes, so that a file that is not one, or
// that was cut short, is never taken for a session: its seed comes first, and its last
// line is whole. A file is read as a recording when its first line is the header, or when
// the reader is told to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>

#include "game/events.h"

// Longest line, its comment included.
inline constexpr int MAX_EVENT_LINE = 255;

// What a reader of recordings takes at most, the viewer, the page and the server alike:
// hours of play take a few megabytes, and a larger file is no recording.
inline constexpr std::uint64_t MAX_RECORDING_BYTES = std::uint64_t{64} << 20;

// The first line of a recording names the program and its version between these.
inline constexpr char RECORDING_HEADER_START[] = "# Skarvolt ";
inline constexpr char RECORDING_HEADER_END[] = " recording";
// Whether a line (without its line end) is a recording's first line, of any version.
bool is_recording_header(const char* line);
// A recording that a program flew, not a player (the training environment's), names it
// in this comment above its seed.
inline constexpr char RECORDING_AGENT[] = "# agent: ";
// The options' comment, above the seed.
inline constexpr char RECORDING_OPTIONS[] = "# options: ";
// Where the options change in the middle of a session (the page's panel), a comment says
// so from there on.
inline constexpr char RECORDING_OPTIONS_CHANGED[] = "# options from here: ";
inline constexpr std::size_t RECORDING_OPTIONS_TEXT = 64;
// The ghost raced, above the seed.
inline constexpr char RECORDING_GHOST[] = "# ghost: ";

using ScriptEvent = EventLine;

// Longest comment the reader keeps whole, the header's and the options' among them.
inline constexpr int MAX_COMMENT = 96;

struct ScriptReader;

// A comment as the reader hands it to whoever reads the comments too (the judge): its
// text from "#" on, at most MAX_COMMENT characters of it, and whether that is all of it.
// The hook is called as the comment's line is read, before the event on that line is
// given; reader.played says whether an event stood on a line above. It answers nullptr,
// or why the line cannot stand, which refuses it as a line that is no event is refused.
struct CommentRead {
    const char* text;
    bool whole;
};
using CommentHook = std::function<const char*(const ScriptReader& reader, const CommentRead& comment)>;

struct ScriptReader {
    std::FILE* file = nullptr;  // read from; without one, from text
    std::string_view text{};    // a script in memory (a submitted recording, a ghost handed
    std::size_t at = 0;         // over, the page's file), which must outlast the reading
    bool recording = false;   // held to a recording's rules (also when the header says so)
    bool seed_chosen = false; // the command line chose the seed: the script may not
    unsigned long line = 0;   // the line read last, from 1
    bool ended = false;
    bool played = false;      // an event has been read
    bool seeded = false;      // a "seed" has been read
    std::uint64_t max_bytes = 0; // what the reader takes at most; 0: no limit
    std::uint64_t bytes = 0;     // what it has taken
    char options[RECORDING_OPTIONS_TEXT] = ""; // the options' comment's text, if any
    bool pending = false;     // an event read with the last one, to give next
    ScriptEvent pending_event{};
    CommentHook on_comment{}; // told of every comment, when set
    bool too_much = false;    // refused for the work it asks (fly_recording_events)
    char reason[MAX_EVENT_LINE * 4 + 96] = ""; // why the line read last is no event
};

enum class ScriptRead {
    EVENT, // *event holds the next event
    END,   // the script is over
    BAD,   // line `line` is no event, for reason `reason`
};

// The next event. Recordings made before the pace was an event name it only in their
// options' comments ("# options: --speed 70" above the seed, "# options from here: ..."
// where the page's panel changed it): each is read as the "speed" it names, the full pace
// where it names none, so such a recording plays at the pace it was played at. A "seed"
// may stand at the start of any run: whether a run is in progress is the session's to
// say (session_apply), not the reader's.
ScriptRead read_event(ScriptReader& reader, ScriptEvent* event);

// Opens the recording at path to be read. Only a regular file is a recording: a FIFO or a
// device is never waited on, and one larger than MAX_RECORDING_BYTES is not read at all.
// nullptr, after one line on standard error ("skarvolt: cannot VERB PATH: why"), when it
// cannot be had.
std::FILE* open_recording(const char* path, const char* verb);

// The one line that says a recording cannot be used: "skarvolt: cannot VERB PATH: WHY",
// the path escaped.
void say_cannot(const char* verb, const char* path, const char* why);

// The pace that options as the recorder writes them ("--toggle --speed 70") name, in
// percent; the full pace when they name none that the game could be played at.
int options_speed(const char* options);

// The one line that says why a script was refused: "PROGRAM: NAME: line N: REASON", the
// name escaped.
void report_bad_line(const char* program, const char* name, const ScriptReader& reader);
