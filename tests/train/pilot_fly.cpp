// The page's pilot (src/platform/web/pilot.cpp) flown by the desktop's compiler: reads a
// weights file and flies the first run of each seed from A to B, printing what
// examples/policy.py evaluate prints for it, so that the test can hold the two alike.
//
//     pilot_fly WEIGHTS A B
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/web/pilot.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: pilot_fly WEIGHTS A B\n");
        return 2;
    }
    std::ifstream file(argv[1]);
    std::stringstream text;
    text << file.rdbuf();
    Pilot pilot;
    std::string why;
    if (!file || !pilot_read(text.str().c_str(), &pilot, &why)) {
        std::fprintf(stderr, "pilot_fly: %s: %s\n", argv[1], file ? why.c_str() : "cannot be read");
        return 1;
    }
    const unsigned long last = std::strtoul(argv[3], nullptr, 10);
    for (unsigned long seed = std::strtoul(argv[2], nullptr, 10); seed <= last; ++seed) {
        std::uint32_t score = 0;
        const std::string script = pilot_flight(pilot, static_cast<std::uint32_t>(seed), 1000000, &score);
        std::printf("seed %lu score %u\n", seed, score);
        // The script of the last seed after the scores, for the test to compare.
        if (seed == last)
            std::fputs(script.c_str(), stdout);
    }
    return 0;
}
