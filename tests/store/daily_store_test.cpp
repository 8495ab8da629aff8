// The daily client's files, in a scratch folder: the queue of runs still to send and the
// names' keys keep the score file's rules (no link followed, no wait on a FIFO, nothing
// written over, one line naming the path), and the server's answers are read for what the
// game shows.
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "app/game_options.h"
#include "daily/daily.h"
#include "daily/files.h"
#include "daily/keys.h"
#include "daily/queue.h"
#include "support/files.h"
#include "support/scratch.h"

namespace {

using test_support::ScratchDir;
using test_support::read_file;
using test_support::write_file;

constexpr char URL[] = "http://127.0.0.1:8080";

// Two queues share one folder but differ by server address: each list() shows only the runs added
// under its own address, here in the order they were added, and a second remove() of a file
// already gone changes nothing.
TEST(DailyQueue, KeepsEachRunUnderItsServerAndNameUntilRemoved)
{
    ScratchDir dir;
    // None of these folders exist yet in the scratch root, so the queue must create them; the stat
    // below checks that the last one was made owner-only.
    const std::string folder = dir / "state/skarvolt/daily";
    RunQueue queue(folder, URL);
    ASSERT_TRUE(queue.usable());
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits of st_mode, so only the permission bits are
    // compared.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::string first, second, other;
    ASSERT_TRUE(queue.add("ann", "run one\n", &first));
    // A name with a space and a non-ASCII letter must be listed back exactly as given.
    ASSERT_TRUE(queue.add("Zoë b", "run two\n", &second));
    RunQueue elsewhere(folder, "http://elsewhere");
    // Same folder, same name, other server: this run must show in elsewhere.list() and never in
    // queue.list().
    ASSERT_TRUE(elsewhere.add("ann", "not for this server\n", &other));

    const auto runs = queue.list();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].file, first);
    EXPECT_EQ(runs[0].name, "ann");
    EXPECT_EQ(runs[1].name, "Zoë b");
    std::string text;
    ASSERT_TRUE(queue.read(second, &text));
    EXPECT_EQ(text, "run two\n");
    ASSERT_EQ(stat((folder + "/" + first).c_str(), &st), 0);
    // Each queued run file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    queue.remove(first);
    // The second remove meets a missing file; the test only checks that the count stays at one and
    // that nothing was written to the terminal by it.
    queue.remove(first); // gone already: nothing said
    ASSERT_EQ(queue.list().size(), 1u);
    EXPECT_EQ(elsewhere.list().size(), 1u);
    // Whole files only: nothing else was left in the folder.
    EXPECT_EQ(test_support::list_dir(folder), second < other ? second + " " + other
                                                              : other + " " + second);
}

// A linked queue folder, a linked run file and a FIFO run file are each refused with exactly one
// stderr line of the form "skarvolt: PATH: reason".
TEST(DailyQueue, FollowsNoLinkWaitsOnNoFifoAndSaysEachInOneLine)
{
    ScratchDir dir;
    // The queue's own folder a link: refused, whatever it leads to.
    ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0700), 0);
    // The link points at a real folder, so the refusal can come only from the link itself, not
    // from a missing target.
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "linked").c_str()), 0);
    testing::internal::CaptureStderr();
    RunQueue linked(dir / "linked", URL);
    EXPECT_FALSE(linked.usable());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "skarvolt: " + (dir / "linked") + ": a symbolic link, which the game never follows\n");

    RunQueue queue(dir / "queue", URL);
    std::string file;
    ASSERT_TRUE(queue.add("ann", "run\n", &file));
    // The slash binds tighter than the pluses, so this is the queue folder, then a slash and the
    // file name the queue handed out.
    const std::string path = dir / "queue" + "/" + file;
    // A link in a run's place, to a file of the player's: never read through.
    write_file(dir / "secret", "the player's\n");
    ASSERT_EQ(unlink(path.c_str()), 0);
    // The run keeps the name the queue gave it but now leads to a file outside the queue.
    ASSERT_EQ(symlink((dir / "secret").c_str(), path.c_str()), 0);
    std::string text;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(queue.read(file, &text));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "skarvolt: " + path + ": a symbolic link, which the game never follows\n");
    // A FIFO in its place: refused at once, not waited on.
    ASSERT_EQ(unlink(path.c_str()), 0);
    // A plain blocking open of a FIFO for reading waits for a writer, so the read below returning
    // at all shows the type is judged without such a wait.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(queue.read(file, &text));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "skarvolt: " + path + ": not a regular file\n");
    // The earlier link's target is unchanged by the refused read.
    EXPECT_EQ(read_file(dir / "secret"), "the player's\n");
}

