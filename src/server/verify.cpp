// Every run the server enters is flown here, and only here.
#include "server/verify.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "game/random.h"
#include "game/state.h"
#include "recording/fly.h"
#include "recording/reader.h"
#include "recording/writer.h"
#include "server/api.h"
#include "session/session.h"

namespace {

// The longest text of an agent's comment kept in a run's own recording.
constexpr std::size_t AGENT_TEXT = 64;
// A program's comment, with or without the blank the training library writes after it.
constexpr std::string_view AGENT_SAID = "# agent:";
// The longest options' text the reader takes whole; the recorder writes far less.
constexpr std::size_t OPTIONS_TEXT = RECORDING_OPTIONS_TEXT - 1;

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

// The comments that the reader passes over but the judge needs, as the reader hands them
// on: how the session is played from the line read on (the options above the seed, and
// where they changed), and whether a program played it. The pace the options name is the
// reader's: it reads them as "speed" events, above the seed and where "# options from
// here:" stands below it. An options' comment that the reader would not read so (too long
// to be taken whole, or in a place the game never writes it) would let a session played
// slowed fly at the full pace, so its line is refused.
struct Declared {
    bool agent = false;               // "# agent:": a program played it
    bool toggle = false;              // the options in force toggle the button
    std::optional<std::string> agent_text; // the first agent's text

    const char* take(const ScriptReader& reader, const CommentRead& read)
    {
        const std::string_view comment = read.text;
        const bool here = comment.starts_with(RECORDING_OPTIONS_CHANGED);
        if (here || comment.starts_with(RECORDING_OPTIONS)) {
            const std::string_view options =
                comment.substr(here ? sizeof RECORDING_OPTIONS_CHANGED - 1
                                    : sizeof RECORDING_OPTIONS - 1);
            if (!read.whole || options.size() > OPTIONS_TEXT)
                return "the options' comment is longer than the game writes it";
            // reader.played: an event, the seed, stood on a line above this one.
            if (here && !reader.played)
                return "\"# options from here:\" above the seed, where the options are "
                       "\"# options:\"";
            if (!here && reader.played)
                return "\"# options:\" below the seed, where the options are "
                       "\"# options from here:\"";
            toggle = says_toggle(options);
        } else if (comment.starts_with(AGENT_SAID)) {
            agent = true;
            if (!agent_text) {
                std::string name;
                std::string_view said = comment.substr(AGENT_SAID.size());
                if (said.starts_with(' '))
                    said.remove_prefix(1);
                for (const char c : said.substr(0, AGENT_TEXT))
                    name += c >= 0x20 && c < 0x7f ? c : '?';
                agent_text = name;
            }
        }
        return nullptr;
    }
};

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

void put_pending_ticks(RunInFlight& run)
{
    if (run.ticks_unwritten > 0)
        append_event(run.events, {Event::TICK, run.ticks_unwritten});
    run.ticks_unwritten = 0;
}

// The run's standard form: its tunnel's seed, its pace where it is not the full one, its
// events from the press that started it to the tick that crashed it, and the frame that
// shows the crash.
std::string events_of(const RunInFlight& run)
{
    std::string out;
    append_event(out, {Event::SEED, run.run.seed});
    if (run.first_speed != FULL_SPEED)
        append_event(out, {Event::SPEED, static_cast<std::uint64_t>(run.first_speed)});
    append_event(out, Event::PRESS);
    out += run.events;
    append_event(out, Event::FRAME);
    return out;
}

// The run's own recording: the game's header, what its category rests on, and its
// standard form.
std::string recording_of(const FlownRun& run, const std::string& events, const std::string& agent)
{
    std::string out;
    append_header(out);
    if (run.agent)
        append_comment(out, RECORDING_AGENT, agent);
    if (run.toggle)
        append_comment(out, RECORDING_OPTIONS, "--toggle");
    return out + events;
}

// Follows the flight of a recording, run by run, as the loop of recording/fly.h flies it.
struct Judge {
    Flight& flight;
    const Session& session;
    Declared declared;
    std::optional<std::uint64_t> seed;
    std::optional<RunInFlight> run;
    // How the session was played when the last event was flown: a run in progress takes
    // every declaration made during it, even one undone before its next tick.
    void declare()
    {
        if (!run)
            return;
        run->run.agent = run->run.agent || declared.agent;
        run->run.toggle = run->run.toggle || declared.toggle;
    }

    void tick(const Session& flown)
    {
        // The button's state is written where a tick flies with another than the last
        // one did: a press while it is held, or a press and a release with no tick
        // between, changed nothing.
        const bool thrust = flown.game.accel > 0;
        if (thrust != run->thrust) {
            put_pending_ticks(*run);
            append_event(run->events, thrust ? Event::PRESS : Event::RELEASE);
            run->thrust = thrust;
        }
        ++run->ticks_unwritten;
        run->run.flight_us += TICK_MS * 1000.0 * FULL_SPEED / flown.speed;
    }

    bool event(const ScriptEvent& event, const Applied& applied)
    {
        declare();
        if (applied.started) {
            // A run counts only when it flies the tunnel of its seed from the seed's first
            // draw: nothing (a crash's burst shown again) drew from the sequence since. The
            // press that starts it draws nothing.
            run.emplace();
            run->from_seed = seed
                             && session.game.random
                                    == random_seeded(static_cast<std::uint32_t>(*seed));
            run->first_speed = run->speed = session.speed;
            run->run.seed = tunnel_of_seed(seed.value_or(0));
            run->run.toggle = declared.toggle;
            run->run.slowest_speed = session.speed;
            run->run.agent = declared.agent;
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
                append_event(run->events,
                             {Event::SPEED, static_cast<std::uint64_t>(session.speed)});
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
                run->run.recording =
                    recording_of(run->run, events, declared.agent_text.value_or(""));
                flight.runs.push_back(std::move(run->run));
            }
            run.reset();
        }
        return true;
    }
};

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
    Session session;
    session_start(session, 1);
    Judge judge{flight, session, {}, {}, {}};
    ScriptReader reader{.text = text, .recording = true};
    reader.on_comment = [&judge](const ScriptReader& at, const CommentRead& comment) {
        return judge.declared.take(at, comment);
    };
    // Only the ticks that fly are work: a "tick N" after a crash passes with nothing to do.
    const ScriptRead read = fly_recording_events(
        reader, session, {.ticks = TicksCounted::FLOWN, .most = max_ticks}, judge);
    if (read == ScriptRead::BAD) {
        flight.runs.clear();
        if (reader.too_much) {
            flight.verdict = Verdict::TOO_LONG;
            flight.reason = "more than " + std::to_string(max_ticks) + " ticks";
        } else {
            flight.verdict = Verdict::NOT_A_RECORDING;
            flight.reason = "line " + std::to_string(reader.line) + ": " + reader.reason;
        }
    }
    return flight;
}
