/*
 * Keeps the server's counters and latency histograms behind one mutex and renders them in the
 * Prometheus text exposition format, writes access-log lines through a bounded queue drained by
 * one background thread, and cuts request targets down to a printable path for those lines. Any
 * thread may call Metrics and AccessLog::write, since each takes its own lock.
 */
#include "server/observe.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// Seconds: a recording of a few hundred ticks flies in well under a millisecond; one of
// millions takes seconds.
const std::vector<double> VERIFY_BOUNDS = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05,
                                           0.1,    0.5,    1,     5,     10};
// A commit waits for the disk: milliseconds; an outage's bounded waits: seconds.
const std::vector<double> STORE_BOUNDS = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                          0.05,   0.1,   0.25,   0.5,   1,    2.5, 5, 10};
// The most lines the access log holds for a reader that has fallen behind.
constexpr std::size_t LOG_LINES = 10000;

// A number as the format reads it (Go's ParseFloat): shortest that reads back the same.
std::string number(double value)
{
    // The format spells infinity "+Inf", which the last bucket's bound needs.
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    if (std::isnan(value))
        return "NaN";
    char text[32];
    // Tries 1 to 17 significant digits and stops at the first that reads back equal, so 0.1 prints
    // as "0.1" after one try. Seventeen digits always read a double back exactly.
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value)
            break;
    }
    return text;
}

// Only label values escape double quotes, so the help text is escaped with label false.
void family(std::string& out, const char* name, const char* type, const char* help)
{
    out += std::string("# HELP ") + name + " " + metric_escape(help, false) + "\n";
    out += std::string("# TYPE ") + name + " " + type + "\n";
}

} // namespace

std::string metric_escape(const std::string& text, bool label)
{
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && label)
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

void Metrics::Histogram::observe(double value)
{
    // lower_bound finds the first bound not below value, so a value equal to a bound counts in
    // that bound's bucket. A value above every bound lands in the extra slot at
    // counts[bounds.size()].
    const auto at = std::lower_bound(bounds.begin(), bounds.end(), value);
    ++counts[static_cast<std::size_t>(at - bounds.begin())];
    sum += value;
    ++count;
}

Metrics::Metrics()
{
    verify_.bounds = VERIFY_BOUNDS;
    // One slot more than there are bounds, for values above the last bound.
    verify_.counts.assign(VERIFY_BOUNDS.size() + 1, 0);
    store_.bounds = STORE_BOUNDS;
    store_.counts.assign(STORE_BOUNDS.size() + 1, 0);
    // Seeded at zero so every category and reason appears in the output before it first happens.
    for (const char* category : {"standard", "assisted", "agent"})
        entered_[category] = 0;
    for (const char* reason : REFUSAL_REASONS)
        refused_[reason] = 0;
}

void Metrics::request(const std::string& route, int status)
{
    std::lock_guard lock(mutex_);
    // operator[] creates the pair's count at zero the first time a route and status are seen.
    ++requests_[{route, status}];
}

void Metrics::entered(const std::string& category)
{
    std::lock_guard lock(mutex_);
    ++entered_[category];
}

void Metrics::refused(const std::string& reason)
{
    std::lock_guard lock(mutex_);
    ++refused_[reason];
}

void Metrics::verified(double seconds)
{
    std::lock_guard lock(mutex_);
    verify_.observe(seconds);
}

void Metrics::stored(double seconds)
{
    std::lock_guard lock(mutex_);
    store_.observe(seconds);
}

