/*
 * Turns each byte into a short printable piece and either copies the pieces into a bounded buffer
 * or writes them to a stream; escape_byte is the one rule both use.
 */
#include "text/escape.h"

#include <cstring>

void escape_byte(unsigned char c, char* out)
{
    switch (c) {
    case '\t': std::strcpy(out, "\\t"); return;
    case '\r': std::strcpy(out, "\\r"); return;
    case '\n': std::strcpy(out, "\\n"); return;
    case '\\': std::strcpy(out, "\\\\"); return;
    }
    // Bytes 0x20 to 0x7e pass through; any other byte becomes \xHH.
    if (c >= 0x20 && c < 0x7f) {
        out[0] = static_cast<char>(c);
        out[1] = '\0';
        return;
    }
    std::snprintf(out, ESCAPED_BYTE_MAX + 1, "\\x%02x", c);
}

void escape_text(const char* text, char* out, int size)
{
    int used = 0;
    char piece[ESCAPED_BYTE_MAX + 1];
    for (; *text != '\0'; ++text) {
        escape_byte(static_cast<unsigned char>(*text), piece);
        const int n = static_cast<int>(std::strlen(piece));
        // A piece is never split: copying stops when it and the NUL no longer fit, so size 1
        // yields "".
        if (used + n >= size)
            break;
        std::memcpy(out + used, piece, static_cast<std::size_t>(n));
        used += n;
    }
    if (size > 0)
        out[used] = '\0';
}

void put_escaped(const char* text, std::FILE* stream)
{
    char piece[ESCAPED_BYTE_MAX + 1];
    for (; *text != '\0'; ++text) {
        escape_byte(static_cast<unsigned char>(*text), piece);
        std::fputs(piece, stream);
    }
}
