// What an operator watches the server by: its numbers, in the text format Prometheus scrapes
// (0.0.4), and a line for each request on standard output.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Counts by labels, and times in buckets. Safe to use from many threads at once.
class Metrics {
public:
    Metrics();

    void request(const std::string& route, int status);
    void entered(const std::string& category);
    void refused(const std::string& reason);
    void verified(double seconds);
    void stored(double seconds);

    // Everything, in the text format (version 0.0.4); open_connections as the server has
    // it now.
    std::string text(long open_connections) const;

private:
    struct Histogram {
        std::vector<double> bounds;         // upper bounds, ascending; +Inf after them
        std::vector<std::uint64_t> counts;  // per bucket, not yet added up
        double sum = 0;
        std::uint64_t count = 0;
        void observe(double value);
    };

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, std::uint64_t> requests_;
    std::map<std::string, std::uint64_t> entered_;
    std::map<std::string, std::uint64_t> refused_;
    Histogram verify_;
    Histogram store_;
};

// The reasons a run is refused, as /metrics counts them: every one is shown from the start
// (at 0), so a graph of one has no gap before its first.
inline constexpr const char* REFUSAL_REASONS[] = {
    "rate_limited", "bad_name",    "too_large",    "not_a_recording", "no_run",
    "too_many_runs", "bad_attempt", "too_fast",    "attempt_used",    "banned",
    "name_taken",    "busy"};

// A label value or a help text as the format writes it: \\, \" (label values only) and \n.
std::string metric_escape(const std::string& text, bool label);

// One line a request on standard output, written by a thread of its own: a reader that is
// slow (a full pipe, a stalled journal) never holds a request up. Lines past what it can
// hold are dropped, and how many is said on standard error.
class AccessLog {
public:
    explicit AccessLog(std::FILE* out = stdout);
    ~AccessLog(); // writes what is waiting first
    void write(std::string line);

private:
    void run();

    std::FILE* out_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> lines_;
    std::uint64_t dropped_ = 0;
    bool stopping_ = false;
    std::thread writer_;
};

// A path as the log shows it: one field, its query left out, anything that is not
// printable ASCII (or a space, a quote) as %XX, at most 200 characters.
std::string log_path(std::string_view target);
