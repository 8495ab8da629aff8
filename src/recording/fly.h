// Flying a script as it is read: the one loop that reads events, applies each to a
// session and counts the work they take, for every program that flies a recording or a
// script (the simulator's replay, the viewer, the ghost's reader, the judge).
//
// Work is counted in ticks: each tick is one, and each frame FRAME_WORK, for the 720
// random draws a frame over a crash takes for its burst (and the picture it draws
// anywhere else). A script may ask for at most a budget of it; the line that asks for more
// is refused, with reader.too_much set, before it is flown past the budget.
#pragma once

#include <algorithm>
#include <cstdint>

#include "recording/reader.h"
#include "session/session.h"

// What a frame costs, in ticks.
inline constexpr std::uint64_t FRAME_WORK = 720;
// The most work a script may ask of a reader, unless it is given another budget. 20
// million ticks are more than 66 hours of play.
inline constexpr std::uint64_t MAX_SCRIPT_WORK = 20'000'000;

// How the work of ticks is counted.
enum class TicksCounted {
    // Every tick the script asks for, flown or not: a recording, where every tick the game
    // wrote flies, is held to what it says, also where it is read without being flown.
    ASKED,
    // Only the ticks that fly: "tick N" after a crash passes with nothing to do, as a
    // script written by hand may well ask.
    FLOWN,
};

struct WorkBudget {
    TicksCounted ticks = TicksCounted::ASKED;
    std::uint64_t most = MAX_SCRIPT_WORK;
};

// Makes reader's reason that the script has asked for more than budget.most by the line
// read last, sets reader.too_much, and ends the reading.
void say_too_much_work(ScriptReader& reader, const WorkBudget& budget);

// Does nothing: an observer that needs no more than the events applied.
struct FlightObserver {
    // After each tick flown, with the session as it stands.
    void tick(const Session&) {}
};

// Reads the script to its end and flies each event through session as it is read, so
// that a script the game could not have written is refused by its line (BAD, with
// reader.reason): a line that is no event, one that asks for more work than the budget
// by then, or an event that cannot stand where it does. observer.tick(session) is called
// after each tick flown, and observer.event(event, applied) after each event, which
// answers whether to fly the next: once it says no, the rest is read and counted as it
// asks (the ticks it names, FRAME_WORK for a frame), not flown. Comments reach whoever set
// reader.on_comment.
template <typename Observer>
ScriptRead fly_recording_events(ScriptReader& reader, Session& session, const WorkBudget& budget,
                                Observer& observer)
{
    std::uint64_t work = 0;
    bool flying = true;
    ScriptEvent event;
    ScriptRead read;
    while ((read = read_event(reader, &event)) == ScriptRead::EVENT) {
        const std::uint64_t left = budget.most - work;
        const bool asked_counted = !flying || budget.ticks == TicksCounted::ASKED;
        const std::uint64_t asked = event.event == Event::TICK    ? event.number
                                    : event.event == Event::FRAME ? FRAME_WORK
                                                                  : 0;
        // What is counted before it flies: a frame, and every tick asked for when they
        // are counted so.
        if ((event.event == Event::FRAME || asked_counted) && asked > left) {
            say_too_much_work(reader, budget);
            return ScriptRead::BAD;
        }
        if (!flying) {
            work += asked;
            continue;
        }
        // No more ticks flown than the work left allows; a run that would fly on past it
        // stops the flight at this line.
        ScriptEvent bounded = event;
        if (event.event == Event::TICK)
            bounded.number = std::min(event.number, left);
        const Applied applied = session_apply(session, bounded, [&](const Session& flown) {
            observer.tick(flown);
        });
        work += asked_counted ? asked : event.event == Event::FRAME ? FRAME_WORK : applied.ticks;
        if (bounded.number < event.number && (session.game.state & RUNNING)) {
            say_too_much_work(reader, budget);
            return ScriptRead::BAD;
        }
        if (applied.refused != nullptr) {
            std::snprintf(reader.reason, sizeof reader.reason, "%s", applied.refused);
            return ScriptRead::BAD;
        }
        flying = observer.event(event, applied);
    }
    return read;
}

// fly_recording_events for a reader that needs only the events applied, held to the
// budget a recording is read with: flown(event, applied) answers whether to fly the next.
template <typename Flown>
ScriptRead fly_as_read(ScriptReader& reader, Session& session, Flown&& flown)
{
    struct : FlightObserver {
        Flown* flown;
        bool event(const ScriptEvent& event, const Applied& applied) { return (*flown)(event, applied); }
    } observer;
    observer.flown = &flown;
    return fly_recording_events(reader, session, WorkBudget{}, observer);
}
