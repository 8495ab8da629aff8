/*
 * Holds the game's table of options and its usage summary, and checks the arguments left after the
 * game has taken its own. The check walks from argv[1]: each GLUT option is let through, together
 * with the argument after it when that option takes a value. The first argument that is neither
 * stops the walk with one line on standard error. An unknown argument that starts with a dash goes
 * to say_unknown_option, with GLUT's names offered beside the game's as candidates for the nearest
 * match.
 */
#include "app/game_options.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "game/pace.h"
#include "text/escape.h"

namespace {

// GLUT's options (freeglut's glutInit), with whether each takes a value.
struct GlutOption {
    // Matched by whole-string comparison, so a form such as -geometry=640x480 is not one of these.
    const char* name;
    // True for -display and -geometry, whose next argument is their value.
    bool value;
};
constexpr GlutOption GLUT_OPTIONS[] = {
    {"-display", true}, {"-geometry", true}, {"-iconic", false}, {"-indirect", false},
    {"-direct", false}, {"-gldebug", false}, {"-sync", false},
};

} // namespace

const Option GAME_OPTIONS[GAME_OPTION_COUNT] = {
    {"--toggle", nullptr, nullptr, nullptr, nullptr, 0, 0,
     "each press of the button flips the thrust: climb, fall, climb...;\n"
     "releases do nothing"},
    {"--speed", nullptr, "PERCENT", "a percentage from 50 to 100",
     "a whole percentage from 50 to 100", SLOWEST_SPEED, FULL_SPEED,
     "the game's pace, 50 to 100 (default 100); a run scores as ever"},
    {"--keys", nullptr, nullptr, nullptr, nullptr, 0, 0, "every key but q, Q and Esc is the button too"},
    seed_option("every run flies the tunnel of seed N, to practise one tunnel"),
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
     "url= and name=)",
     false, true},
    {"--name", nullptr, "NAME", "a name", nullptr, 0, 0, "the name your --daily runs go under"},
    VERSION_OPTION,
    HELP_OPTION,
};

const CommandLine GAME_COMMAND_LINE = {
    "skarvolt",
    GAME_OPTIONS,
    "usage: skarvolt [--toggle] [--speed PERCENT] [--keys] [--seed N] [--ghost FILE]\n"
    "                [--record FILE] [GLUT options]\n"
    "       skarvolt --play FILE [GLUT options]\n"
    "       skarvolt --daily [URL] [--name NAME] [--toggle] [--speed PERCENT] [--keys]\n"
    "                [--record FILE] [GLUT options]\n",
    "GLUT options: -display DISPLAY, -geometry WxH+X+Y, -iconic, -indirect, -direct,\n"
    "-gldebug, -sync. Any mouse button is the button. q, Q or Esc quit.\n",
    17,
};

bool is_glut_option(const char* arg, bool* takes_value)
{
    // A linear scan by exact comparison; *takes_value is written only on a match, so otherwise the
    // caller's own value stands.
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
            // The value is skipped whatever it says, so in "-display --toggle" the --toggle is
            // taken as the display. A value-taking option as the last argument moves i past argc,
            // which ends the loop with nothing refused.
            i += takes_value ? 1 : 0;
            continue;
        }
        if (argv[i][0] == '-') {
            // The nearest may be GLUT's.
            std::vector<const char*> glut_names;
            for (const GlutOption& option : GLUT_OPTIONS)
                glut_names.push_back(option.name);
            say_unknown_option(GAME_COMMAND_LINE, argv[i], glut_names);
        } else {
            std::fputs("skarvolt: unknown argument ", stderr);
            put_escaped(argv[i], stderr);
            std::fputs(" (--help lists the options)\n", stderr);
        }
        // Only the first argument that fits neither table is said; the ones after it are not
        // looked at.
        return false;
    }
    return true;
}
