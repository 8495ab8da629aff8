// Every run the server enters is flown here, and only here.
#include "server/verify.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "app/script.h"
#include "game/random.h"
#include "game/state.h"
#include "server/api.h"
#include "session/session.h"
#include "version.h"

namespace {

// A frame over a crash draws as many random numbers as this many ticks.
constexpr std::uint64_t BURST_WORK = BURST_RAYS;
// The longest text of an agent's comment kept in a run's own recording.
constexpr std::size_t AGENT_TEXT = 64;
// A program's comment, with or without the blank the training library writes after it.
constexpr std::string_view AGENT_SAID = "# agent:";
// The longest options' text the reader takes whole; the recorder writes far less.
constexpr std::size_t OPTIONS_TEXT = RECORDING_OPTIONS_TEXT - 1;

// A comment that declares how the session was played from its line on.
struct Declared {
    unsigned long line;
    bool agent;  // "# agent:": a program played it; otherwise the options, and:
    bool toggle; // whether they toggle the button
};

// The options as the recorder writes them: "--toggle --speed 70 --keys", or "none".
bool says_toggle(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find_first_of(" \t", at), text.size());
        if (text.substr(at, end - at) == "--toggle")
            return true;
        at = end + 1;
    }
    return false;
}

// The comments of the text that the reader passes over but the judge needs: how the
// session was played (the options above the seed, and where they changed), and whether a
// program played it. The pace the options name is the reader's: it reads them as "speed"
// events, above the seed and where "# options from here:" stands below it. An options'
// comment that the reader would not read so (too long to be taken whole, or in a place
// the game never writes it) would let a session played slowed fly at the full pace, so
// it is refused.
struct Comments {
    std::vector<Declared> declared;
    std::optional<std::string> agent; // the first agent's text
    unsigned long misplaced_line = 0; // the first options' comment refused, 0 for none
    const char* misplaced = nullptr;  // and why
};

Comments read_comments(std::string_view text)
{
    Comments comments;
    unsigned long line = 0;
    unsigned long first_event = 0; // the line of the first event, the seed's
    const auto refuse = [&](const char* why) {
        if (comments.misplaced == nullptr) {
            comments.misplaced_line = line;
            comments.misplaced = why;
        }
    };
    std::size_t at = 0;
    while (at < text.size()) {
        ++line;
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view whole = text.substr(at, end - at);
        at = end + 1;
        if (whole.ends_with('\r'))
            whole.remove_suffix(1);
        const std::size_t hash = std::min(whole.find('#'), whole.size());
        if (first_event == 0
            && whole.substr(0, hash).find_first_not_of(" \t") != std::string_view::npos)
            first_event = line;
        if (hash == whole.size())
            continue;
        const std::string_view comment = whole.substr(hash);
        const bool here = comment.starts_with(RECORDING_OPTIONS_CHANGED);
        if (here || comment.starts_with(RECORDING_OPTIONS)) {
            const std::string_view options =
                comment.substr(here ? sizeof RECORDING_OPTIONS_CHANGED - 1
                                    : sizeof RECORDING_OPTIONS - 1);
            if (options.size() > OPTIONS_TEXT)
                refuse("the options' comment is longer than the game writes it");
            else if (here && (first_event == 0 || first_event == line))
                refuse("\"# options from here:\" above the seed, where the options are "
                       "\"# options:\"");
            else if (!here && first_event != 0 && first_event != line)
                refuse("\"# options:\" below the seed, where the options are "
                       "\"# options from here:\"");
            comments.declared.push_back({line, false, says_toggle(options)});
        } else if (comment.starts_with(AGENT_SAID)) {
            comments.declared.push_back({line, true, false});
            if (!comments.agent) {
                std::string name;
                std::string_view said = comment.substr(AGENT_SAID.size());
                if (said.starts_with(' '))
                    said.remove_prefix(1);
                for (const char c : said.substr(0, AGENT_TEXT))
                    name += c >= 0x20 && c < 0x7f ? c : '?';
                comments.agent = name;
            }
        }
    }
    return comments;
}

