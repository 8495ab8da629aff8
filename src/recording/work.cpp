/*
 * Refuses the script for the work it asks, giving a reason that names the budget and a frame's
 * cost, and marks the reader ended.
 */
#include "recording/fly.h"

#include <cstdio>

void say_too_much_work(ScriptReader& reader, const WorkBudget& budget)
{
    std::snprintf(reader.reason, sizeof reader.reason,
                  "asks for more than %llu ticks of play by here (a frame counts %llu)",
                  static_cast<unsigned long long>(budget.most),
                  static_cast<unsigned long long>(FRAME_WORK));
    reader.too_much = true;
    reader.ended = true;
}
