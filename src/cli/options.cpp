/*
 * Reads a program's command line against a table of Option rows: --help and --version are answered
 * first, then take_options walks argv, matches each argument against the rows (match), records
 * each use in the row's OptionGiven (take_use) and packs the arguments no row took to the front of
 * argv. read_command_line runs these steps in that order and refuses any leftover argument that
 * starts with "-", naming the nearest option by edit distance. OptionGiven rows line up with
 * Option rows by index, so a given span must be at least as long as its table.
 */
#include "cli/options.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "text/decimal.h"
#include "text/escape.h"
#include "version.h"

namespace {

// Prints "PROGRAM: OPTION WHAT" and returns false, so a caller can refuse in one return.
bool say(const char* program, const char* option, const char* what)
{
    std::fprintf(stderr, "%s: %s %s\n", program, option, what);
    return false;
}

// Edits (a character added, dropped or changed) that turn a into b, counting at most
// 32 characters of each: a mistyped option is short.
int distance(const char* a, const char* b)
{
    constexpr int LONGEST = 32;
    const int n = std::min(static_cast<int>(std::strlen(a)), LONGEST);
    const int m = std::min(static_cast<int>(std::strlen(b)), LONGEST);
    // One row of the edit table, reused: before the inner loop row[j] is the distance from a's
    // first i-1 characters to b's first j, and diagonal holds the old row[j-1]. Example: "ab" to
    // "b" ends with row[1] = 1, one character dropped.
    int row[LONGEST + 1];
    for (int j = 0; j <= m; ++j)
        row[j] = j;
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
    // b's end stops the loop too, as its '\0' differs from a's character there.
    while (a[n] != '\0' && a[n] == b[n])
        ++n;
    return n;
}

} // namespace

const char* nearest_name(const char* arg, std::span<const char* const> names)
{
    // The argument's name is what precedes "=", cut to 39 characters: "--speed=80" is compared as
    // "--speed".
    char name[40];
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(std::strcspn(arg, "=")), arg);
    // The first candidate is always taken while best is null, so an empty names gives nullptr.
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

const OptionGiven& OptionsGiven::operator[](std::string_view name) const
{
    // A linear search by name; an unknown name prints and aborts instead of returning a row.
    for (std::size_t k = 0; k < options_.size(); ++k)
        if (name == options_[k].name)
            return given_[k];
    std::fprintf(stderr, "no option %.*s in the table\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
}

Asked asked_for(int argc, char** argv)
{
    Asked asked = Asked::NOTHING;
    // -v or --version anywhere ends the scan at once; help is only noted, so "--help -v" still
    // answers VERSION. Arguments are compared whole: "--help=x" asks nothing.
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-v") == 0 || std::strcmp(arg, "--version") == 0)
            return Asked::VERSION;
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0)
            asked = Asked::HELP;
    }
    return asked;
}

void print_help(const CommandLine& line, std::FILE* out)
{
    std::fputs(line.usage, out);
    for (const Option& option : line.options) {
        // The left column: alias, name and value name, such as "  -v, --version" or "  --speed
        // PERCENT", cut to 47 characters.
        char left[48];
        std::snprintf(left, sizeof left, "  %s%s%s%s%s", option.alias ? option.alias : "",
                      option.alias ? ", " : "", option.name, option.value ? " " : "",
                      option.value ? option.value : "");
        std::fprintf(out, "%-*s", line.column, left);
        // A left column that reaches the help column gets its help on a line of its own, indented
        // to the column.
        if (static_cast<int>(std::strlen(left)) >= line.column)
            std::fprintf(out, "\n%*s", line.column, "");
        // Each line of a multi-line help is printed and the next one indented to the column, so
        // help text keeps its own line breaks.
        for (const char* text = option.help; *text != '\0';) {
            const std::size_t n = std::strcspn(text, "\n");
            std::fprintf(out, "%.*s\n", static_cast<int>(n), text);
            text += n;
            if (*text == '\n') {
                ++text;
                std::fprintf(out, "%*s", line.column, "");
            }
        }
    }
    std::fputs(line.notes, out);
}

bool answer_help_or_version(const CommandLine& line, int argc, char** argv)
{
    switch (asked_for(argc, argv)) {
    case Asked::NOTHING:
        return false;
    case Asked::VERSION:
        std::printf("Skarvolt %s\n", VERSION);
        return true;
    case Asked::HELP:
        print_help(line, stdout);
        return true;
    }
    // Reached only for a value outside the three Asked cases.
    return false;
}