// Whether the text begins as a recording: its first line is the game's header (of any
// version), or an event, as a script without the header begins. An empty body, a picture,
// a page or anything else is not a recording, and is said to be none without a line.
bool begins_as_a_recording(std::string_view text)
{
    std::string_view first = text.substr(0, text.find('\n'));
    if (first.ends_with('\r'))
        first.remove_suffix(1);
    const std::size_t hash = std::min(first.find('#'), first.size());
    const std::size_t start = first.find_first_not_of(" \t");
    if (start == hash && hash < first.size()) {
        const std::string comment(first.substr(hash));
        return comment.find('\0') == std::string::npos && is_recording_header(comment.c_str());
    }
    first = first.substr(0, hash);
    if (start >= hash)
        return false;
    first.remove_prefix(start);
    const std::string_view word = first.substr(0, first.find_first_of(" \t"));
    return std::any_of(std::begin(EVENT_WORDS), std::end(EVENT_WORDS),
                       [&](const EventWord& entry) { return word == entry.word; });
}

// A run as it is flown, written out in its standard form.
struct RunInFlight {
    bool from_seed = false; // the sequence stood exactly where its seed puts it
    FlownRun run;
    int first_speed = FULL_SPEED; // the pace at its press
    int speed = FULL_SPEED;       // the pace in force, as written
    bool thrust = true;           // the button as the ticks written flew with it: a run
                                  // begins with it down
    std::string events;           // after its press
    std::uint64_t ticks_unwritten = 0; // ticks flown since the last event written
};

void put_event(std::string& out, Event event, std::uint64_t number = 0, bool with_number = false)
{
    out += event_word(event).word;
    if (with_number) {
        out += ' ';
        out += std::to_string(number);
    }
    out += '\n';
}

void put_pending_ticks(RunInFlight& run)
{
    if (run.ticks_unwritten > 0)
        put_event(run.events, Event::TICK, run.ticks_unwritten, true);
    run.ticks_unwritten = 0;
}

// The run's standard form: its tunnel's seed, its pace where it is not the full one, its
// events from the press that started it to the tick that crashed it, and the frame that
// shows the crash.
std::string events_of(const RunInFlight& run)
{
    std::string out;
    put_event(out, Event::SEED, run.run.seed, true);
    if (run.first_speed != FULL_SPEED)
        put_event(out, Event::SPEED, static_cast<std::uint64_t>(run.first_speed), true);
    put_event(out, Event::PRESS);
    out += run.events;
    put_event(out, Event::FRAME);
    return out;
}

// The run's own recording: the game's header, what its category rests on, and its
// standard form.
std::string recording_of(const FlownRun& run, const std::string& events, const std::string& agent)
{
    std::string out = RECORDING_HEADER_START;
    out += VERSION;
    out += RECORDING_HEADER_END;
    out += '\n';
    if (run.agent)
        out += RECORDING_AGENT + agent + '\n';
    if (run.toggle)
        out += std::string(RECORDING_OPTIONS) + "--toggle\n";
    return out + events;
}

} // namespace

std::uint64_t tunnel_of_seed(std::uint64_t seed)
{
    const auto low = static_cast<std::uint32_t>(seed);
    return low == 0 ? 1 : low;
}

const char* run_category(const FlownRun& run)
{
    if (run.agent)
        return "agent";
    if (run.toggle || run.slowest_speed < FULL_SPEED)
        return "assisted";
    return "standard";
}