std::string Metrics::text(long open_connections) const
{
    // Holding the one mutex for the whole text keeps every number from the same moment.
    std::lock_guard lock(mutex_);
    std::string out;
    family(out, "skarvolt_requests_total", "counter", "Requests answered, by route and status.");
    for (const auto& [key, count] : requests_)
        out += "skarvolt_requests_total{route=\"" + metric_escape(key.first, true)
               + "\",status=\"" + std::to_string(key.second) + "\"} " + std::to_string(count)
               + "\n";
    family(out, "skarvolt_runs_entered_total", "counter",
           "Runs entered on the boards, by category (a run sent again is not counted).");
    for (const auto& [category, count] : entered_)
        out += "skarvolt_runs_entered_total{category=\"" + metric_escape(category, true) + "\"} "
               + std::to_string(count) + "\n";
    family(out, "skarvolt_runs_refused_total", "counter", "Submissions refused, by reason.");
    for (const auto& [reason, count] : refused_)
        out += "skarvolt_runs_refused_total{reason=\"" + metric_escape(reason, true) + "\"} "
               + std::to_string(count) + "\n";
    const std::pair<const char*, const Histogram*> histograms[] = {
        {"skarvolt_verify_seconds", &verify_}, {"skarvolt_store_seconds", &store_}};
    for (const auto& [name, histogram] : histograms) {
        family(out, name, "histogram",
               histogram == &verify_ ? "Time to fly a submission's recording."
                                     : "Time the store took to answer a request's query.");
        // Buckets are cumulative: with counts {2, 1, 0, …} the first two lines read 2 and 3, and
        // le="+Inf" always equals _count.
        std::uint64_t below = 0;
        for (std::size_t i = 0; i <= histogram->bounds.size(); ++i) {
            below += histogram->counts[i];
            const double bound = i < histogram->bounds.size()
                                     ? histogram->bounds[i]
                                     : std::numeric_limits<double>::infinity();
            out += std::string(name) + "_bucket{le=\"" + number(bound) + "\"} "
                   + std::to_string(below) + "\n";
        }
        out += std::string(name) + "_sum " + number(histogram->sum) + "\n";
        out += std::string(name) + "_count " + std::to_string(histogram->count) + "\n";
    }
    family(out, "skarvolt_open_connections", "gauge", "HTTP connections open now.");
    out += "skarvolt_open_connections " + std::to_string(open_connections) + "\n";
    return out;
}

// The thread starts here and run reads mutex_, lines_, dropped_ and stopping_, so these must
// already be built when writer_ starts.
AccessLog::AccessLog(std::FILE* out) : out_(out), writer_([this] { run(); }) {}

AccessLog::~AccessLog()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so the writer's wait predicate cannot miss it. run returns only once
        // the queue and the drop count are empty, so join waits for the last lines to be written.
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
}

void AccessLog::write(std::string line)
{
    {
        std::lock_guard lock(mutex_);
        // When the queue is full the line is counted and dropped, so a slow reader of standard
        // output never blocks a request.
        if (lines_.size() >= LOG_LINES) {
            ++dropped_;
            return;
        }
        lines_.push_back(std::move(line));
    }
    wake_.notify_one();
}

void AccessLog::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !lines_.empty() || dropped_ > 0; });
        if (lines_.empty() && dropped_ == 0 && stopping_)
            return;
        // The whole queue is taken at once and written without the lock, so writers keep queuing
        // meanwhile.
        std::deque<std::string> batch;
        batch.swap(lines_);
        const std::uint64_t dropped = dropped_;
        dropped_ = 0;
        lock.unlock();
        for (const std::string& line : batch) {
            std::fwrite(line.data(), 1, line.size(), out_);
            std::fputc('\n', out_);
        }
        std::fflush(out_);
        if (dropped > 0)
            std::fprintf(stderr,
                         "skarvolt-server: %llu lines of the access log dropped: standard output"
                         " is not read as fast as requests come\n",
                         static_cast<unsigned long long>(dropped));
        lock.lock();
    }
}

// Drops the query, and gives "-" when nothing is left. Control bytes, space, DEL, non-ASCII bytes
// and quotes become %XX (a space becomes %20), so the path stays one field. Output stops once it
// reaches 200 characters and gets "...".
std::string log_path(std::string_view target)
{
    constexpr std::size_t MOST = 200;
    const std::string_view path = target.substr(0, target.find('?'));
    if (path.empty())
        return "-";
    std::string out;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || c == '"') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
        if (out.size() >= MOST) {
            out += "...";
            break;
        }
    }
    return out;
}
