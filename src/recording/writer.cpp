/*
 * Turns events, comments and the header into recording lines, each ending in a line feed. The
 * write_ functions fill a caller's buffer and return its new end, and the append_ functions add
 * the same lines to a string.
 */
#include "recording/writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "recording/reader.h"
#include "version.h"

char* write_event(char* out, const EventLine& event)
{
    const EventWord& word = event_word(event.event);
    const std::size_t length = std::strlen(word.word);
    std::memcpy(out, word.word, length);
    out += length;
    if (word.number != EventNumber::NONE) {
        *out++ = ' ';
        // The number takes at most the 20 characters left after the word and the blank.
        out = std::to_chars(out, out + 20, event.number).ptr;
    }
    *out++ = '\n';
    return out;
}

char* write_event(char* out, Event event)
{
    return write_event(out, EventLine{event, 1});
}

char* write_comment(char* out, std::size_t room, const char* prefix, std::string_view text,
                    std::size_t most)
{
    // The line feed always has room: with room 8 and prefix "# ghost: ", 7 prefix characters and
    // no text are written, then the line feed.
    const std::size_t prefix_length = std::min(std::strlen(prefix), room - 1);
    std::memcpy(out, prefix, prefix_length);
    const std::size_t text_length =
        std::min({text.size(), most, room - 1 - prefix_length});
    std::memcpy(out + prefix_length, text.data(), text_length);
    out += prefix_length + text_length;
    *out++ = '\n';
    return out;
}

namespace {

// Each sizeof counts a terminator, so this is two bytes more than the header's line, line feed
// included.
constexpr std::size_t HEADER_ROOM =
    sizeof RECORDING_HEADER_START + sizeof VERSION + sizeof RECORDING_HEADER_END;

} // namespace

std::size_t header_room()
{
    return HEADER_ROOM;
}

char* write_header(char* out, std::size_t room)
{
    char version[sizeof VERSION + sizeof RECORDING_HEADER_END];
    // The version is copied without its terminator and RECORDING_HEADER_END with its own, so the
    // text ends there.
    std::memcpy(version, VERSION, sizeof VERSION - 1);
    std::memcpy(version + sizeof VERSION - 1, RECORDING_HEADER_END, sizeof RECORDING_HEADER_END);
    return write_comment(out, room, RECORDING_HEADER_START, version);
}

void append_event(std::string& text, const EventLine& event)
{
    char line[EVENT_LINE_ROOM];
    text.append(line, write_event(line, event));
}

void append_event(std::string& text, Event event)
{
    append_event(text, EventLine{event, 1});
}

void append_comment(std::string& text, const char* prefix, std::string_view comment)
{
    // The comment is added whole, without write_comment's limits.
    text += prefix;
    text += comment;
    text += '\n';
}

void append_header(std::string& text)
{
    char line[HEADER_ROOM];
    text.append(line, write_header(line, sizeof line));
}
