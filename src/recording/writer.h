// Writing recordings: the one place that turns the header, a comment or an event into a
// line. The window's recorder, the judge's runs, the training batch's episodes and every
// other program that writes a recording write through here, so every reader reads the
// same lines from all of them.
//
// The line writers put into a buffer and never allocate, so that the recorder may call
// them from a quit signal's handler; the appenders add to a string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "game/events.h"

// Room for any event's line: its word, a blank, 20 digits and the line feed.
inline constexpr std::size_t EVENT_LINE_ROOM = 32;

// Writes event's line at out, which has EVENT_LINE_ROOM bytes: its word, then its number
// where the word takes one ("tick 12"), then a line feed. Returns the end of what it wrote.
char* write_event(char* out, const EventLine& event);
// An event whose word takes no number ("press").
char* write_event(char* out, Event event);

// Writes a comment line at out (room bytes, at least 2): prefix (RECORDING_OPTIONS...),
// then at most `most` characters of text, then a line feed. Returns the end of what it
// wrote.
char* write_comment(char* out, std::size_t room, const char* prefix, std::string_view text,
                    std::size_t most = std::string_view::npos);

// The room the header's line takes, and the line itself: it names the game and its version.
std::size_t header_room();
char* write_header(char* out, std::size_t room);

// The same, added to a text in memory.
void append_event(std::string& text, const EventLine& event);
void append_event(std::string& text, Event event);
void append_comment(std::string& text, const char* prefix, std::string_view comment);
void append_header(std::string& text);
