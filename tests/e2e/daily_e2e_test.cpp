// The tunnel of the day (skarvolt --daily URL --name NAME) against a small leaderboard of
// the test's own (daily_server.py): a run reaches the board by itself and the title tells
// its rank; a run the server could not take is kept and goes at the next start; a name
// claimed by another is said; a server that never answers leaves the runs' pace alone;
// the desktop entry's action flies the day from the config file, with the one-switch
// controls; and a game without --daily opens no network socket at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "picture.h"
#include "quit.h"
#include "support/files.h"

namespace {

using e2e::Game;
using e2e::Image;
using e2e::Sandbox;
using e2e::XServer;
using test_support::read_file;
using Clock = std::chrono::steady_clock;

// The leaderboard, started in the sandbox and stopped with the test.
class Leaderboard {
public:
    Leaderboard(const Sandbox& box, const std::string& tag, std::vector<std::string> args = {},
                int port = 0)
        : log_(box.path(tag + ".log")), runs_(box.path(tag + "-runs"))
    {
        const std::string port_file = box.path(tag + ".port");
        mkdir(runs_.c_str(), 0700);
        std::vector<std::string> argv{"python3", SKARVOLT_DAILY_SERVER, "--port-file", port_file,
                                      "--log", log_, "--runs", runs_,
                                      "--port", std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> raw;
            for (std::string& a : argv)
                raw.push_back(a.data());
            raw.push_back(nullptr);
            execvp("python3", raw.data());
            _exit(127);
        }
        if (!e2e::wait_until([&] { return test_support::exists(port_file); }))
            throw std::runtime_error("the leaderboard did not start");
        port_ = std::stoi(read_file(port_file).value_or("0"));
        url_ = "http://127.0.0.1:" + std::to_string(port_);
    }
    ~Leaderboard() { stop(); }

    void stop()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    const std::string& url() const { return url_; }
    int port() const { return port_; }
    // Each request, one JSON line.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> lines;
        std::istringstream in(read_file(log_).value_or(""));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::vector<std::string> runs_posted() const
    {
        std::vector<std::string> posts;
        for (const std::string& line : requests())
            if (line.find("\"path\": \"/api/runs\"") != std::string::npos)
                posts.push_back(line);
        return posts;
    }
    // The body of the n-th run posted, from 1.
    std::string run_body(int n) const
    {
        return read_file(runs_ + "/" + std::to_string(n) + ".txt").value_or("");
    }

private:
    std::string log_, runs_, url_;
    int port_ = 0;
    pid_t pid_ = -1;
};

std::string queue_folder(const Sandbox& box)
{
    return box.home() + "/.local/state/skarvolt/daily";
}

std::string queued(const Sandbox& box)
{
    return test_support::exists(queue_folder(box)) ? test_support::list_dir(queue_folder(box))
                                                   : "";
}

bool title_is(XServer& x, Window w, const std::string& title,
              e2e::Millis timeout = e2e::DEFAULT_TIMEOUT)
{
    return e2e::wait_until([&] { return x.title(w) == title; }, timeout);
}

// The crashes that skarvolt-sim's replay of a recording shows.
std::string replayed_crashes(const Sandbox& box, const std::string& recording)
{
    const std::string file = box.path("replayed.txt");
    test_support::write_file(file, recording);
    const std::string trace = box.path("trace");
    const std::string command =
        std::string(SKARVOLT_SIM_BINARY) + " " + file + " > " + trace + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << read_file(trace).value_or("");
    std::string crashes;
    std::istringstream lines(read_file(trace).value_or(""));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("crash "))
            crashes += line + "\n";
    return crashes;
}

std::string field(const std::string& json_line, const std::string& name)
{
    const std::string key = "\"" + name + "\": ";
    const std::size_t at = json_line.find(key);
    if (at == std::string::npos)
        return "";
    const std::size_t start = at + key.size();
    if (json_line[start] != '"')
        return json_line.substr(start, json_line.find_first_of(",}", start) - start);
    return json_line.substr(start + 1, json_line.find('"', start + 1) - start - 1);
}

