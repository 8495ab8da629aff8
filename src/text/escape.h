// Text from outside (a script's bytes, a file's name, a command line's argument) shown in
// a message: every byte that a terminal could take as a command, and every byte outside
// printable ASCII, written as an escape, so that messages never hand such bytes on.
#pragma once

#include <cstdio>

// Longest text that one byte is escaped to.
inline constexpr int ESCAPED_BYTE_MAX = 4;

// Writes the escaped form of byte c into out (at least ESCAPED_BYTE_MAX + 1 bytes): \t,
// \r, \n, \\ or \xHH, or the byte itself when it is printable ASCII.
void escape_byte(unsigned char c, char* out);

// Copies text into out (size bytes, cut short if longer), escaped.
void escape_text(const char* text, char* out, int size);

// Writes text to stream, escaped.
void put_escaped(const char* text, std::FILE* stream);
