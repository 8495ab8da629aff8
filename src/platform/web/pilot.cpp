#include "platform/web/pilot.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "game/rules.h"
#include "session/session.h"

namespace {

// The observation's layout and scales, as the training environment gives it.
constexpr float VELOCITY_SCALE = 20.0f;
constexpr int LOOKAHEAD = 8;
constexpr int STEP = 8;
constexpr int WALLS = 6;
// The view's layout, as examples/policy.py computes it: for the middle of the passage
// around each wall sample and the way past the next block, its offset and the speed to be
// closing in at it; that speed by the block's nearness; the passage's half-heights; the
// wider way past the block; the speed, the height, the button, the nearness; the most and
// the least steady thrust that passes the walls in sight.
constexpr int AIMS = LOOKAHEAD + 1;
constexpr int VIEW = PILOT_VIEW;
static_assert(VIEW == AIMS + AIMS + 1 + LOOKAHEAD + 1 + 1 + 1 + 1 + 1 + 2);
constexpr int HIDDEN = 8;
constexpr double THRUST_PER_TICK = 0.001; // the game's THRUST, in double as the view takes it
constexpr double THRUSTS = 3.0; // the steady thrusts the view tells apart, either way
constexpr char MAGIC[] = "skarvolt-pilot 1";

// The block the ship is in or meets next: the newest block's own column at or behind the
// last column a block still covers the ship from.
int next_block_column(std::uint32_t score)
{
    const int last = SHIP_COLUMN + OBSTACLE_WIDTH - 1;
    const std::int32_t d = generation_index(score, last);
    const int back = d >= 0 ? (OBSTACLE_SPACING - d % OBSTACLE_SPACING) % OBSTACLE_SPACING : -d;
    return last - back;
}

double sign(double x)
{
    return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0);
}

// The pilot's view (examples/policy.py's `view`), from the observation and the walls of
// every column in sight, heights in the window.
void view(const float* obs, const double* ceiling_map, const double* floor_map, double* x)
{
    const double y = obs[0];
    const double v = static_cast<double>(obs[1]) / VELOCITY_SCALE;
    double ceiling_all[PILOT_SIGHT + 1], floor_all[PILOT_SIGHT + 1];
    for (int d = 0; d <= PILOT_SIGHT; ++d) {
        // The window's edges are walls too.
        ceiling_all[d] = std::min(ceiling_map[d], 1.0) - y;
        floor_all[d] = std::max(floor_map[d], -1.0) - y;
    }
    double aims[AIMS], closing[AIMS], half[LOOKAHEAD];
    // Around each 8th column k * 8: the columns k * 8 - 4 to k * 8 + 3 that are in sight.
    for (int k = 0; k < LOOKAHEAD; ++k) {
        double ceiling = ceiling_all[std::clamp(k * STEP - STEP / 2, 0, PILOT_SIGHT)];
        double floor = floor_all[std::clamp(k * STEP - STEP / 2, 0, PILOT_SIGHT)];
        for (int d = k * STEP - STEP / 2; d < k * STEP + STEP / 2; ++d) {
            const int c = std::clamp(d, 0, PILOT_SIGHT);
            ceiling = std::min(ceiling, ceiling_all[c]);
            floor = std::max(floor, floor_all[c]);
        }
        aims[k] = (ceiling + floor) / 2;
        half[k] = (ceiling - floor) / 2;
    }
    // The block covers its own column and the two after it; while the ship is in it, the
    // columns still to come.
    const long own = std::lround(static_cast<double>(obs[3]) * OBSTACLE_SPACING);
    double ceil_b = 0.0, floor_b = 0.0;
    for (long m = 0; m < OBSTACLE_WIDTH; ++m) {
        const auto c = static_cast<std::size_t>(std::clamp(own + m, 0L, static_cast<long>(PILOT_SIGHT)));
        ceil_b = m == 0 ? ceiling_all[c] : std::min(ceil_b, ceiling_all[c]);
        floor_b = m == 0 ? floor_all[c] : std::max(floor_b, floor_all[c]);
    }
    const double low = obs[4], high = obs[5];
    const double above = ceil_b - high, below = low - floor_b;
    // The wider way, less how far off it is: with two ways alike the ship keeps to the one
    // it has begun to take.
    const double aim_above = (high + ceil_b) / 2, aim_below = (low + floor_b) / 2;
    const bool go_above = above - std::fabs(aim_above) > below - std::fabs(aim_below);
    aims[LOOKAHEAD] = go_above ? aim_above : aim_below;
    for (int a = 0; a < AIMS; ++a)
        closing[a] = sign(aims[a]) * std::sqrt(2 * THRUST_PER_TICK * std::fabs(aims[a])) - v;
    const double near = std::clamp(1.0 - static_cast<double>(obs[3]), 0.0, 1.0);
    // The steady thrust the ship may keep to, at most and at least, so as to pass every
    // column in sight: column d is the ship's own after d ticks, where a thrust a has moved
    // it d * v + a * d * (d + 1) / 2. In the block's columns the wall on the side it leaves
    // closes down onto the block.
    double most = 0.0, least = 0.0;
    for (int d = 1; d <= PILOT_SIGHT; ++d) {
        const bool in_block = d >= own && d <= own + OBSTACLE_WIDTH - 1;
        const double ceiling = in_block && !go_above ? std::min(ceiling_all[d], low) : ceiling_all[d];
        const double floor = in_block && go_above ? std::max(floor_all[d], high) : floor_all[d];
        const double ticks = static_cast<double>(d * (d + 1)) / 2;
        const double up = (ceiling - v * d) / ticks, down = (floor - v * d) / ticks;
        most = d == 1 ? up : std::min(most, up);
        least = d == 1 ? down : std::max(least, down);
    }
    int at = 0;
    for (int a = 0; a < AIMS; ++a)
        x[at++] = aims[a] * 4;
    for (int a = 0; a < AIMS; ++a)
        x[at++] = closing[a] * 40;
    x[at++] = closing[LOOKAHEAD] * 40 * near;
    for (int k = 0; k < LOOKAHEAD; ++k)
        x[at++] = half[k] * 4;
    x[at++] = std::max(above, below) * 4;
    x[at++] = v * 40;
    x[at++] = y;
    x[at++] = static_cast<double>(obs[2]) * 2 - 1;
    x[at++] = near;
    x[at++] = std::clamp(most / THRUST_PER_TICK, -THRUSTS, THRUSTS);
    x[at++] = std::clamp(least / THRUST_PER_TICK, -THRUSTS, THRUSTS);
}

