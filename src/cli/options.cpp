#include "cli/options.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "text/decimal.h"
#include "text/escape.h"

namespace {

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
    while (a[n] != '\0' && a[n] == b[n])
        ++n;
    return n;
}

} // namespace

const char* nearest_name(const char* arg, std::span<const char* const> names)
{
    char name[40];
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
        if (option.value == nullptr) {
            given->given = true;
            continue;
        }
        if (match == OptionValue::MISSING || (option.takes == nullptr && *value == '\0')) {
            char needs[64];
            std::snprintf(needs, sizeof needs, "needs %s", option.needs);
            return say(program, option.name, needs);
        }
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
        given->text = value;
    }
    if (*argc > 0) {
        argv[kept] = nullptr;
        *argc = kept;
    }
    return true;
}

void print_options(const Option* options, std::size_t count)
{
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
