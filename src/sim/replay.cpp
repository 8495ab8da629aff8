#include "sim/replay.h"

#include "recording/fly.h"
#include "recording/reader.h"
#include "session/session.h"
#include "sim/trace.h"

void start_replay(Session& sim, std::uint64_t seed)
{
    session_start(sim, seed);
}

namespace {

// Writes each tick's trace as it flies, and hands it on after each line when asked to.
struct Tracer {
    TickWriter write;
    std::FILE* out;
    bool flush_each_line;

    void tick(const Session& flown) { write(flown.game, out); }
    bool event(const ScriptEvent&, const Applied&)
    {
        if (flush_each_line)
            std::fflush(out);
        return true;
    }
};

} // namespace

int replay(Session& sim, std::FILE* script, const char* name, std::FILE* out,
           const ReplayOptions& options)
{
    ScriptReader reader{.file = script, .seed_chosen = options.seed_chosen};
    Tracer tracer{options.write_tick != nullptr ? options.write_tick : write_tick, out,
                  options.flush_each_line};
    // A script written by hand may ask for ticks that pass with nothing to do: only those
    // that fly are counted.
    const ScriptRead read = fly_recording_events(
        reader, sim, {.ticks = TicksCounted::FLOWN, .most = MAX_SCRIPT_WORK}, tracer);
    if (read != ScriptRead::BAD)
        return 0;
    std::fflush(out);
    report_bad_line("skarvolt-sim", name, reader);
    return EXIT_BAD_INPUT;
}
