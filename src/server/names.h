// The names a board shows: read so that what looks like one name is one name, whatever
// its spelling (case, composed or decomposed accents, spaces around it, letters of another
// script that look the same), and so that no name is invisible.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The most characters (code points, composed as far as they go) a name may hold.
inline constexpr int MAX_NAME_CHARACTERS = 20;

struct Name {
    // As the board shows it, in UTF-8: composed (NFC), no space at either end, one space
    // where there were several, its case as sent.
    std::string shown;
    // What the name is told apart by: two names with the same key are one name. The UTF-8
    // of the confusable skeleton (Unicode's, as ICU makes it) of the case-folded name,
    // case-folded again; never shown.
    std::string key;
};

// The name in utf8, or nullopt when it is none: bytes that are not UTF-8, nothing but
// spaces, more than MAX_NAME_CHARACTERS characters once composed and trimmed, or a character
// that is not a letter (of any script), a digit, a space, "-", "_" or ".", or a combining
// mark after a letter. Letters that show nothing (Hangul fillers, and every other default-
// ignorable character) are refused too. Safe to call from many threads at once.
std::optional<Name> read_name(std::string_view utf8);
