/*
 * Reads the game's command line. take_option takes one of the game's options out of argv per call,
 * and what remains must be GLUT's; otherwise only_glut_arguments names the argument and suggests
 * the nearest known name by edit distance. match_option_value accepts both the spaced form and the
 * "=" form of a value option. print_options lays the table out for --help, with the help text in a
 * column.
 */
#include "app/options.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/decimal.h"
#include "game/pace.h"

namespace {

// GLUT's options (freeglut's glutInit), with whether each takes a value.
struct GlutOption {
    const char* name;
    bool value;
};
constexpr GlutOption GLUT_OPTIONS[] = {
    {"-display", true}, {"-geometry", true}, {"-iconic", false}, {"-indirect", false},
    {"-direct", false}, {"-gldebug", false}, {"-sync", false},
};

// Returns false so a caller can report and fail in one return statement.
bool say(const char* program, const char* option, const char* what)
{
    std::fprintf(stderr, "%s: %s %s\n", program, option, what);
    return false;
}

// Edits (a character added, dropped or changed) that turn a into b, counting at most
// 32 characters of each: a mistyped option is short.
int distance(const char* a, const char* b)
{
    // Only the first 32 characters of each name count, which keeps every index inside row's 33
    // slots.
    constexpr int LONGEST = 32;
    const int n = std::min(static_cast<int>(std::strlen(a)), LONGEST);
    const int m = std::min(static_cast<int>(std::strlen(b)), LONGEST);
    int row[LONGEST + 1];
    for (int j = 0; j <= m; ++j)
        row[j] = j;
    // One row stands for the whole table: before each inner step, row[j] still holds the previous
    // row's value and diagonal holds the previous row's value at j - 1. "--seeed" comes out at 1
    // from "--seed" (an e dropped) and also 1 from "--speed" (a character changed).
    for (int i = 1; i <= n; ++i) {
        int diagonal = row[0];
        row[0] = i;
        for (int j = 1; j <= m; ++j) {
            const int above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[m];
}

// How many characters a and b have in common from their start.
std::size_t common_start(const char* a, const char* b)
{
    std::size_t n = 0;
    // Stops at a's end or at the first difference; b's terminator differs from any character of a
    // that is not a's own end, so b needs no check of its own.
    while (a[n] != '\0' && a[n] == b[n])
        ++n;
    return n;
}

// The option whose name is nearest the argument's (its value after "=" left out), of the
// game's and GLUT's.
const char* nearest_option(const char* arg)
{
    // The game's names and aliases come before GLUT's, which settles a tie that distance and
    // common start leave open.
    std::vector<const char*> names;
    for (const Option& option : GAME_OPTIONS) {
        names.push_back(option.name);
        if (option.alias != nullptr)
            names.push_back(option.alias);
    }
    for (const GlutOption& option : GLUT_OPTIONS)
        names.push_back(option.name);
    return nearest_name(arg, names);
}

} // namespace

const char* nearest_name(const char* arg, std::span<const char* const> names)
{
    char name[40];
    // Only the part before any "=" is compared, so "--speed=70" counts as "--speed"; the 40-byte
    // buffer cuts it to 39 characters.
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(std::strcspn(arg, "=")), arg);
    const char* best = nullptr;
    int best_distance = 0;
    std::size_t best_start = 0;
    for (const char* candidate : names) {
        const int d = distance(name, candidate);
        const std::size_t start = common_start(name, candidate);
        // Of two as near, the one that begins as the argument does: a doubled letter in
        // "--seeed" is nearer "--seed" than a changed one is to "--speed".
        if (best == nullptr || d < best_distance || (d == best_distance && start > best_start)) {
            best = candidate;
            best_distance = d;
            best_start = start;
        }
    }
    return best;
}

namespace {

// Writes text with every byte a terminal could take as a command shown as \xHH.
void put_shown(const char* text)
{
    for (; *text != '\0'; ++text) {
        const unsigned char c = static_cast<unsigned char>(*text);
        // The backslash is escaped too, so every \x sequence shown stands for exactly one byte of
        // the argument.
        if (c < 0x20 || c >= 0x7f || c == '\\')
            std::fprintf(stderr, "\\x%02x", c);
        else
            std::fputc(c, stderr);
    }
}

} // namespace

const Option GAME_OPTIONS[GAME_OPTION_COUNT] = {
    {"--toggle", nullptr, nullptr, nullptr, nullptr, 0, 0,
     "each press of the button flips the thrust: climb, fall, climb...;\n"
     "releases do nothing"},
    {"--speed", nullptr, "PERCENT", "a percentage from 50 to 100",
     "a whole percentage from 50 to 100", SLOWEST_SPEED, FULL_SPEED,
     "the game's pace, 50 to 100 (default 100); a run scores as ever"},
    {"--keys", nullptr, nullptr, nullptr, nullptr, 0, 0, "every key but q, Q and Esc is the button too"},
    {"--seed", nullptr, "N", "a number", "a whole number from 0 to 18446744073709551615", 0,
     UINT64_MAX, "every run flies the tunnel of seed N, to practise one tunnel"},
    {"--ghost", nullptr, "FILE", "a file name", nullptr, 0, 0,
     "race the first run of a recording that starts from a seed: every run\n"
     "flies its tunnel beside its ghost; g hides and shows it"},
    {"--record", nullptr, "FILE", "a file name", nullptr, 0, 0,
     "record the session, to watch with --play or replay with skarvolt-sim"},
    {"--play", nullptr, "FILE", "a file name", nullptr, 0, 0,
     "watch a recorded session: Space pause, . step, Left/Right 5 s,\n"
     "Up/Down (+/-) speed, Page Up/Down run, Home start"},
    // Read by the daily client (daily/daily.h), whose URL may be left to its config file.
    {"--daily", nullptr, "[URL]", "a leaderboard's address", nullptr, 0, 0,
     "fly the tunnel of the day of the leaderboard at URL and send it every\n"
     "run: the recording, the name and the name's key (daily.conf may give\n"
     "url= and name=)"},
    {"--name", nullptr, "NAME", "a name", nullptr, 0, 0, "the name your --daily runs go under"},
    {"--version", "-v", nullptr, nullptr, nullptr, 0, 0, "print the version"},
    {"--help", "-h", nullptr, nullptr, nullptr, 0, 0, "print this summary"},
};

// "--opt VALUE" takes the next argument and moves *i past it, while "--opt=VALUE" points into the
// argument itself. A longer name that merely begins with the option, such as "--speedy", is
// NOT_IT. The spaced form as the last argument is MISSING, and "--opt=" gives an empty value.
OptionValue match_option_value(int argc, char** argv, int* i, const char* option,
                               const char** value)
{
    const char* arg = argv[*i];
    const std::size_t length = std::strlen(option);
    if (std::strcmp(arg, option) == 0) {
        if (*i + 1 == argc)
            return OptionValue::MISSING;
        *value = argv[++*i];
        return OptionValue::FOUND;
    }
    if (std::strncmp(arg, option, length) == 0 && arg[length] == '=') {
        *value = arg + length + 1;
        return OptionValue::FOUND;
    }
    return OptionValue::NOT_IT;
}

bool take_option(const char* program, const Option& option, int* argc, char** argv,
                 OptionGiven* given)
{
    *given = OptionGiven{};
    // argv[0] stays where it is; kept is where the next argument that is not this option goes, so
    // the rest close up in order. Taking --speed from "skarvolt --speed 70 -iconic" leaves
    // "skarvolt -iconic" with argc 2.
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const char* arg = argv[i];
        const char* value = nullptr;
        OptionValue match = OptionValue::NOT_IT;
        if (option.value != nullptr)
            match = match_option_value(*argc, argv, &i, option.name, &value);
        else if (std::strcmp(arg, option.name) == 0
                 || (option.alias != nullptr && std::strcmp(arg, option.alias) == 0))
            match = OptionValue::FOUND;
        if (match == OptionValue::NOT_IT) {
            argv[kept++] = argv[i];
            continue;
        }
        // A flag may be given more than once; it is simply on.
        if (option.value == nullptr) {
            given->given = true;
            continue;
        }
        // An empty value is refused here only for an option that has no number to parse.
        if (match == OptionValue::MISSING || (option.takes == nullptr && *value == '\0')) {
            char needs[64];
            std::snprintf(needs, sizeof needs, "needs %s", option.needs);
            return say(program, option.name, needs);
        }
        // Checked after the value is read, so a second --speed with no value is reported as
        // needing one, not as given twice.
        if (given->given)
            return say(program, option.name, "given twice");
        if (option.takes != nullptr
            && (!parse_count(value, &given->number) || given->number < option.least
                || given->number > option.most)) {
            char takes[80];
            std::snprintf(takes, sizeof takes, "takes %s", option.takes);
            return say(program, option.name, takes);
        }
        given->given = true;
        // text points into argv itself, so it lives as long as the argument strings do.
        given->text = value;
    }
    // With argc at zero there is no slot in argv to end, so nothing is written.
    if (*argc > 0) {
        argv[kept] = nullptr;
        *argc = kept;
    }
    return true;
}