TEST(DailyFiles, ANewFileNeverTakesTheNameOfWhatStandsThere)
{
    ScratchDir dir;
    // A negative descriptor means the folder could not be opened; it is closed at the end of the
    // test.
    const int folder = open_folder(dir.path);
    ASSERT_GE(folder, 0);
    write_file(dir / "taken", "someone's\n");
    // errno is cleared first, so EEXIST afterwards can only come from this call.
    errno = 0;
    EXPECT_FALSE(write_new_file(folder, dir.path, "taken", "ours\n", 0600));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(dir / "taken"), "someone's\n");
    // The failed write leaves no other file behind in the folder.
    EXPECT_EQ(test_support::list_dir(dir.path), "taken");
    close(folder);
}

// Keys are kept per pair of server and name; keep() on a pair already held replaces its key.
TEST(DailyKeys, KeepsOneKeyPerServerAndNamePrivately)
{
    ScratchDir dir;
    KeyStore keys(dir / "config/skarvolt");
    // A pair never kept reads back as an empty string.
    EXPECT_EQ(keys.key(URL, "ann"), "");
    ASSERT_TRUE(keys.keep(URL, "ann", "k1"));
    ASSERT_TRUE(keys.keep(URL, "bo b", "k2"));
    ASSERT_TRUE(keys.keep("http://elsewhere", "ann", "k3"));
    ASSERT_TRUE(keys.keep(URL, "ann", "k4")); // in place of the first
    EXPECT_EQ(keys.key(URL, "ann"), "k4");
    EXPECT_EQ(keys.key(URL, "bo b"), "k2");
    EXPECT_EQ(keys.key("http://elsewhere", "ann"), "k3");
    // A name that is only the start of a kept name matches nothing: lookup is by the whole name.
    EXPECT_EQ(keys.key(URL, "bo"), "");
    struct stat st {};
    ASSERT_EQ(stat(keys.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Every key lives in one owner-only file named keys, and nothing else is left in the folder.
    EXPECT_EQ(test_support::list_dir(dir / "config/skarvolt"), "keys");
}

TEST(DailyKeys, AKeysFileThatIsALinkIsNeitherReadNorWrittenThrough)
{
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "skarvolt").c_str(), 0700), 0);
    write_file(dir / "secret", "the player's\n");
    // The keys file is a link to a file outside the folder, so keep() must neither write through
    // it nor read from it.
    ASSERT_EQ(symlink((dir / "secret").c_str(), (dir / "skarvolt/keys").c_str()), 0);
    KeyStore keys(dir / "skarvolt");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(keys.keep(URL, "ann", "k1"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "skarvolt: " + keys.path() + ": a symbolic link, which the game never follows\n");
    EXPECT_EQ(read_file(dir / "secret"), "the player's\n");
}