Flight fly_recording(std::string_view text, std::uint64_t max_ticks)
{
    Flight flight;
    if (!begins_as_a_recording(text)) {
        flight.verdict = Verdict::NOT_A_RECORDING;
        flight.reason = NOT_A_SKARVOLT_RECORDING;
        return flight;
    }
    const Comments comments = read_comments(text);
    std::FILE* stream = open_text(text);
    if (stream == nullptr) {
        flight.verdict = Verdict::NOT_A_RECORDING;
        flight.reason = "line 1: cannot be read";
        return flight;
    }
    ScriptReader reader{.file = stream, .recording = true};

    Session session;
    session_start(session, 1);
    std::optional<std::uint64_t> seed;
    // How the session is played from the line read on, as the comments above it declare.
    bool agent = false;
    bool toggle = false;
    std::size_t next_comment = 0;
    std::optional<RunInFlight> run;
    // Ticks flown, and a frame over a crash as the ticks whose draws its burst takes.
    std::uint64_t work = 0;
    const auto too_long = [&] {
        flight.verdict = Verdict::TOO_LONG;
        flight.reason = "more than " + std::to_string(max_ticks) + " ticks";
        flight.runs.clear();
        std::fclose(stream);
        return flight;
    };
    const auto refused = [&](unsigned long line, const char* reason) {
        flight.verdict = Verdict::NOT_A_RECORDING;
        flight.reason = "line " + std::to_string(line) + ": " + reason;
        flight.runs.clear();
        std::fclose(stream);
        return flight;
    };
    // The first fault of the file is the one told, the reader's or the comments'.
    const auto misplaced_by = [&](unsigned long line) {
        return comments.misplaced != nullptr && comments.misplaced_line <= line;
    };

    for (;;) {
        ScriptEvent event;
        const ScriptRead read = read_event(reader, &event);
        if (read == ScriptRead::END) {
            if (comments.misplaced != nullptr)
                return refused(comments.misplaced_line, comments.misplaced);
            break;
        }
        if (misplaced_by(reader.line))
            return refused(comments.misplaced_line, comments.misplaced);
        if (read == ScriptRead::BAD)
            return refused(reader.line, reader.reason);
        // How the session is played at this line, as the comments above it and on it say;
        // a run in progress takes every declaration made during it, even one undone before
        // its next tick.
        for (; next_comment < comments.declared.size()
               && comments.declared[next_comment].line <= reader.line;
             ++next_comment) {
            const Declared& said = comments.declared[next_comment];
            if (said.agent)
                agent = true;
            else
                toggle = said.toggle;
            if (run) {
                run->run.agent = run->run.agent || agent;
                run->run.toggle = run->run.toggle || toggle;
            }
        }
        // A run counts only when it flies the tunnel of its seed from the seed's first
        // draw: nothing (a crash's burst shown again) drew from the sequence since.
        const bool from_seed =
            seed && session.game.random == random_seeded(static_cast<std::uint32_t>(*seed));
        if (event.event == Event::TICK && (session.game.state & RUNNING))
            event.number = std::min(event.number, max_ticks - work + 1);
        if (event.event == Event::FRAME && (session.game.state & CRASHED)) {
            if (max_ticks - work < BURST_WORK)
                return too_long();
            work += BURST_WORK;
        }
        const Applied applied = session_apply(session, event, [&](const Session& flown) {
            ++work;
            // The button's state is written where a tick flies with another than the
            // last one did: a press while it is held, or a press and a release with no
            // tick between, changed nothing.
            const bool thrust = flown.game.accel > 0;
            if (thrust != run->thrust) {
                put_pending_ticks(*run);
                put_event(run->events, thrust ? Event::PRESS : Event::RELEASE);
                run->thrust = thrust;
            }
            ++run->ticks_unwritten;
            run->run.flight_us += TICK_MS * 1000.0 * FULL_SPEED / flown.speed;
        });
        if (applied.refused)
            return refused(reader.line, applied.refused);
        if (work > max_ticks)
            return too_long();
        if (applied.started) {
            run.emplace();
            run->from_seed = from_seed;
            run->first_speed = run->speed = session.speed;
            run->run.seed = tunnel_of_seed(seed.value_or(0));
            run->run.toggle = toggle;
            run->run.slowest_speed = session.speed;
            run->run.agent = agent;
        }
        switch (event.event) {
        case Event::SEED:
            seed = event.number;
            break;
        case Event::SPEED:
            // Every pace in force during the run is part of how it was flown, and of its
            // category, even one changed again before the next tick; a "speed" that
            // keeps the pace changes nothing.
            if (run && session.speed != run->speed) {
                put_pending_ticks(*run);
                put_event(run->events, Event::SPEED, static_cast<std::uint64_t>(session.speed),
                          true);
                run->speed = session.speed;
                run->run.slowest_speed = std::min(run->run.slowest_speed, session.speed);
            }
            break;
        case Event::PRESS:
        case Event::RELEASE:
            // Written with the next tick that flies (above).
        case Event::TICK:
        case Event::FRAME:
        case Event::BEST:
            // Ticks are written where the next event comes; a frame over a run draws
            // nothing, and the best only shows.
            break;
        }
        if (applied.crashed) {
            put_pending_ticks(*run);
            run->run.score = session.game.score;
            flight.last_run_entered = run->from_seed;
            if (run->from_seed) {
                const std::string events = events_of(*run);
                run->run.digest = sha256_hex(events);
                run->run.recording = recording_of(run->run, events, comments.agent.value_or(""));
                flight.runs.push_back(std::move(run->run));
            }
            run.reset();
        }
    }
    std::fclose(stream);
    return flight;
}
