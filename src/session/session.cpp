/*
 * Steps a session's game through the rules: starting and seeding it, firing ticks at a given time,
 * showing frames over a crash, merging a store's best and setting the pace, with the tick, frame,
 * best, speed and seed steps reporting what they applied through session_report. A crash folds the
 * score into the best and clears burst_shown, so the next frame takes a fresh burst.
 */
#include "session/session.h"

#include "game/best.h"
#include "game/run.h"

void session_open(Session& session)
{
    start_game(session.game);
}

void session_start(Session& session, std::uint64_t seed)
{
    // Resetting first drops the old pace, best and report hook, so the seed must be set after it.
    session = Session{};
    random_seed(&session.game.random, static_cast<std::uint32_t>(seed));
    session_open(session);
}

void session_crashed(Session& session)
{
    session.game.high_score = merge_best(session.game.score, session.game.high_score).best;
    session.burst_shown = false;
}

TickResult session_tick_at(Session& session, Micros now)
{
    session.clock = now;
    const TickResult result = tick(session.game, now);
    session_report(session, {Event::TICK, static_cast<std::uint64_t>(result.ticks)});
    if (result.crashed)
        session_crashed(session);
    return result;
}

void session_frame(Session& session)
{
    // A frame over a run in progress draws nothing and reports nothing.
    if (!(session.game.state & CRASHED))
        return;
    session.burst = take_burst(session.game);
    session.burst_shown = true;
    session_report(session, {Event::FRAME, 1});
}

const RandomState& session_burst(const Session& session)
{
    return session.burst_shown && (session.game.state & CRASHED) ? session.burst
                                                                  : session.game.random;
}

bool session_best_stored(Session& session, std::uint32_t stored)
{
    const std::uint32_t known = session.game.high_score;
    session.game.high_score = merge_best(known, stored).best;
    // When the merge leaves the best unchanged, nothing is reported.
    if (session.game.high_score == known)
        return false;
    session_report(session, {Event::BEST, session.game.high_score});
    return true;
}

void session_set_speed(Session& session, int percent)
{
    if (percent == session.speed)
        return;
    session.speed = percent;
    session_report(session, {Event::SPEED, static_cast<std::uint64_t>(percent)});
}

void session_seed(Session& session, std::uint32_t seed)
{
    random_seed(&session.game.random, seed);
    session_report(session, {Event::SEED, seed});
}