// Reads "name count" and count numbers into values.
bool read_layer(std::istringstream& words, const char* name, std::size_t count,
                std::vector<double>* values, std::string* why)
{
    std::string word;
    std::size_t n = 0;
    if (!(words >> word) || word != name || !(words >> n) || n != count) {
        *why = std::string("expected '") + name + ' ' + std::to_string(count) + "'";
        return false;
    }
    values->resize(count);
    for (double& value : *values) {
        if (!(words >> word)) {
            *why = std::string("the layer ") + name + " ends early";
            return false;
        }
        char* end = nullptr;
        value = std::strtod(word.c_str(), &end);
        if (*end != '\0' || !std::isfinite(value)) {
            *why = "'" + word + "' is not a number";
            return false;
        }
    }
    return true;
}

} // namespace

void pilot_observe(const GameState& game, float* obs)
{
    const float y = game.trail[0];
    obs[0] = y;
    obs[1] = game.velocity * VELOCITY_SCALE;
    obs[2] = game.accel > 0.0f ? 1.0f : 0.0f;
    // The reset's column holds the run's first block, so there is always one.
    const int block = next_block_column(game.score);
    const float center = game.obstacle_center[block];
    obs[3] = static_cast<float>(SHIP_COLUMN - block) / OBSTACLE_SPACING;
    obs[4] = center - OBSTACLE_HALF_HEIGHT - y;
    obs[5] = center + OBSTACLE_HALF_HEIGHT - y;
    for (int k = 0; k < LOOKAHEAD; ++k) {
        const int column = SHIP_COLUMN - k * STEP;
        const float g = half_gap(generation_index(game.score, column));
        const float middle = game.tunnel_center[column];
        obs[WALLS + 2 * k] = middle + g - y;
        obs[WALLS + 2 * k + 1] = middle - g - y;
    }
}

