/*
 * Reports finished runs to a leaderboard server over HTTP without holding up the game: the
 * window's thread hands jobs over, and one detached sender thread takes them in order, opening a
 * timed attempt when a run starts and sending its recording when it ends. Each finished run is
 * first written to an on-disk RunQueue, so a run the server could not take is sent again by a
 * later FLUSH, in this session or the next. The mutex guards the job list, the busy flag and the
 * title, which the sender sets and daily_title hands out once. The command-line helpers run first
 * (take_daily_options, complete_daily_options, ask_daily_tunnel), then start_daily; every later
 * call does nothing until start_daily has run.
 */
#include "daily/daily.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "daily/http.h"
#include "daily/keys.h"
#include "daily/queue.h"

namespace {

// How long a request may take in all; the start's question for the day's tunnel waits
// on it before the window opens, so it is short.
constexpr long ASK_TIMEOUT_S = 5;
// Sending and opening an attempt wait on the sender thread only, so they get a longer limit.
constexpr long SEND_TIMEOUT_S = 15;

// ---- the few fields of the server's JSON answers the game reads ----

// Where the value of "field" starts, at or after from; npos when there is none.
std::size_t json_value(const std::string& body, const char* field, std::size_t from = 0)
{
    // Searches for the quoted name followed by optional blanks and a colon; an occurrence not
    // followed by ":" (the same text as a string value) is skipped. Example: in
    // {"today":{"rank":3}}, json_value(body, "rank") is the index of the 3.
    const std::string quoted = std::string("\"") + field + "\"";
    for (std::size_t at = body.find(quoted, from); at != std::string::npos;
         at = body.find(quoted, at + 1)) {
        std::size_t p = at + quoted.size();
        while (p < body.size() && (body[p] == ' ' || body[p] == '\t' || body[p] == '\n'))
            ++p;
        if (p >= body.size() || body[p] != ':')
            continue;
        ++p;
        while (p < body.size() && (body[p] == ' ' || body[p] == '\t' || body[p] == '\n'))
            ++p;
        return p;
    }
    return std::string::npos;
}

bool json_string(const std::string& body, std::size_t p, std::string* out)
{
    // Reads a string value from its opening quote; false on any other value or on a string with no
    // closing quote.
    if (p == std::string::npos || p >= body.size() || body[p] != '"')
        return false;
    out->clear();
    for (++p; p < body.size(); ++p) {
        char c = body[p];
        if (c == '"')
            return true;
        if (c == '\\' && p + 1 < body.size()) {
            c = body[++p];
            if (c == 'n')
                c = '\n';
            else if (c == 't')
                c = '\t';
        }
        out->push_back(c);
    }
    return false;
}

bool json_number(const std::string& body, std::size_t p, std::uint64_t* out)
{
    if (p == std::string::npos || p >= body.size() || body[p] < '0' || body[p] > '9')
        return false;
    std::uint64_t n = 0;
    for (; p < body.size() && body[p] >= '0' && body[p] <= '9'; ++p) {
        const std::uint64_t digit = static_cast<std::uint64_t>(body[p] - '0');
        // Refuses a number past UINT64_MAX: with n = 1844674407370955161, digit 5 gives UINT64_MAX
        // exactly, while digit 6 makes (UINT64_MAX - 6) / 10 = 1844674407370955160, smaller than
        // n, and is refused.
        if (n > (UINT64_MAX - digit) / 10)
            return false;
        n = n * 10 + digit;
    }
    *out = n;
    return true;
}

std::string base_of(const std::string& url)
{
    std::string base = url;
    // Trailing slashes go, so "/api/..." paths are appended with exactly one slash between.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

// ---- the thread that talks to the server ----

struct Job {
    enum Kind { FLUSH, ATTEMPT, SEND } kind = FLUSH;
    unsigned run = 0;       // the session's run it is for (ATTEMPT, SEND)
    std::string recording;  // SEND
    std::string file;       // SEND: its file in the queue, "" when it could not be kept
};

// How send_run ended: ENTERED taken by the server, DROPPED refused for good and not kept, KEPT to
// be tried again from the queue.
enum class Sent { ENTERED, DROPPED, KEPT };

struct Daily {
    DailyOptions options;
    std::string base;
    std::uint64_t seed = 0;
    std::unique_ptr<RunQueue> queue;
    std::unique_ptr<KeyStore> keys;

    // Guards jobs, busy, title and title_new, and is the lock changed waits with.
    std::mutex mutex;
    // Signals both a new job, to the sender, and the sender going idle, to finish_daily.
    std::condition_variable changed;
    std::deque<Job> jobs;
    // True while the sender runs a job it has already popped, so an empty jobs alone does not mean
    // everything is sent.
    bool busy = false;
    std::string title;
    // Set with each new title and cleared by daily_title, so each title is shown once.
    bool title_new = false;

    // The window's thread's own.
    unsigned runs_started = 0;

    // The sender's own.
    std::map<unsigned, std::string> attempts;
    std::map<std::string, std::string> keys_in_memory; // name -> key the file could not keep
};

// Null until start_daily; every public call after it checks this first.
Daily* daily = nullptr;

void set_title(const std::string& text)
{
    std::lock_guard lock(daily->mutex);
    daily->title = text;
    daily->title_new = true;
}

std::string key_for(const std::string& name)
{
    // A key that the KeyStore could not keep is found in memory first; otherwise the KeyStore's,
    // by server base and name.
    const auto kept = daily->keys_in_memory.find(name);
    if (kept != daily->keys_in_memory.end())
        return kept->second;
    return daily->keys->key(daily->base, name);
}

// Sends one run; timed when attempt is not "". The title tells the answer when `tell`.
Sent send_run(const std::string& name, const std::string& recording, const std::string& attempt,
              bool tell)
{
    std::string url = daily->base + "/api/runs?name=" + url_escape(name);
    if (!attempt.empty())
        url += "&attempt=" + url_escape(attempt);
    const HttpAnswer answer = http_post(url, recording, key_for(name), SEND_TIMEOUT_S);
    // The body is read whatever the status: a refusal's error and a new key both come from it.
    const RunAnswer run = read_run_answer(answer.body);
    const char* server = daily->base.c_str();
    if (answer.status == 201) {
        if (!run.key.empty()) {
            // The name is this player's from now on, with this key: kept at once, and in
            // memory should the file refuse it.
            if (!daily->keys->keep(daily->base, name, run.key))
                daily->keys_in_memory[name] = run.key;
        }
        if (tell) {
            char text[64];
            // The rank is shown only when read_run_answer accepted both numbers; otherwise the
            // plain line is used.
            if (run.of > 0)
                std::snprintf(text, sizeof text, "rank %ld of %ld today", run.rank, run.of);
            else
                std::snprintf(text, sizeof text, "run sent");
            set_title(text);
        }
        return Sent::ENTERED;
    }
    if (answer.status == 409 && !attempt.empty())
        // The attempt was used or is gone: the run still counts, untimed.
        return send_run(name, recording, "", tell);
    // A taken name drops the run and sets the title even when tell is false.
    if (answer.status == 403) {
        std::fprintf(stderr, "skarvolt: the name %s is taken at %s: choose another with --name\n",
                     name.c_str(), server);
        set_title("the name " + name + " is taken");
        return Sent::DROPPED;
    }
    // 408, 425 and 429 (timeout, too early, too many requests) are passing states, so like 5xx
    // answers and failed requests they fall through to KEPT.
    if (answer.status >= 400 && answer.status < 500 && answer.status != 408
        && answer.status != 425 && answer.status != 429) {
        // Refused for good: the same run would be refused again.
        std::fprintf(stderr, "skarvolt: %s refused a run (%ld): %s\n", server, answer.status,
                     run.error.empty() ? "no reason given" : run.error.c_str());
        if (tell)
            set_title("run refused: " + (run.error.empty() ? std::to_string(answer.status) : run.error));
        return Sent::DROPPED;
    }
    // Status 0 is no answer at all, with answer.error saying why.
    if (answer.status == 0)
        std::fprintf(stderr, "skarvolt: cannot send a run to %s (%s): it is kept to send later\n",
                     server, answer.error.c_str());
    else
        std::fprintf(stderr, "skarvolt: %s answered %ld: the run is kept to send later\n", server,
                     answer.status);
    if (tell)
        set_title("run kept, to send later");
    return Sent::KEPT;
}

// The queue's runs sent, untimed, oldest first, but for those that jobs still to come will
// send; stops at the first one the server does not take now.
void flush_queue()
{
    // The SEND jobs still waiting are listed under the lock, so their runs, already in the queue,
    // are not sent twice: once here and once by their own job.
    std::vector<std::string> pending;
    {
        std::lock_guard lock(daily->mutex);
        for (const Job& job : daily->jobs)
            if (job.kind == Job::SEND)
                pending.push_back(job.file);
    }
    for (const QueuedRun& run : daily->queue->list()) {
        if (std::find(pending.begin(), pending.end(), run.file) != pending.end())
            continue;
        std::string recording;
        // A run that cannot be read is skipped and left in the queue.
        if (!daily->queue->read(run.file, &recording))
            continue;
        const Sent sent = send_run(run.name, recording, "", false);
        // A run the server cannot take now stops the flush, leaving it and every newer run for the
        // next one; DROPPED and ENTERED runs are removed.
        if (sent == Sent::KEPT)
            return;
        daily->queue->remove(run.file);
    }
}

void open_attempt(unsigned run)
{
    const std::string body = "{\"seed\":" + std::to_string(daily->seed) + "}";
    const HttpAnswer answer = http_post(daily->base + "/api/attempts", body, "", SEND_TIMEOUT_S);
    std::string id;
    // Without a 201 and an "attempt" string no entry is made, and the run's SEND goes untimed.
    if (answer.status == 201 && json_string(answer.body, json_value(answer.body, "attempt"), &id))
        daily->attempts[run] = id;
}

void do_job(Job& job)
{
    switch (job.kind) {
    case Job::FLUSH:
        flush_queue();
        break;
    case Job::ATTEMPT:
        open_attempt(job.run);
        break;
    case Job::SEND: {
        // operator[] gives "" for a run without an attempt; the erase removes that entry too, so
        // attempts does not grow with such runs.
        const std::string attempt = daily->attempts[job.run];
        daily->attempts.erase(job.run);
        set_title("sending your run...");
        const Sent sent = send_run(daily->options.name, job.recording, attempt, true);
        // A DROPPED run is removed as well as an ENTERED one; a run that could not be queued (file
        // "") has nothing to remove.
        if (sent != Sent::KEPT && !job.file.empty())
            daily->queue->remove(job.file);
        // The server takes runs again: what it could not take before goes too.
        if (sent == Sent::ENTERED)
            flush_queue();
        break;
    }
    }
}

void sender()
{
    for (;;) {
        Job job;
        {
            // busy is cleared and waiters told before sleeping, so finish_daily sees the sender
            // idle once jobs is empty; busy is set again under the same lock that pops the job.
            std::unique_lock lock(daily->mutex);
            daily->busy = false;
            daily->changed.notify_all();
            daily->changed.wait(lock, [] { return !daily->jobs.empty(); });
            job = std::move(daily->jobs.front());
            daily->jobs.pop_front();
            daily->busy = true;
        }
        do_job(job);
    }
}

void hand_over(Job job)
{
    // notify_all, as the sender and finish_daily wait on the same condition variable.
    std::lock_guard lock(daily->mutex);
    daily->jobs.push_back(std::move(job));
    daily->changed.notify_all();
}

bool say(const char* what)
{
    // Prints "skarvolt: WHAT" and returns false, for one-line refusals.
    std::fprintf(stderr, "skarvolt: %s\n", what);
    return false;
}

} // namespace

std::string url_escape(const std::string& text)
{
    // Keeps the unreserved characters A-Z, a-z, 0-9 and - . _ ~, and writes every other byte as %
    // and two upper-case hex digits: a space becomes "%20", and each byte of a multi-byte UTF-8
    // character is escaped on its own.
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

RunAnswer read_run_answer(const std::string& body)
{
    RunAnswer answer;
    // A field that is missing or not a string leaves its member untouched.
    json_string(body, json_value(body, "key"), &answer.key);
    json_string(body, json_value(body, "error"), &answer.error);
    const std::size_t today = json_value(body, "today");
    std::uint64_t rank = 0, of = 0;
    // rank and of are searched only from the "today" value on, so fields of those names earlier in
    // the body are not taken. They are kept only when 1 <= rank <= of < 1000000000, which fits a
    // long: rank 3 of 10 is kept, rank 0 or 11 of 10 is not.
    if (today != std::string::npos && json_number(body, json_value(body, "rank", today), &rank)
        && json_number(body, json_value(body, "of", today), &of) && rank >= 1 && rank <= of
        && of < 1'000'000'000) {
        answer.rank = static_cast<long>(rank);
        answer.of = static_cast<long>(of);
    }
    return answer;
}

bool read_daily_answer(const std::string& body, std::uint64_t* seed, std::string* day)
{
    // Both the seed number and the day string must be present.
    return json_number(body, json_value(body, "seed"), seed)
           && json_string(body, json_value(body, "day"), day);
}

bool take_daily_options(int* argc, char** argv, const Option& daily, const Option& name,
                        DailyOptions* options)
{
    *options = DailyOptions{};
    // A local two-row table, so given[0] answers daily and given[1] name.
    const Option rows[] = {daily, name};
    OptionGiven given[std::size(rows)];
    if (!take_options("skarvolt", rows, argc, argv, given))
        return false;
    options->on = given[0].given;
    // text is null for --daily written alone, leaving url empty for complete_daily_options to fill
    // from the config file.
    if (given[0].text != nullptr)
        options->url = given[0].text;
    if (given[1].given)
        options->name = given[1].text;
    // Checked after both are taken, so --name before or after --daily is accepted.
    if (!options->on && given[1].given)
        return say("--name goes with --daily");
    return true;
}

bool complete_daily_options(DailyOptions* options)
{
    if (!http_available())
    {
        std::fprintf(stderr, "%s\n", HTTP_MISSING);
        return false;
    }
    DailyConfig config;
    const std::string folder = config_folder();
    const std::string conf = folder + "/daily.conf";
    // The config file is read only when a value is missing and there is a config folder; a failed
    // read refuses the whole command line.
    if ((options->url.empty() || options->name.empty()) && !folder.empty()
        && !read_daily_config(folder, &config))
        return false;
    // Command-line values win; the file fills only what is still empty.
    if (options->url.empty())
        options->url = config.url;
    if (options->name.empty())
        options->name = config.name;
    if (options->url.empty()) {
        std::fprintf(stderr, "skarvolt: --daily needs the leaderboard's address: --daily URL, or "
                             "url=URL in %s\n", conf.c_str());
        return false;
    }
    if (options->name.empty()) {
        std::fprintf(stderr, "skarvolt: --daily needs a name: --name NAME, or name=NAME in %s\n",
                     conf.c_str());
        return false;
    }
    if (!options->url.starts_with("http://") && !options->url.starts_with("https://"))
        return say("--daily takes an http:// or https:// address");
    // A name may hold spaces but no control character; the address may hold neither, its check
    // including 0x20.
    for (const unsigned char c : options->name)
        if (c < 0x20 || c == 0x7f)
            return say("--name takes a name without control characters");
    for (const unsigned char c : options->url)
        if (c <= 0x20 || c == 0x7f)
            return say("--daily takes an address without blanks or control characters");
    return true;
}

bool ask_daily_tunnel(const DailyOptions& options, std::uint64_t* seed, std::string* day)
{
    // HTTP is started here, before the session's first request.
    http_start();
    const HttpAnswer answer = http_get(base_of(options.url) + "/api/daily", ASK_TIMEOUT_S);
    if (answer.status == 200 && read_daily_answer(answer.body, seed, day))
        return true;
    // Status 0 means no answer, reported with its error text; any other status, or a 200 whose
    // body lacks seed or day, reports the status.
    if (answer.status == 0)
        std::fprintf(stderr, "skarvolt: cannot ask %s for the tunnel of the day: %s\n",
                     options.url.c_str(), answer.error.c_str());
    else
        std::fprintf(stderr, "skarvolt: %s did not tell the tunnel of the day (it answered %ld)\n",
                     options.url.c_str(), answer.status);
    return false;
}

void start_daily(const DailyOptions& options, std::uint64_t seed)
{
    daily = new Daily; // lives as long as the game: its thread is never stopped
    daily->options = options;
    daily->base = base_of(options.url);
    daily->seed = seed;
    daily->queue = std::make_unique<RunQueue>(daily_queue_folder(), daily->base);
    daily->keys = std::make_unique<KeyStore>(config_folder());
    // A FLUSH goes first, so runs left in the queue by an earlier session are sent before this
    // session's.
    hand_over({Job::FLUSH, 0, "", ""});
    // The thread takes no signal: the quit signals must reach the window's thread, whose
    // handler finishes a recording.
    sigset_t all, before;
    // Every signal is blocked while the thread is made, so it starts with all of them blocked, and
    // the caller's own mask is restored after.
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread(sender).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void daily_run_started()
{
    if (daily == nullptr)
        return;
    // Runs are numbered from 1; the same number goes with this run's ATTEMPT and, from
    // daily_run_finished, its SEND.
    hand_over({Job::ATTEMPT, ++daily->runs_started, "", ""});
}

void daily_run_finished(const std::string& recording)
{
    if (daily == nullptr)
        return;
    std::string file;
    // The run is queued on disk before its job exists, so it outlives an exit before the sender
    // reaches it; file is "" when it could not be kept.
    if (!daily->queue->add(daily->options.name, recording, &file))
        file.clear();
    hand_over({Job::SEND, daily->runs_started, recording, file});
}

bool daily_title(std::string* title)
{
    if (daily == nullptr)
        return false;
    std::lock_guard lock(daily->mutex);
    // Each title is handed out once; a title set twice between calls gives only the later one.
    if (!daily->title_new)
        return false;
    daily->title_new = false;
    *title = daily->title;
    return true;
}

void finish_daily(double seconds)
{
    if (daily == nullptr)
        return;
    std::unique_lock lock(daily->mutex);
    // Waits up to seconds for the sender to empty jobs and finish the current one; it returns on
    // timeout too, queued runs staying on disk.
    daily->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                            [] { return daily->jobs.empty() && !daily->busy; });
}
