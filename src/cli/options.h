// The command line: one table of a program's options (name, value, check, help line), read
// by one reader, for every program: the game's options, the simulator's and the server's
// are rows of this kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct Option {
    const char* name;       // "--speed"
    const char* alias;      // "-v", or nullptr
    const char* value;      // what the value is called in the help ("PERCENT"); nullptr: a flag
    const char* needs;      // the value as "needs ..." names it: "a percentage from 50 to 100"
    const char* takes;      // a bad value, as "takes ..." names it; nullptr: any text but ""
    std::uint64_t least;    // a number's range, when `takes` is set
    std::uint64_t most;
    const char* help;       // its line in the summary, after the name and value
};

// What the command line gave for one option.
struct OptionGiven {
    bool given = false;
    const char* text = nullptr;  // the value as written
    std::uint64_t number = 0;    // the value read as a whole number, for an option that takes one
};

enum class OptionValue {
    NOT_IT,  // argv[*i] is not the option
    FOUND,   // *value is its value; *i stands on the last argument it took
    MISSING, // the option ends the command line, without its value
};

// Of names, the one nearest arg (its value after "=" left out) in edits, for "the nearest
// is ..." after an unknown option; names must not be empty.
const char* nearest_name(const char* arg, std::span<const char* const> names);

// Whether argv[*i] is the option, and its value ("--option VALUE" or "--option=VALUE").
OptionValue match_option_value(int argc, char** argv, int* i, const char* option,
                               const char** value);

// Takes every use of the option out of the arguments, the others staying in order, and
// sets *given from it. False, after one line on standard error ("PROGRAM: --speed given
// twice"), when its value is missing, not one it takes, or it is given twice.
bool take_option(const char* program, const Option& option, int* argc, char** argv,
                 OptionGiven* given);

// The summary of a table's options, one per line (and more for a long help), as --help
// prints it below the usage lines.
void print_options(const Option* options, std::size_t count);