bool pilot_read(const char* text, Pilot* pilot, std::string* why)
{
    // The comment lines at the top say how the file was made; the rest is numbers.
    std::string body;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);)
        if (line.empty() || line[0] != '#')
            body += line + '\n';
    std::istringstream words(body);
    const std::string header = std::string(MAGIC) + " view " + std::to_string(VIEW) + " hidden "
                               + std::to_string(HIDDEN);
    std::string found;
    for (int i = 0; i < 6; ++i) {
        std::string word;
        if (words >> word)
            found += (i ? " " : "") + word;
    }
    if (found != header) {
        *why = "the header is '" + found + "', not '" + header + "'";
        return false;
    }
    Pilot read;
    std::vector<double> bias;
    if (!read_layer(words, "linear", VIEW, &read.linear, why)
        || !read_layer(words, "bias", 1, &bias, why)
        || !read_layer(words, "w1", VIEW * HIDDEN, &read.w1, why)
        || !read_layer(words, "b1", HIDDEN, &read.b1, why)
        || !read_layer(words, "w2", HIDDEN, &read.w2, why))
        return false;
    std::string extra;
    if (words >> extra) {
        *why = "'" + extra + "' after the last layer";
        return false;
    }
    read.bias = bias[0];
    *pilot = std::move(read);
    return true;
}

void pilot_see(PilotSight& sight, const float* obs, double* x)
{
    const double y = obs[0];
    // A step brings every column one nearer; the sampled ones are written anew.
    std::copy(sight.ceiling + 1, sight.ceiling + PILOT_SIGHT + 1, sight.ceiling);
    std::copy(sight.floor + 1, sight.floor + PILOT_SIGHT + 1, sight.floor);
    for (int k = 0; k < LOOKAHEAD; ++k) {
        sight.ceiling[k * STEP] = static_cast<double>(obs[WALLS + 2 * k]) + y;
        sight.floor[k * STEP] = static_cast<double>(obs[WALLS + 2 * k + 1]) + y;
    }
    if (sight.fresh) {
        // A new run: between the samples, a straight line.
        for (int d = 0; d <= PILOT_SIGHT; ++d) {
            const int k = std::min(d / STEP, LOOKAHEAD - 2);
            const double t = static_cast<double>(d - k * STEP) / STEP;
            sight.ceiling[d] = (static_cast<double>(obs[WALLS + 2 * k]) + y) * (1 - t)
                               + (static_cast<double>(obs[WALLS + 2 * k + 2]) + y) * t;
            sight.floor[d] = (static_cast<double>(obs[WALLS + 2 * k + 1]) + y) * (1 - t)
                             + (static_cast<double>(obs[WALLS + 2 * k + 3]) + y) * t;
        }
        sight.fresh = false;
    }
    view(obs, sight.ceiling, sight.floor, x);
}

bool pilot_holds(const Pilot& pilot, const double* x)
{
    double out = pilot.bias;
    for (int i = 0; i < VIEW; ++i)
        out += x[i] * pilot.linear[static_cast<std::size_t>(i)];
    for (int h = 0; h < HIDDEN; ++h) {
        double sum = pilot.b1[static_cast<std::size_t>(h)];
        for (int i = 0; i < VIEW; ++i)
            sum += x[i] * pilot.w1[static_cast<std::size_t>(i * HIDDEN + h)];
        out += std::tanh(sum) * pilot.w2[static_cast<std::size_t>(h)];
    }
    return out > 0.0;
}

std::string pilot_flight(const Pilot& pilot, std::uint32_t seed, std::uint64_t max_ticks,
                         std::uint32_t* score)
{
    // The session as the simulator starts it after "seed N", then the press that starts
    // the run; each tick the pilot presses or releases, as the training environment's
    // step does, and the script says so.
    Session session;
    session_start(session, seed);
    session_press(session);
    std::string script = "seed " + std::to_string(seed) + "\npress\n";
    float obs[PILOT_OBS_SIZE];
    double x[PILOT_VIEW];
    PilotSight sight;
    for (std::uint64_t tick = 0; tick < max_ticks; ++tick) {
        pilot_observe(session.game, obs);
        pilot_see(sight, obs, x);
        const bool hold = pilot_holds(pilot, x);
        session_apply(session, {hold ? Event::PRESS : Event::RELEASE, 1});
        script += hold ? "press\ntick 1\n" : "release\ntick 1\n";
        if (session_apply(session, {Event::TICK, 1}).crashed)
            break;
    }
    *score = session.game.score;
    return script;
}
