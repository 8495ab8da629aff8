// The game's command line: its table of options, and GLUT's, which pass through the
// game's reading untouched; anything else is refused.
#pragma once

#include "cli/options.h"

// The game's options, in the order the summary lists them.
enum GameOption {
    OPTION_TOGGLE,
    OPTION_SPEED,
    OPTION_KEYS,
    OPTION_SEED,
    OPTION_GHOST,
    OPTION_RECORD,
    OPTION_PLAY,
    OPTION_DAILY,
    OPTION_NAME,
    OPTION_VERSION,
    OPTION_HELP,
    GAME_OPTION_COUNT,
};
extern const Option GAME_OPTIONS[GAME_OPTION_COUNT];

// The game's command line: its options, and the summary --help prints.
extern const CommandLine GAME_COMMAND_LINE;

// GLUT's own options, which go to GLUT; -display and -geometry take a value.
bool is_glut_option(const char* arg, bool* takes_value);

// Once the game has taken its options out, what is left must be GLUT's. False, after one
// line on standard error naming the first argument that is neither the game's nor GLUT's
// and the nearest option that is, when there is one.
bool only_glut_arguments(int argc, char** argv);
