// The command line: one table of a program's options (name, value, check, help line), read
// by one reader, for every program: the game, the simulator, the server and those to
// come describe their command lines as a CommandLine and read them here. --help and
// --version are answered from the table, and a mistyped option is named with the nearest
// one, the same way in every program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

struct Option {
    const char* name;       // "--speed"
    const char* alias;      // "-v", or nullptr
    const char* value;      // what the value is called in the help ("PERCENT"); nullptr: a flag
    const char* needs;      // the value as "needs ..." names it: "a percentage from 50 to 100"
    const char* takes;      // a bad value, as "takes ..." names it; nullptr: any text but ""
    std::uint64_t least;    // a number's range, when `takes` is set
    std::uint64_t most;
    const char* help;       // its line in the summary, after the name and value
    bool again = false;     // may be given more than once, every value kept (--proxy A
                            // --proxy B); otherwise a second one is refused
    bool value_optional = false; // the value may be left out: the option alone, or before
                                 // a word that begins with "-" ("--daily --keys")
};

// "--seed N", as every program that flies a tunnel takes it: the whole 64-bit number the
// player writes (the game narrows it to its generator's 32 bits). The help line is the
// program's.
constexpr Option seed_option(const char* help)
{
    return {"--seed", nullptr, "N", "a number", "a whole number from 0 to 18446744073709551615",
            0, UINT64_MAX, help};
}

// The rows every program's table ends with; the reader answers them itself.
inline constexpr Option VERSION_OPTION = {"--version", "-v", nullptr, nullptr, nullptr, 0, 0,
                                          "print the version"};
inline constexpr Option HELP_OPTION = {"--help", "-h", nullptr, nullptr, nullptr, 0, 0,
                                       "print this summary"};

// One use of an option on the command line.
struct OptionUse {
    const char* text;  // the value as written (nullptr for a flag)
    int place;         // where it stood among the arguments: uses of two options compare
};

// What the command line gave for one option.
struct OptionGiven {
    bool given = false;
    const char* text = nullptr;    // the value as written (the last one, for an option
                                   // given again)
    std::uint64_t number = 0;      // the value read as a whole number, for an option that
                                   // takes one
    std::vector<OptionUse> uses;   // every use, in order
};

// A program's command line: its options, and what --help says around them.
struct CommandLine {
    const char* program;              // the first word of every message: "skarvolt-sim"
    std::span<const Option> options;  // in the order --help lists them
    const char* usage;                // --help's lines above the options
    const char* notes;                // and below them
    int column;                       // where the options' help lines start
};

// What a table's options were given, row for row.
class OptionsGiven {
public:
    explicit OptionsGiven(std::span<const Option> options)
        : options_(options), given_(options.size())
    {
    }
    // The option of that name; a name that is not in the table is a fault of the program.
    const OptionGiven& operator[](std::string_view name) const;
    std::span<OptionGiven> rows() { return given_; }

private:
    std::span<const Option> options_;
    std::vector<OptionGiven> given_;
};

// What an argument in argv[1..argc), whole, asks of every program before anything else:
// the version ("-v", "--version"), which wins, or the summary ("-h", "--help").
enum class Asked { NOTHING, HELP, VERSION };
Asked asked_for(int argc, char** argv);

// Prints the summary (usage, options, notes) to out.
void print_help(const CommandLine& line, std::FILE* out);

// Prints what asked_for finds on standard output: the version line ("Skarvolt 1.2") or
// the summary. True when it printed anything; the program then ends with status 0.
bool answer_help_or_version(const CommandLine& line, int argc, char** argv);

// Takes every use of the table's options out of argv[1..*argc) (--help and --version
// apart), the other arguments staying in order, and sets given from them, row for row.
// False, after one line on standard error ("PROGRAM: --speed given twice"), when a value
// is missing, not one its option takes, or a second one is given to an option that is
// taken once.
bool take_options(const char* program, std::span<const Option> options, int* argc, char** argv,
                  std::span<OptionGiven> given);

// The same for one option of a table: the program's other options stay where they are.
bool take_option(const char* program, const Option& option, int* argc, char** argv,
                 OptionGiven* given);

// Of the table's names and aliases and `also` (another program's options that pass
// through), the one nearest arg in edits (its value after "=" left out).
const char* nearest_option(const CommandLine& line, const char* arg,
                           std::span<const char* const> also = {});

// The one line that refuses an unknown option, on standard error: "PROGRAM: unknown option
// ARG (the nearest is NAME; --help lists them)", the argument escaped.
void say_unknown_option(const CommandLine& line, const char* arg,
                        std::span<const char* const> also = {});

// An argument that reads as an option: begins with "-", and is not "-" alone (standard
// input, as a file's name).
bool looks_like_option(const char* arg);

enum class Reading {
    GO,        // the options are taken; argv[1..*argc) holds the program's other words
    ANSWERED,  // --help or --version was printed: end with status 0
    REFUSED,   // one line on standard error said why
};

// A whole command line of a program that takes its options and words (a file's name, a
// command's argument) and nothing else: --help and --version answered, the options taken
// out (take_options), and an argument left that looks like an option refused as unknown.
Reading read_command_line(const CommandLine& line, int* argc, char** argv, OptionsGiven* given);

// For a program that ends at once when its command line does not go on: GO_ON, or the
// status to end with (0 once --help or --version is answered, `refused` after a refusal).
inline constexpr int GO_ON = -1;
constexpr int status_after(Reading reading, int refused)
{
    return reading == Reading::GO ? GO_ON : reading == Reading::ANSWERED ? 0 : refused;
}

// Of names, the one nearest arg (its value after "=" left out) in edits; names must not be
// empty. For a word that is not an option (a command's name).
const char* nearest_name(const char* arg, std::span<const char* const> names);