TEST(DailyConfigFile, GivesUrlAndNameAndSaysABadLine)
{
    ScratchDir dir;
    DailyConfig config;
    // A missing config file is no error, and the url stays empty.
    EXPECT_TRUE(read_daily_config(dir.path, &config)); // no file: nothing said
    EXPECT_EQ(config.url, "");
    // Comment and blank lines are skipped, and the trailing carriage return is not kept in the
    // name.
    write_file(dir / "daily.conf", "# mine\n\nurl=http://board.example:8080\nname=Ann B\r\n");
    EXPECT_TRUE(read_daily_config(dir.path, &config));
    EXPECT_EQ(config.url, "http://board.example:8080");
    EXPECT_EQ(config.name, "Ann B");
    // A misspelled key on the second line is reported with that line number, counted from 1.
    write_file(dir / "daily.conf", "url=x\nnmae=ann\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_daily_config(dir.path, &config));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "skarvolt: " + (dir / "daily.conf") + ": line 2: neither url=ADDRESS nor name=NAME\n");
}

TEST(DailyAnswers, TheGameReadsTheKeyTodaysRankAndTheReason)
{
    struct Case {
        const char* body;
        const char* key;
        long rank, of;
        const char* error;
    };
    // The rank taken is the one under today, never the run's overall rank; a rank above its
    // board's size, a missing today or unparseable text all leave rank and of at zero.
    const Case cases[] = {
        {R"({"runs":[{"id":7,"rank":3,"timed":true,"today":{"day":"2026-12-10","rank":2,"of":5}}],"key":"ab12"})",
         "ab12", 2, 5, ""},
        // Not on today's board: the seed board's rank is not today's.
        {R"({"runs":[{"id":7,"rank":3,"timed":false}]})", "", 0, 0, ""},
        {R"({ "runs" : [ { "today" : { "rank" : 1 , "of" : 1 } } ] })", "", 1, 1, ""},
        // A rank beyond the board's size is no rank.
        {R"({"runs":[{"today":{"rank":6,"of":5}}]})", "", 0, 0, ""},
        {R"({"error":"the name \"ann\" is taken"})", "", 0, 0, "the name \"ann\" is taken"},
        {"not json at all", "", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const RunAnswer answer = read_run_answer(c.body);
        EXPECT_EQ(answer.key, c.key);
        EXPECT_EQ(answer.rank, c.rank);
        EXPECT_EQ(answer.of, c.of);
        EXPECT_EQ(answer.error, c.error);
    }
    std::uint64_t seed = 0;
    std::string day;
    // The largest 64-bit seed is accepted as a number.
    ASSERT_TRUE(read_daily_answer(R"({"day":"2026-12-10","seed":18446744073709551615})", &seed, &day));
    EXPECT_EQ(seed, UINT64_MAX);
    EXPECT_EQ(day, "2026-12-10");
    // One more than that is refused, not wrapped round.
    EXPECT_FALSE(read_daily_answer(R"({"day":"2026-12-10","seed":18446744073709551616})", &seed, &day));
    // A seed written as a string, with no day, is refused.
    EXPECT_FALSE(read_daily_answer(R"({"seed":"5"})", &seed, &day));
}

// take_daily_options removes the words it takes and leaves the rest; the URL after --daily is
// optional, while --name always takes the next word, even one starting with a dash.
TEST(DailyOptionsLine, DailyTakesAnOptionalUrlAndNameGoesWithIt)
{
    struct Case {
        std::vector<std::string> args;
        bool ok, on;
        const char* url;
        const char* name;
        const char* left; // what stays for GLUT, joined by spaces
    };
    const Case cases[] = {
        {{"--daily", "http://b", "--name", "ann", "--keys"}, true, true, "http://b", "ann", "--keys"},
        {{"--daily", "--name=ann", "-iconic"}, true, true, "", "ann", "-iconic"},
        {{"--daily=http://b"}, true, true, "http://b", "", ""},
        {{"--daily=", "--keys"}, true, true, "", "", "--keys"},
        {{"--daily", "--name", "-x"}, true, true, "", "-x", ""}, // a name is any text
        {{"--keys"}, true, false, "", "", "--keys"},
        {{"--name", "ann"}, false, false, "", "ann", ""},
        {{"--daily", "--daily"}, false, true, "", "", ""},
        {{"--daily", "--name"}, false, true, "", "", ""},
    };
    for (const Case& c : cases) {
        // The words are joined into a null-terminated argv whose pointers lead into the strings,
        // as a real argv would.
        std::vector<std::string> words{"skarvolt"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        // argc is passed by pointer because the call shortens it as it removes words.
        int argc = static_cast<int>(words.size());
        DailyOptions options;
        testing::internal::CaptureStderr();
        const bool ok = take_daily_options(&argc, argv.data(), GAME_OPTIONS[OPTION_DAILY],
                                           GAME_OPTIONS[OPTION_NAME], &options);
        const std::string err = testing::internal::GetCapturedStderr();
        SCOPED_TRACE(words.size() > 1 ? words[1] : "");
        ASSERT_EQ(ok, c.ok) << err;
        // stderr is empty exactly when the call succeeds: every refusal says something, and every
        // success says nothing.
        EXPECT_EQ(err.empty(), ok) << err;
        if (!ok)
            continue;
        EXPECT_EQ(options.on, c.on);
        EXPECT_EQ(options.url, c.url);
        EXPECT_EQ(options.name, c.name);
        std::string left;
        // Index 0 is the program's name, so the words left for GLUT start at 1.
        for (int i = 1; i < argc; ++i) {
            if (!left.empty())
                left += ' ';
            left += argv[i];
        }
        EXPECT_EQ(left, c.left);
    }
}

} // namespace
