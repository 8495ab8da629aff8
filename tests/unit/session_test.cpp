// The session's verbs, each reporting the event it applied: what the window's recorder
// writes, and nothing else.
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "game/events.h"
#include "session/session.h"

// Events compare by what a recording writes of them.
static bool operator==(const EventLine& a, const EventLine& b)
{
    return a.event == b.event && a.number == b.number;
}

namespace {

std::vector<EventLine> heard;

void hear(const EventLine& event, const Session&)
{
    heard.push_back(event);
}

std::vector<EventLine> take_heard()
{
    return std::exchange(heard, {});
}

TEST(SessionReport, EachVerbReportsWhatItApplied)
{
    Session session;
    session_start(session, 1);
    session.report = hear;
    heard.clear();
    // What changes nothing is not reported.
    session_frame(session);
    session_set_speed(session, FULL_SPEED);
    EXPECT_TRUE(take_heard().empty());

    session_set_speed(session, 70);
    EXPECT_TRUE(session_press(session));
    const TickResult ran = session_tick_at(session, 36'000);
    session_release(session);
    EXPECT_EQ(take_heard(), (std::vector<EventLine>{{Event::SPEED, 70},
                                                   {Event::PRESS, 1},
                                                   {Event::TICK, std::uint64_t(ran.ticks)},
                                                   {Event::RELEASE, 1}}));

    // To the crash, a tick at a time; each frame over it, the store's better best, the
    // seed of the next run.
    std::uint64_t ticks = 0;
    while (!session_fire_tick(session))
        ++ticks;
    session_frame(session);
    session_frame(session);
    EXPECT_FALSE(session_best_stored(session, 0));
    EXPECT_TRUE(session_best_stored(session, 1'000'000));
    session_seed(session, 5);
    std::vector<EventLine> want(ticks + 1, {Event::TICK, 1});
    want.insert(want.end(), {{Event::FRAME, 1}, {Event::FRAME, 1}, {Event::BEST, 1'000'000},
                             {Event::SEED, 5}});
    EXPECT_EQ(take_heard(), want);

    // A session with nowhere to report flies the same, silently.
    Session quiet = session;
    quiet.report = nullptr;
    session_press(quiet);
    EXPECT_TRUE(take_heard().empty());
}

} // namespace