namespace {

bool is_help_or_version(const Option& option)
{
    // These rows are answered by answer_help_or_version, so take_options skips them and leaves
    // them in argv.
    return std::strcmp(option.name, "--help") == 0 || std::strcmp(option.name, "--version") == 0;
}

// Whether argv[*i] is the option; for one with a value, *value is set to it ("--option
// VALUE" or "--option=VALUE", *i then standing on the last argument it took), or *missing
// when the option ends the command line.
bool match(const Option& option, int argc, char** argv, int* i, const char** value,
           bool* missing)
{
    const char* arg = argv[*i];
    // Only a flag is matched by its alias; an option with a value matches by its name alone.
    if (option.value == nullptr)
        return std::strcmp(arg, option.name) == 0
               || (option.alias != nullptr && std::strcmp(arg, option.alias) == 0);
    const std::size_t length = std::strlen(option.name);
    if (std::strcmp(arg, option.name) == 0) {
        // An optional value is left out when nothing follows or the next word starts with "-":
        // "--daily --keys" takes no value and --keys is read next.
        if (option.value_optional && (*i + 1 == argc || argv[*i + 1][0] == '-'))
            return true;
        if (*i + 1 == argc)
            *missing = true;
        else
            *value = argv[++*i];
        return true;
    }
    // "--name=x" gives "x"; "--name=" gives "", which take_use reads as the option alone when the
    // value is optional and otherwise checks.
    if (std::strncmp(arg, option.name, length) == 0 && arg[length] == '=') {
        *value = arg + length + 1;
        return true;
    }
    return false;
}

// One use of an option taken into given; false after the line that says why not.
bool take_use(const char* program, const Option& option, const char* value, bool missing,
              int place, OptionGiven* given)
{
    // A flag records every use; the given-twice check below applies only to options with a value.
    if (option.value == nullptr) {
        given->given = true;
        given->uses.push_back({nullptr, place});
        return true;
    }
    // An optional value left out, or given as "": the option alone.
    const bool alone = option.value_optional && (value == nullptr || *value == '\0');
    if (!alone && (missing || (option.takes == nullptr && *value == '\0'))) {
        char needs[64];
        std::snprintf(needs, sizeof needs, "needs %s", option.needs);
        return say(program, option.name, needs);
    }
    // A second use of a once-only option is refused before its value is parsed.
    if (given->given && !option.again)
        return say(program, option.name, "given twice");
    // With takes set, the value must parse as a whole number within least..most; for seed_option
    // that is 0 to UINT64_MAX. number may be written before the range check fails, but the whole
    // call then returns false.
    if (option.takes != nullptr && !alone
        && (!parse_count(value, &given->number) || given->number < option.least
            || given->number > option.most)) {
        char takes[80];
        std::snprintf(takes, sizeof takes, "takes %s", option.takes);
        return say(program, option.name, takes);
    }
    given->given = true;
    // An option given again keeps its last value in text and every value in uses.
    given->text = alone ? nullptr : value;
    given->uses.push_back({given->text, place});
    return true;
}

} // namespace

bool take_options(const char* program, std::span<const Option> options, int* argc, char** argv,
                  std::span<OptionGiven> given)
{
    // Every row is cleared first, so nothing from an earlier call carries over.
    for (OptionGiven& row : given)
        row = OptionGiven{};
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        // The place is where the option word stood, taken before match may move i onto its value.
        const int place = i;
        bool taken = false;
        // The first row that matches takes the argument; later rows are not tried.
        for (std::size_t k = 0; k < options.size() && !taken; ++k) {
            if (is_help_or_version(options[k]))
                continue;
            const char* value = nullptr;
            bool missing = false;
            if (!match(options[k], *argc, argv, &i, &value, &missing))
                continue;
            if (!take_use(program, options[k], value, missing, place, &given[k]))
                return false;
            taken = true;
        }
        if (!taken)
            argv[kept++] = argv[i];
    }
    if (*argc > 0) {
        // argv keeps a null after the last kept argument, as argv[argc] is on entry.
        argv[kept] = nullptr;
        *argc = kept;
    }
    return true;
}

bool take_option(const char* program, const Option& option, int* argc, char** argv,
                 OptionGiven* given)
{
    // A one-row table and one-row given; the --help and --version rows are still skipped, so this
    // takes nothing for them.
    return take_options(program, {&option, 1}, argc, argv, {given, 1});
}

const char* nearest_option(const CommandLine& line, const char* arg,
                           std::span<const char* const> also)
{
    std::vector<const char*> names;
    for (const Option& option : line.options) {
        names.push_back(option.name);
        if (option.alias != nullptr)
            names.push_back(option.alias);
    }
    names.insert(names.end(), also.begin(), also.end());
    return nearest_name(arg, names);
}

void say_unknown_option(const CommandLine& line, const char* arg,
                        std::span<const char* const> also)
{
    // The argument is escaped before printing, as it is whatever was typed.
    std::fprintf(stderr, "%s: unknown option ", line.program);
    put_escaped(arg, stderr);
    std::fprintf(stderr, " (the nearest is %s; --help lists them)\n",
                 nearest_option(line, arg, also));
}

bool looks_like_option(const char* arg)
{
    // arg[1] is read only once arg[0] is '-', so "" is handled.
    return arg[0] == '-' && arg[1] != '\0';
}

Reading read_command_line(const CommandLine& line, int* argc, char** argv, OptionsGiven* given)
{
    // Help and version come first, so "--help --speed=bad" prints the summary without a refusal.
    if (answer_help_or_version(line, *argc, argv))
        return Reading::ANSWERED;
    if (!take_options(line.program, line.options, argc, argv, given->rows()))
        return Reading::REFUSED;
    // Options are out by now; a word still starting with "-" matched no row. "-" alone passes as a
    // word.
    for (int i = 1; i < *argc; ++i)
        if (looks_like_option(argv[i])) {
            say_unknown_option(line, argv[i]);
            return Reading::REFUSED;
        }
    return Reading::GO;
}
