// The server's judge: what it flies, what it files each run under, and where it stops.
#include <gtest/gtest.h>

#include <string>

#include "recording/fly.h"
#include "recording/reader.h"
#include "server/api.h"
#include "server/verify.h"
#include "version.h"

namespace {

constexpr std::uint64_t NO_LIMIT = 10'000'000;

std::string recording(const std::string& body)
{
    return std::string("# Skarvolt ") + VERSION + " recording\n" + body;
}

// Held from the press, the ship leaves the top of the window on tick 45.
const std::string HELD = "seed 1\npress\ntick 100\nframe\n";

TEST(Verify, FliesTheRunAndWritesItAlone)
{
    const Flight flight = fly_recording(recording(HELD), NO_LIMIT);
    ASSERT_EQ(flight.verdict, Verdict::FLOWN) << flight.reason;
    ASSERT_EQ(flight.runs.size(), 1u);
    const FlownRun& run = flight.runs[0];
    EXPECT_EQ(run.seed, 1u);
    EXPECT_EQ(run.score, 45u);
    EXPECT_DOUBLE_EQ(run.flight_us, 45 * 12000.0);
    EXPECT_STREQ(run_category(run), "standard");
    EXPECT_TRUE(flight.last_run_entered);
    // Only the ticks that flew, and the frame that shows the crash.
    EXPECT_EQ(run.recording, recording("seed 1\npress\ntick 45\nframe\n"));
    // The digest is over its events alone.
    EXPECT_EQ(run.digest, sha256_hex("seed 1\npress\ntick 45\nframe\n"));
    // The run's own recording is judged the same, and written the same.
    const Flight again = fly_recording(run.recording, NO_LIMIT);
    ASSERT_EQ(again.runs.size(), 1u);
    EXPECT_EQ(again.runs[0].score, 45u);
    EXPECT_EQ(again.runs[0].recording, run.recording);
}

TEST(Verify, WhatTheCommentsSayCanOnlyLowerTheCategory)
{
    struct Case {
        const char* header;
        const char* category;
        int speed;
    };
    const Case cases[] = {
        {"", "standard", 100},
        {"# options: --keys\n", "standard", 100},
        {"# options: --toggle\n", "assisted", 100},
        {"# options: --speed 70\n", "assisted", 70},
        {"# options: --toggle --speed 50 --keys\n", "assisted", 50},
        {"# agent: skarvolt python\n", "agent", 100},
        {"# agent: skarvolt python\n# options: --speed 60\n", "agent", 60},
        // A score or a category written into the file is a comment like any other.
        {"# score: 99999\n# category: standard\n# options: --toggle\n", "assisted", 100},
    };
    for (const Case& c : cases) {
        const Flight flight = fly_recording(recording(std::string(c.header) + HELD), NO_LIMIT);
        ASSERT_EQ(flight.runs.size(), 1u) << c.header;
        EXPECT_STREQ(run_category(flight.runs[0]), c.category) << c.header;
        EXPECT_EQ(flight.runs[0].score, 45u) << c.header;
        EXPECT_DOUBLE_EQ(flight.runs[0].flight_us, 45 * 12000.0 * 100 / c.speed) << c.header;
        // The run's own recording says the same of it.
        const Flight alone = fly_recording(flight.runs[0].recording, NO_LIMIT);
        ASSERT_EQ(alone.runs.size(), 1u) << c.header;
        EXPECT_STREQ(run_category(alone.runs[0]), c.category) << c.header;
    }
}

TEST(Verify, APaceChangedInTheSessionCountsFromItsLine)
{
    // The page's panel slows the game down from the tenth tick on.
    const Flight flight = fly_recording(
        recording("seed 1\npress\ntick 10\n# options from here: --speed 50\ntick 100\nframe\n"),
        NO_LIMIT);
    ASSERT_EQ(flight.runs.size(), 1u);
    EXPECT_DOUBLE_EQ(flight.runs[0].flight_us, 10 * 12000.0 + 35 * 24000.0);
    EXPECT_STREQ(run_category(flight.runs[0]), "assisted");
}

TEST(Verify, RefusesWhatIsNoRecordingByItsLine)
{
    const Flight flight = fly_recording(recording("seed 1\npress\ntick 10\nfly 3\n"), NO_LIMIT);
    EXPECT_EQ(flight.verdict, Verdict::NOT_A_RECORDING);
    EXPECT_EQ(flight.reason, "line 5: unknown event \"fly\"");
    EXPECT_TRUE(flight.runs.empty());
    EXPECT_EQ(fly_recording("", NO_LIMIT).verdict, Verdict::NOT_A_RECORDING);
    // Cut short in the middle of a line.
    EXPECT_EQ(fly_recording(recording("seed 1\npress\ntick 4"), NO_LIMIT).verdict,
              Verdict::NOT_A_RECORDING);
}

TEST(Verify, EntersOnlyRunsThatCrashed)
{
    // Cut short before the crash, the run is not entered.
    const Flight flight = fly_recording(recording("seed 1\npress\ntick 20\n"), NO_LIMIT);
    EXPECT_EQ(flight.verdict, Verdict::FLOWN);
    EXPECT_TRUE(flight.runs.empty());
}

TEST(Verify, StopsAtTheTickLimit)
{
    EXPECT_EQ(fly_recording(recording(HELD), 44).verdict, Verdict::TOO_LONG);
    EXPECT_EQ(fly_recording(recording(HELD), 45 + FRAME_WORK).verdict, Verdict::FLOWN);
    // A frame counts as the simulator and the viewer count it: a file of them is no cheap
    // flight. Ticks asked after the crash fly nothing, and cost nothing.
    EXPECT_EQ(fly_recording(recording(HELD), 45 + FRAME_WORK - 1).verdict, Verdict::TOO_LONG);
    EXPECT_EQ(fly_recording(recording(HELD + "frame\nframe\n"), 45 + 3 * FRAME_WORK).verdict,
              Verdict::FLOWN);
    EXPECT_EQ(fly_recording(recording(HELD + "frame\nframe\n"), 45 + 3 * FRAME_WORK - 1).verdict,
              Verdict::TOO_LONG);
    EXPECT_EQ(fly_recording(recording(HELD + "tick 18446744073709551615\n"), 45 + FRAME_WORK)
                  .verdict,
              Verdict::FLOWN);
}

// Past the first three blocks of seed 1, then let fall: 249 ticks.
const std::string BLOCKS = "seed 1\npress\ntick 31\nrelease\ntick 70\npress\ntick 68\nrelease\n"
                           "tick 1000\nframe\n";

// The one run of a recording, which must have exactly one.
FlownRun only_run(const std::string& text)
{
    const Flight flight = fly_recording(text, NO_LIMIT);
    EXPECT_EQ(flight.verdict, Verdict::FLOWN) << flight.reason << "\n" << text;
    EXPECT_EQ(flight.runs.size(), 1u) << text;
    return flight.runs.empty() ? FlownRun{} : flight.runs[0];
}

TEST(Verify, TheSameInputsInTheSameTunnelAreOneRun)
{
    const FlownRun base = only_run(recording(BLOCKS));
    ASSERT_EQ(base.score, 249u);
    ASSERT_EQ(base.digest.size(), 64u);
    // Written down otherwise, flown the same: each is the same run, and its own recording
    // is the same standard form.
    const std::string same[] = {
        // What the button did already.
        recording("seed 1\npress\npress\ntick 31\nrelease\nrelease\ntick 70\npress\ntick 68\n"
                  "release\ntick 1000\nframe\n"),
        // A press and a release with no tick between.
        recording("seed 1\npress\ntick 31\nrelease\ntick 30\npress\nrelease\ntick 40\npress\n"
                  "tick 68\nrelease\ntick 1000\nframe\n"),
        // Released before the first tick, pressed again before it.
        recording("seed 1\npress\nrelease\npress\ntick 31\nrelease\ntick 70\npress\ntick 68\n"
                  "release\ntick 1000\nframe\n"),
        // Ticks split, none at all, frames and bests that fly nothing, the full pace said.
        recording("seed 1\nspeed 100\npress\ntick 0\ntick 10\nframe\ntick 21\nbest 7\nrelease\n"
                  "tick 70\nspeed 100\npress\ntick 68\nrelease\ntick 3\ntick 5000\nframe\n"),
        // Comments, another version, a program's name: none is the run.
        "# Skarvolt 0.0.1 recording\n# ghost: run of seed 1, score 3\n" + BLOCKS,
        recording("# agent: thief\n# options: --toggle --keys\n# mine\n" + BLOCKS),
        recording("seed 1 # the first\npress\ntick 31\r\nrelease\ntick 70\npress\ntick 68\n"
                  "release\ntick 1000\nframe\n"),
        // The seeds that fly seed 1's tunnel.
        recording("seed 4294967297" + BLOCKS.substr(6)),
        recording("seed 0" + BLOCKS.substr(6)),
    };
    for (const std::string& text : same) {
        const FlownRun run = only_run(text);
        EXPECT_EQ(run.score, 249u) << text;
        EXPECT_EQ(run.seed, 1u) << text;
        EXPECT_EQ(run.digest, base.digest) << text;
        if (!run.agent && !run.toggle) {
            EXPECT_EQ(run.recording, base.recording) << text;
        }
    }
    // Another input, another tunnel, another pace: another run.
    const std::string other[] = {
        recording("seed 1\npress\ntick 32\nrelease\ntick 69\npress\ntick 68\nrelease\ntick 1000\n"
                  "frame\n"),
        recording("seed 1\npress\ntick 31\nrelease\ntick 70\npress\ntick 67\nrelease\ntick 1\n"
                  "press\nrelease\ntick 1000\nframe\n"),
        recording("seed 2" + BLOCKS.substr(6)),
        recording("seed 1\nspeed 50" + BLOCKS.substr(6)),
        recording("# options: --speed 70\n" + BLOCKS),
        recording("seed 1\npress\ntick 31\nspeed 60\nrelease\ntick 70\nspeed 100\npress\ntick 68\n"
                  "release\ntick 1000\nframe\n"),
        // Slowed for a moment between two ticks.
        recording("seed 1\npress\ntick 31\nrelease\nspeed 50\nspeed 100\ntick 70\npress\ntick 68\n"
                  "release\ntick 1000\nframe\n"),
    };
    for (const std::string& text : other)
        EXPECT_NE(only_run(text).digest, base.digest) << text;
    // The served recording is the standard form, and flies to the same run again.
    EXPECT_EQ(base.recording,
              recording("seed 1\npress\ntick 31\nrelease\ntick 70\npress\ntick 68\nrelease\n"
                        "tick 80\nframe\n"));
    for (const std::string& text : {same[3], same[5], other[5], other[6]}) {
        const FlownRun run = only_run(text);
        const FlownRun again = only_run(run.recording);
        EXPECT_EQ(again.digest, run.digest) << text;
        EXPECT_EQ(again.recording, run.recording) << text;
        EXPECT_EQ(again.score, run.score) << text;
        EXPECT_DOUBLE_EQ(again.flight_us, run.flight_us) << text;
        EXPECT_STREQ(run_category(again), run_category(run)) << text;
    }
}

TEST(Verify, ASeedFliesTheTunnelOfItsLow32Bits)
{
    const std::pair<std::uint64_t, std::uint64_t> seeds[] = {
        {5, 5}, {4294967301, 5}, {0, 1}, {1, 1}, {4294967296, 1}, {4294967295, 4294967295},
        {UINT64_MAX, 4294967295}};
    for (const auto& [seed, tunnel] : seeds)
        EXPECT_EQ(tunnel_of_seed(seed), tunnel) << seed;
    const FlownRun five = only_run(recording("seed 5\npress\ntick 100\nframe\n"));
    const FlownRun wide = only_run(recording("seed 4294967301\npress\ntick 100\nframe\n"));
    EXPECT_EQ(wide.seed, 5u);
    EXPECT_EQ(wide.score, five.score);
    EXPECT_EQ(wide.digest, five.digest);
    EXPECT_EQ(wide.recording, recording("seed 5\npress\ntick 45\nframe\n"));
}

TEST(Verify, SaysWhatIsNoRecordingWithoutALine)
{
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01", 20);
    const std::string not_recordings[] = {
        "",
        "\n",
        png,
        "<!DOCTYPE html>\n<html><body>seed 1</body></html>\n",
        "{\"score\": 99999}\n",
        "# my best run\nseed 1\npress\ntick 100\nframe\n",
        "   \nseed 1\npress\ntick 100\nframe\n",
        "\xef\xbb\xbf# Skarvolt 1.0 recording\nseed 1\n",
        std::string("\0seed 1\n", 8),
    };
    for (const std::string& text : not_recordings) {
        const Flight flight = fly_recording(text, NO_LIMIT);
        EXPECT_EQ(flight.verdict, Verdict::NOT_A_RECORDING) << text;
        EXPECT_EQ(flight.reason, "this is not a Skarvolt recording") << text;
    }
    // A script without the header is read as a recording where it begins with an event,
    // and held to a recording's rules by its lines.
    EXPECT_EQ(only_run("seed 1\npress\ntick 100\nframe\n").score, 45u);
    EXPECT_EQ(fly_recording("press\ntick 100\n", NO_LIMIT).reason,
              "line 1: a recording begins with its \"seed\"");
    // What the file holds is never said back unescaped.
    struct Case {
        std::string body;
        const char* reason;
    };
    const Case escaped[] = {
        {"seed 1\n\x1b[2Jpress\n", "line 3: unknown event \"\\x1b[2Jpress\""},
        {"seed 1\npress \xff\n", "line 3: \"press\" takes no argument"},
        {"seed 1\ntick \x89PNG\n", "line 3: tick count \"\\x89PNG\" is not a whole number from 0 "
                                   "to 18446744073709551615"},
    };
    for (const Case& c : escaped)
        EXPECT_EQ(fly_recording(recording(c.body), NO_LIMIT).reason, c.reason) << c.body;
}

TEST(Verify, EveryLineThatDeclaresHowARunWasPlayedCounts)
{
    struct Case {
        const char* body;
        const char* category; // nullptr: refused by the line given
        const char* reason = "";
    };
    const Case cases[] = {
        // Declared after the seed, before the press.
        {"seed 1\n# options from here: --toggle\npress\ntick 100\nframe\n", "assisted"},
        {"seed 1\n# agent: bot\npress\ntick 100\nframe\n", "agent"},
        {"seed 1\n#agent: bot\npress\ntick 100\nframe\n", "standard"},
        {"seed 1\n# agent:bot\npress\ntick 100\nframe\n", "agent"},
        // In the middle of the run, on its last tick, or undone before its next tick.
        {"seed 1\npress\ntick 10\n# agent: bot\ntick 100\nframe\n", "agent"},
        {"seed 1\npress\ntick 100 # options from here: --toggle\nframe\n", "assisted"},
        {"seed 1\npress\ntick 10\n# options from here: --toggle\n# options from here: none\n"
         "tick 100\nframe\n",
         "assisted"},
        {"# options: --toggle\nseed 1\npress\ntick 10\n# options from here: none\ntick 100\n"
         "frame\n",
         "assisted"},
        {"seed 1\npress\ntick 10\nspeed 70\ntick 100\nframe\n", "assisted"},
        {"seed 1\npress\ntick 10\nspeed 50\nspeed 100\ntick 100\nframe\n", "assisted"},
        {"seed 1\npress\ntick 10\n# options from here: --speed 50\n# options from here: none\n"
         "tick 100\nframe\n",
         "assisted"},
        // A pace the session left before the run began is not the run's.
        {"seed 1\nspeed 50\nspeed 100\npress\ntick 100\nframe\n", "standard"},
        // Options where the game never writes them, or longer than the reader takes them
        // whole, would fly a slowed session at the full pace.
        {"seed 1\n# options: --toggle\npress\ntick 100\nframe\n", nullptr,
         "line 3: \"# options:\" below the seed, where the options are \"# options from "
         "here:\""},
        {"seed 1\npress\ntick 100\nframe\n# options: --speed 50\n", nullptr,
         "line 6: \"# options:\" below the seed, where the options are \"# options from "
         "here:\""},
        {"# options from here: --speed 50\nseed 1\npress\ntick 100\nframe\n", nullptr,
         "line 2: \"# options from here:\" above the seed, where the options are "
         "\"# options:\""},
        {"# options: --keys                                                      --speed 50\n"
         "seed 1\npress\ntick 100\nframe\n",
         nullptr, "line 2: the options' comment is longer than the game writes it"},
        // The reader's own fault, when it comes first.
        {"seed 1\nfly\n# options: --toggle\n", nullptr, "line 3: unknown event \"fly\""},
    };
    for (const Case& c : cases) {
        const Flight flight = fly_recording(recording(c.body), NO_LIMIT);
        if (c.category == nullptr) {
            EXPECT_EQ(flight.verdict, Verdict::NOT_A_RECORDING) << c.body;
            EXPECT_EQ(flight.reason, c.reason) << c.body;
            continue;
        }
        ASSERT_EQ(flight.runs.size(), 1u) << c.body << flight.reason;
        EXPECT_STREQ(run_category(flight.runs[0]), c.category) << c.body;
        // Its own recording declares as much.
        const FlownRun alone = only_run(flight.runs[0].recording);
        EXPECT_STREQ(run_category(alone), c.category) << c.body;
    }
}

TEST(Verify, ARunIsFiledByWhatWasDeclaredDuringIt)
{
    // The options change between runs: the first run was toggled, the second not, the
    // third slowed.
    const Flight flight = fly_recording(
        recording("# options: --toggle\n" + HELD
                  + "# options from here: none\nseed 2\npress\ntick 100\nframe\n"
                  + "speed 50\nseed 1\npress\ntick 100\nframe\n"),
        NO_LIMIT);
    ASSERT_EQ(flight.verdict, Verdict::FLOWN) << flight.reason;
    ASSERT_EQ(flight.runs.size(), 3u);
    EXPECT_STREQ(run_category(flight.runs[0]), "assisted");
    EXPECT_STREQ(run_category(flight.runs[1]), "standard");
    EXPECT_STREQ(run_category(flight.runs[2]), "assisted");
    EXPECT_EQ(flight.runs[2].slowest_speed, 50);
    EXPECT_FALSE(flight.runs[2].toggle);
    // The same inputs in one tunnel, at another pace.
    EXPECT_NE(flight.runs[0].digest, flight.runs[2].digest);
}

// Whether the reader takes a seed at the start of a later run.
bool reader_takes_seeds_between_runs()
{
    const std::string text = recording(HELD + "seed 2\npress\n");
    std::FILE* stream = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    ScriptReader reader{.file = stream};
    ScriptEvent event;
    ScriptRead read;
    while ((read = read_event(reader, &event)) == ScriptRead::EVENT) {
    }
    std::fclose(stream);
    return read == ScriptRead::END;
}

TEST(Verify, EntersEachRunThatStartsFromItsSeed)
{
    if (!reader_takes_seeds_between_runs())
        GTEST_SKIP() << "the reader takes a seed only as the first event";
    // The second run starts from its seed; the third flies on from the second's
    // sequence; the fourth is seeded, but a crash's burst drew from the sequence after it.
    const Flight flight = fly_recording(
        recording(HELD + "seed 2\npress\ntick 100\nframe\npress\ntick 100\nframe\n"
                  + "seed 3\nframe\npress\ntick 100\nframe\n"),
        NO_LIMIT);
    ASSERT_EQ(flight.verdict, Verdict::FLOWN) << flight.reason;
    ASSERT_EQ(flight.runs.size(), 2u);
    EXPECT_EQ(flight.runs[0].seed, 1u);
    EXPECT_EQ(flight.runs[1].seed, 2u);
    EXPECT_EQ(flight.runs[1].recording, recording("seed 2\npress\ntick 45\nframe\n"));
    // The last run was not entered: an attempt made for it times no other.
    EXPECT_FALSE(flight.last_run_entered);
}

} // namespace
