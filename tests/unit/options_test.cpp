// The command line's one reader, as every program reads its table of options with it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/options.h"

namespace {

// Of the entries written out here, only --proxy ends with true, and it is the one the tests give
// twice without refusal; --listen given twice is refused. --speed's 50 and 100 are the bounds that
// refuse 49.
const Option OPTIONS[] = {
    {"--listen", nullptr, "HOST:PORT", "HOST:PORT", nullptr, 0, 0, "where"},
    {"--speed", nullptr, "PERCENT", "a percentage", "a whole percentage from 50 to 100", 50,
     100, "pace"},
    seed_option("seed"),
    {"--proxy", nullptr, "ADDRESS", "an address", nullptr, 0, 0, "proxy", true},
    {"--quiet", nullptr, nullptr, nullptr, nullptr, 0, 0, "quiet"},
    VERSION_OPTION,
    HELP_OPTION,
};
// "prog" begins every refusal, and the usage text is what --help output begins with in the tests
// below.
const CommandLine LINE = {"prog", OPTIONS, "usage: prog\n", "", 17};

struct Read {
    // The command line read: what the options given point into, as a program's argv
    // lives as long as the program.
    std::vector<std::string> args;
    // GO, REFUSED or ANSWERED: whether the program goes on, was refused, or was answered with help
    // or version.
    Reading reading;
    std::vector<std::string> words;  // what is left after the program's name
    std::string out, err;
};

// The given options land in given; the Read returned holds the args that given's texts point into.
Read read(std::vector<std::string> given_args, OptionsGiven* given)
{
    Read result;
    std::vector<std::string>& args = result.args;
    args = std::move(given_args);
    // The program's name goes where argv[0] goes, so the words are read back from index 1.
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    // Ends argv with a null pointer as a C argv does; argc counts only the real arguments.
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    // Both streams are captured so tests can check that refusals go to stderr and help or version
    // to stdout.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    result.reading = read_command_line(LINE, &argc, argv.data(), given);
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    // read_command_line lowers argc as it takes options out, so argv[1] up to argc holds only the
    // words left.
    for (int i = 1; i < argc; ++i)
        result.words.emplace_back(argv[i]);
    return result;
}

// Options are taken out of argv wherever they stand, in both the "--name value" and "--name=value"
// forms, and a lone "-" stays behind as a word; --seed takes the full 64-bit range.
TEST(Options, TakenOutWithTheWordsLeftInOrder)
{
    OptionsGiven given(OPTIONS);
    const Read r = read({"a", "--proxy", "p1", "--speed=70", "-", "--quiet", "--proxy=p2",
                         "--seed", "18446744073709551615", "b"},
                        &given);
    ASSERT_EQ(r.reading, Reading::GO) << r.err;
    EXPECT_EQ(r.words, (std::vector<std::string>{"a", "-", "b"}));
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(given["--listen"].given);
    EXPECT_EQ(given["--speed"].number, 70u);
    EXPECT_EQ(given["--seed"].number, UINT64_MAX);
    EXPECT_TRUE(given["--quiet"].given);
    // Every use of an option given again, with where it stood.
    const auto& proxies = given["--proxy"].uses;
    ASSERT_EQ(proxies.size(), 2u);
    EXPECT_STREQ(proxies[0].text, "p1");
    EXPECT_STREQ(proxies[1].text, "p2");
    // Each use records its place, so p1 is seen to stand before --speed and p2 after it.
    EXPECT_LT(proxies[0].place, given["--speed"].uses.at(0).place);
    EXPECT_GT(proxies[1].place, given["--speed"].uses.at(0).place);
}

// "--listen=" counts as no value, and "--quiet=1" is unknown because --quiet takes no value.
TEST(Options, RefusalsAreOneLineNamingTheOption)
{
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--listen"}, "prog: --listen needs HOST:PORT\n"},
        {{"--listen="}, "prog: --listen needs HOST:PORT\n"},
        {{"--listen", "a", "--listen=b"}, "prog: --listen given twice\n"},
        {{"--speed", "49"}, "prog: --speed takes a whole percentage from 50 to 100\n"},
        {{"--speed", ""}, "prog: --speed takes a whole percentage from 50 to 100\n"},
        {{"--seed", "18446744073709551616"},
         "prog: --seed takes a whole number from 0 to 18446744073709551615\n"},
        // A mistyped option: the nearest in edits, and of two as near the one that
        // begins as it does.
        {{"--lisen", "x"}, "prog: unknown option --lisen (the nearest is --listen; --help lists them)\n"},
        {{"--seeed"}, "prog: unknown option --seeed (the nearest is --seed; --help lists them)\n"},
        {{"--quiet=1"}, "prog: unknown option --quiet=1 (the nearest is --quiet; --help lists them)\n"},
        {{"-V"}, "prog: unknown option -V (the nearest is -v; --help lists them)\n"},
    };
    for (const auto& c : cases) {
        // A fresh OptionsGiven each case, so no use carries over into the next.
        OptionsGiven given(OPTIONS);
        const Read r = read(c.args, &given);
        EXPECT_EQ(r.reading, Reading::REFUSED) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
    }
}

// Help and version are answered even when another argument would be refused, and -v or --version
// wins over -h in either order.
TEST(Options, HelpAndVersionAnsweredFirstTheVersionWinning)
{
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--bogus", "-h"}, "usage: prog\n"},
        {{"--listen", "--help"}, "usage: prog\n"},
        {{"-h", "--version"}, "Skarvolt "},
        {{"--speed", "1", "-v"}, "Skarvolt "},
    };
    for (const auto& c : cases) {
        OptionsGiven given(OPTIONS);
        const Read r = read(c.args, &given);
        EXPECT_EQ(r.reading, Reading::ANSWERED) << testing::PrintToString(c.args);
        // rfind at position 0 returning 0 means the output begins with the expected text.
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    // The summary lists every option, a long one's help on a line of its own.
    testing::internal::CaptureStdout();
    print_help(LINE, stdout);
    const std::string help = testing::internal::GetCapturedStdout();
    // "--listen HOST:PORT" is too wide for the help column, so its help goes on the next line;
    // "--quiet" fits beside its help.
    EXPECT_NE(help.find("\n  --listen HOST:PORT\n                 where\n"), std::string::npos)
        << help;
    EXPECT_NE(help.find("\n  --quiet        quiet\n"), std::string::npos) << help;
}

} // namespace
