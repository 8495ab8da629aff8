#include "app/game_options.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "game/pace.h"
#include "text/escape.h"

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

// The option whose name is nearest the argument's (its value after "=" left out), of the
// game's and GLUT's.
const char* nearest_option(const char* arg)
{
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
        if (argv[i][0] == '-') {
            std::fputs("unknown option ", stderr);
            put_escaped(argv[i], stderr);
            std::fprintf(stderr, " (the nearest is %s; --help lists them)\n", nearest_option(argv[i]));
        } else {
            std::fputs("unknown argument ", stderr);
            put_escaped(argv[i], stderr);
            std::fputs(" (--help lists the options)\n", stderr);
        }
        return false;
    }
    return true;
}