bool is_glut_option(const char* arg, bool* takes_value)
{
    for (const GlutOption& option : GLUT_OPTIONS)
        if (std::strcmp(arg, option.name) == 0) {
            *takes_value = option.value;
            return true;
        }
    return false;
}

bool only_glut_arguments(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        bool takes_value = false;
        if (is_glut_option(argv[i], &takes_value)) {
            i += takes_value ? 1 : 0;
            continue;
        }
        std::fputs("skarvolt: ", stderr);
        // The message goes out in parts so that the argument itself passes through put_shown.
        if (argv[i][0] == '-') {
            std::fputs("unknown option ", stderr);
            put_shown(argv[i]);
            std::fprintf(stderr, " (the nearest is %s; --help lists them)\n", nearest_option(argv[i]));
        } else {
            std::fputs("unknown argument ", stderr);
            put_shown(argv[i]);
            std::fputs(" (--help lists the options)\n", stderr);
        }
        return false;
    }
    return true;
}

void print_options(const Option* options, std::size_t count)
{
    // The left column is padded to 17 characters, and a left part of 17 or more puts the help on
    // the next line. "  --toggle" is 10 wide, so its help follows on the same line; "  --speed
    // PERCENT" is exactly 17, so its help starts under the column on the next line.
    constexpr int COLUMN = 17; // where the help lines start
    for (std::size_t k = 0; k < count; ++k) {
        const Option& option = options[k];
        char left[40];
        std::snprintf(left, sizeof left, "  %s%s%s%s%s", option.alias ? option.alias : "",
                      option.alias ? ", " : "", option.name, option.value ? " " : "",
                      option.value ? option.value : "");
        std::printf("%-*s", COLUMN, left);
        if (static_cast<int>(std::strlen(left)) >= COLUMN)
            std::printf("\n%*s", COLUMN, "");
        // Each newline in the help ends a printed line and indents the next one to the column.
        for (const char* line = option.help; *line != '\0';) {
            const std::size_t n = std::strcspn(line, "\n");
            std::printf("%.*s\n", static_cast<int>(n), line);
            line += n;
            if (*line == '\n') {
                ++line;
                std::printf("%*s", COLUMN, "");
            }
        }
    }
}