// The lines of the game's own on standard error (not the score file's, which name a path).
std::string said(Game& game)
{
    std::string lines_said;
    std::istringstream lines(game.err());
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("skarvolt: "))
            lines_said += line + "\n";
    return lines_said;
}

TEST(Daily, AHeldRunIsOnTheBoardWithinThreeSecondsOfItsCrashAndTheNameKeepsItsKey)
{
    XServer x;
    Sandbox box;
    Leaderboard board(box, "board");
    Game game(box, {.args = {"--daily", board.url(), "--name", "ann"}}, &x);
    const Window w = game.window();
    e2e::held_run_crash(x, game, box);
    // The answer's place on today's board, within 3 s of the crash.
    EXPECT_TRUE(title_is(x, w, "rank 1 of 1 today", e2e::Millis(3000))) << x.title(w);

    // The day's tunnel, an attempt at the press, and the run sent timed with it.
    const auto requests = board.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_NE(requests[0].find("\"path\": \"/api/daily\""), std::string::npos) << requests[0];
    EXPECT_NE(requests[1].find("\"path\": \"/api/attempts\""), std::string::npos) << requests[1];
    EXPECT_NE(requests[1].find("{\\\"seed\\\":4242}"), std::string::npos) << requests[1];
    const auto posts = board.runs_posted();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_TRUE(field(posts[0], "query").starts_with("name=ann&attempt=")) << posts[0];
    EXPECT_EQ(field(posts[0], "key"), "null") << posts[0];
    // The run's own recording: from its seed line, flown to its score by the simulator.
    const std::string body = board.run_body(1);
    EXPECT_EQ(body.rfind(e2e::RECORDING_HEADER + "seed 4242\n", 0), 0u) << body;
    EXPECT_EQ(replayed_crashes(box, body), "crash 45\n") << body;
    EXPECT_EQ(queued(box), "");

    // The key the server gave the name is kept, private, and goes with the next run.
    const std::string keys = box.home() + "/.config/skarvolt/keys";
    struct stat st {};
    ASSERT_EQ(lstat(keys.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string kept = read_file(keys).value_or("");
    ASSERT_EQ(kept.rfind(board.url() + " ", 0), 0u) << kept;
    const std::string key = kept.substr(board.url().size() + 1, 64);
    EXPECT_EQ(kept, board.url() + " " + key + " ann\n");

    x.release();
    x.press(200, 150);
    ASSERT_TRUE(e2e::wait_until([&] { return board.runs_posted().size() == 2; }));
    EXPECT_EQ(field(board.runs_posted()[1], "key"), key);
    EXPECT_TRUE(title_is(x, w, "rank 1 of 1 today"));
    x.release();
    e2e::quit(x, game);
    EXPECT_EQ(said(game), "");
}

#ifdef SKARVOLT_SERVER_BINARY
// The same against the real leaderboard: the run is on the day's board, timed by the
// attempt the game opened at its press.
TEST(Daily, TheLeaderboardTimesTheRunOnTheDaysBoard)
{
    XServer x;
    Sandbox box;
    const std::string out = box.path("server.out");
    const pid_t server = fork();
    if (server == 0) {
        if (std::freopen(out.c_str(), "w", stdout) == nullptr
            || std::freopen(box.path("server.err").c_str(), "w", stderr) == nullptr)
            _exit(127);
        execl(SKARVOLT_SERVER_BINARY, SKARVOLT_SERVER_BINARY, "--listen", "127.0.0.1:0",
              "--data", box.path("board").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::string start = "listening on http://127.0.0.1:";
    std::string line;
    const bool started = e2e::wait_until([&] {
        line = read_file(out).value_or("");
        return line.find(',', line.find(start)) != std::string::npos;
    });
    std::string url;
    if (started) {
        const std::size_t at = line.find(start) + start.size() - std::string("127.0.0.1:").size();
        url = "http://" + line.substr(at, line.find(',', at) - at);
    }
    if (started) {
        Game game(box, {.args = {"--daily", url, "--name", "ann"}}, &x);
        const Window w = game.window();
        e2e::held_run_crash(x, game, box);
        EXPECT_TRUE(title_is(x, w, "rank 1 of 1 today", e2e::Millis(3000))) << x.title(w);
        const std::time_t now = std::time(nullptr);
        std::tm parts{};
        gmtime_r(&now, &parts);
        char day[16];
        std::strftime(day, sizeof day, "%Y-%m-%d", &parts);
        const std::string answer = box.path("day.json");
        const std::string command = "curl -s " + url + "/api/days/" + day + " > " + answer;
        EXPECT_EQ(std::system(command.c_str()), 0);
        const std::string board = read_file(answer).value_or("");
        EXPECT_NE(board.find("\"name\":\"ann\",\"rank\":1,\"score\":45,\"timed\":true"),
                  std::string::npos)
            << board;
        x.release();
        e2e::quit(x, game);
        EXPECT_EQ(said(game), "");
    }
    ::kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    ASSERT_TRUE(started) << line << read_file(box.path("server.err")).value_or("");
}
#endif

TEST(Daily, ARunTheServerCannotTakeIsKeptAndSentAtTheNextStart)
{
    XServer x;
    Sandbox box;
    int port = 0;
    {
        Leaderboard board(box, "first");
        port = board.port();
        Game game(box, {.args = {"--daily", board.url(), "--name", "ann"}}, &x);
        const Window w = game.window();
        board.stop();
        // The game plays on: the run crashes as ever, and is kept.
        e2e::held_run_crash(x, game, box);
        EXPECT_TRUE(title_is(x, w, "run kept, to send later")) << x.title(w);
        const std::string files = queued(box);
        ASSERT_NE(files, "");
        ASSERT_EQ(files.find(' '), std::string::npos) << files;
        EXPECT_EQ(replayed_crashes(box, read_file(queue_folder(box) + "/" + files).value_or("")),
                  "crash 45\n");
        EXPECT_NE(game.err().find("it is kept to send later\n"), std::string::npos) << game.err();
        x.release();
        e2e::quit(x, game);
    }
    // The next start sends it, untimed, without a press.
    Leaderboard board(box, "second", {}, port);
    Game game(box, {.args = {"--daily", board.url(), "--name", "ann"}}, &x);
    game.window();
    ASSERT_TRUE(e2e::wait_until([&] { return board.runs_posted().size() == 1; }));
    EXPECT_EQ(field(board.runs_posted()[0], "query"), "name=ann");
    EXPECT_EQ(replayed_crashes(box, board.run_body(1)), "crash 45\n");
    EXPECT_TRUE(e2e::wait_until([&] { return queued(box).empty(); })) << queued(box);
    e2e::quit(x, game);
}

TEST(Daily, ANameClaimedByAnotherIsSaidOnceAndTheRunIsNotKept)
{
    XServer x;
    Sandbox box;
    Leaderboard board(box, "board", {"--claim", "ann=" + std::string(64, 'a')});
    Game game(box, {.args = {"--daily", board.url(), "--name", "ann"}}, &x);
    const Window w = game.window();
    e2e::held_run_crash(x, game, box);
    EXPECT_TRUE(title_is(x, w, "the name ann is taken")) << x.title(w);
    // One line of the game's own (the others name the score file, which the crash made).
    EXPECT_EQ(said(game),
              "skarvolt: the name ann is taken at " + board.url() + ": choose another with --name\n");
    EXPECT_EQ(queued(box), "");
    EXPECT_FALSE(test_support::exists(box.home() + "/.config/skarvolt/keys"));
    x.release();
    e2e::quit(x, game);
}

bool run_shown(const Image& image)
{
    return !e2e::shows_burst(image, 0, image.height)
           && e2e::count_pixels(image, 0, 0, image.width, image.height,
                                [](e2e::Rgb c) { return c == e2e::GREEN; })
                  > 0;
}

// The time from a press to the first picture of its crash, for `runs` held runs.
std::vector<double> held_run_times(XServer& x, Game& game, int runs)
{
    const Window w = game.window();
    x.settled_image(w, e2e::shows_text);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        x.press(200, 150);
        x.wait_for_image(w, run_shown);
        x.wait_for_image(w, e2e::shows_burst_above);
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        x.release();
    }
    std::sort(times.begin(), times.end());
    return times;
}

TEST(Daily, AServerThatNeverAnswersLeavesTheRunsPaceAlone)
{
    XServer x;
    constexpr int RUNS = 3;
    Sandbox control_box;
    Game control(control_box, {}, &x);
    const double control_time = held_run_times(x, control, RUNS)[RUNS / 2];
    e2e::quit(x, control);

    Sandbox box;
    Leaderboard board(box, "board", {"--hang"});
    Game game(box, {.args = {"--daily", board.url(), "--name", "ann"}}, &x);
    const double daily_time = held_run_times(x, game, RUNS)[RUNS / 2];
    // Every run's attempt and send wait on the server, and none of its ticks does.
    EXPECT_GE(board.requests().size(), 2u);
    EXPECT_LT(daily_time, control_time * 1.5) << daily_time << " s against " << control_time;
    game.kill();
}

TEST(Daily, TheDesktopEntrysActionFliesTheDayFromTheConfigWithOneSwitch)
{
    // The entry's "Tunnel of the day" action.
    std::ifstream entry(SKARVOLT_DESKTOP_FILE);
    std::string line, group, exec;
    while (std::getline(entry, line)) {
        if (line.starts_with("["))
            group = line;
        else if (group == "[Desktop Action daily]" && line.starts_with("Exec="))
            exec = line.substr(5);
    }
    ASSERT_EQ(exec, "skarvolt --daily");

    XServer x;
    Sandbox box;
    Leaderboard board(box, "board");
    mkdir((box.home() + "/.config").c_str(), 0700);
    mkdir((box.home() + "/.config/skarvolt").c_str(), 0700);
    test_support::write_file(box.home() + "/.config/skarvolt/daily.conf",
                             "# the day's board\nurl=" + board.url() + "\nname=bo\n");
    Game game(box, {.args = {"--daily", "--toggle", "--speed", "70", "--keys"}}, &x);
    const Window w = game.window();
    x.settled_image(w, e2e::shows_text);
    // One key, once: the toggled thrust climbs until the crash.
    x.key("Return");
    EXPECT_TRUE(title_is(x, w, "rank 1 of 1 today")) << x.title(w) << game.err();
    ASSERT_EQ(board.runs_posted().size(), 1u);
    EXPECT_TRUE(field(board.runs_posted()[0], "query").starts_with("name=bo&attempt="));
    const std::string body = board.run_body(1);
    EXPECT_EQ(body.rfind(e2e::RECORDING_HEADER + "# options: --toggle --speed 70 --keys\n"
                                                 "seed 4242\nspeed 70\n", 0),
              0u)
        << body;
    EXPECT_EQ(replayed_crashes(box, body), "crash 45\n") << body;
    e2e::quit(x, game);
}

TEST(Daily, WithoutDailyTheGameOpensNoNetworkSocket)
{
    XServer x;
    Sandbox box;
    Game game(box, {.preload = {SKARVOLT_NO_NETWORK}}, &x);
    e2e::held_run_crash(x, game, box);
    x.release();
    e2e::quit(x, game);

    // The filter does catch a game that opens one.
    Sandbox daily_box;
    Leaderboard board(daily_box, "board");
    Game daily(daily_box, {.args = {"--daily", board.url(), "--name", "ann"},
                           .preload = {SKARVOLT_NO_NETWORK}},
               &x);
    const auto status = daily.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->code, SIGSYS);
}

} // namespace
