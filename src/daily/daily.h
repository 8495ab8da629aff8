// Playing the tunnel of the day (skarvolt --daily URL --name NAME): the day's seed asked
// of the leaderboard at start, an attempt opened as each run starts, and each finished run
// kept in the queue (daily/queue.h) and sent. Everything that touches the network runs on
// a thread of its own: the window's thread only hands it work and picks up the title it
// leaves, so a run's ticks never wait on the network, whatever the server does.
#pragma once

#include <cstdint>
#include <string>

#include "cli/options.h"

struct DailyOptions {
    bool on = false;
    std::string url;   // the server, "http://host:port" (a path after it is kept)
    std::string name;  // the name the runs go under
};

// Takes "--daily [URL]" (or --daily=URL) and "--name NAME" (or --name=NAME) out of the
// arguments, as the rows `daily` and `name` of the game's table of options say them. A
// word after --daily that does not start with '-' is its URL. False, after one line, when
// one is given twice, --name has no name or comes without --daily.
bool take_daily_options(int* argc, char** argv, const Option& daily, const Option& name,
                        DailyOptions* options);

// Fills in from daily.conf what the command line left out, and checks what the game would
// send: an http:// or https:// address and a name without control characters. False,
// after one line, when --daily cannot go on (a build without libcurl among them).
bool complete_daily_options(DailyOptions* options);

// Asks the server for the tunnel of the day, waiting a few seconds at most: before the
// window opens, the one wait on the network there is. False, after one line, when no
// tunnel came back.
bool ask_daily_tunnel(const DailyOptions& options, std::uint64_t* seed, std::string* day);

// Starts the thread that talks to the server. It first sends the runs that earlier games
// kept (untimed: their attempts are gone).
void start_daily(const DailyOptions& options, std::uint64_t seed);

// A run starts (its press): an attempt is opened for it.
void daily_run_started();
// The run that started last has crashed, and this is its recording alone: it is kept in
// the queue at once, then sent with its attempt.
void daily_run_finished(const std::string& recording);

// The window's title when it has news since it was last asked ("rank 2 of 5 today",
// "sending your run..."), for the window's thread to show.
bool daily_title(std::string* title);

// Waits, at most `seconds`, for what is being sent; what is not sent by then stays in the
// queue for the next start.
void finish_daily(double seconds);

// For the tests: the pieces of an answer the game reads.
struct RunAnswer {
    std::string key;     // "" when the run claimed no name
    long rank = 0;       // today's rank, and how many names today's board holds (0: not
    long of = 0;         // on today's board)
    std::string error;   // a refusal's reason
};
RunAnswer read_run_answer(const std::string& body);
bool read_daily_answer(const std::string& body, std::uint64_t* seed, std::string* day);
