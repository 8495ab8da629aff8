/*
 * Records each GL and GLUT call the game makes, by name and with its numeric arguments widened to
 * double, into `calls` while `recording` is on. It also keeps a modelview stack that translate,
 * scale and rotate multiply into, and a current colour and primitive. glVertex2f stores each
 * vertex both as passed and as transformed by the top matrix. Timers queue in `timers` and run one
 * at a time through fire_timer, which moves the fake clock that clock_now_us reports. reset puts
 * every piece of shared state back to its starting value.
 */
#include "fake_gl.h"

#include <cmath>
#include <initializer_list>

#include <GL/freeglut.h>

#include "session/hooks.h"
#include "game/state.h"

namespace fake {

// Calls in the order they were made; enums, bitmasks and integers are cast to double to share one
// argument vector.
std::vector<Call> calls;
std::vector<Vertex> vertices;
std::vector<Timer> timers;
int redisplays = 0;
int swaps = 0;
std::string shown_title;
// Largest stack size reached since reset; it starts at 1 because the stack always holds its bottom
// matrix.
int max_matrix_depth = 1;
int sync_calls = 0;
// Stays -1 until a score load or save writes the game's state here.
int state_at_sync = -1;
std::uint32_t stored_best = 0;
bool saves_fail = false;
// When false, no calls or vertices are kept, but matrices, colour, primitive, timers and counters
// still change.
bool recording = true;
// Moved only by fire_timer, by each fired timer's delay.
Micros clock_us = 0;

namespace {

using Matrix = std::array<double, 16>;

// Column-major like GL: element col * 4 + row, so a translation sits in elements 12 to 14.
constexpr Matrix IDENTITY = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Never empty: glPopMatrix will not pop the bottom matrix, and reset leaves only the identity.
std::vector<Matrix> stack{IDENTITY};
std::array<float, 3> current_color{1, 1, 1};
// 0 outside a glBegin/glEnd pair.
unsigned current_primitive = 0;

// The depth of modelview stack that every GL implementation provides.
constexpr std::size_t GUARANTEED_STACK_DEPTH = 32;

// The arguments stay an initializer list until they are kept, so a call that is not
// recorded costs no allocation.
void record(const char* name, std::initializer_list<double> args = {})
{
    if (!recording)
        return;
    calls.push_back({name, std::vector<double>(args)});
}

// top = top * m, as GL multiplies on the right.
void multiply(const Matrix& m)
{
    Matrix& top = stack.back();
    // Built apart from top because top is still being read while the product is formed.
    Matrix result{};
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row) {
            double sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += top[k * 4 + row] * m[col * 4 + k];
            result[col * 4 + row] = sum;
        }
    top = result;
}

} // namespace

void reset()
{
    calls.clear();
    vertices.clear();
    timers.clear();
    redisplays = 0;
    swaps = 0;
    shown_title.clear();
    // Pushes up to the guaranteed depth then never reallocate; capacity only grows, so repeated
    // resets keep it.
    stack.reserve(GUARANTEED_STACK_DEPTH);
    // Also drops any matrices left by pushes that were never popped.
    stack.assign(1, IDENTITY);
    max_matrix_depth = 1;
    sync_calls = 0;
    state_at_sync = -1;
    stored_best = 0;
    saves_fail = false;
    recording = true;
    clock_us = 0;
    current_color = {1, 1, 1};
    current_primitive = 0;
}

void reset_with_game(Game& game)
{
    reset();
    // The game is value-initialized after the fake is cleared.
    game = Game{};
}

std::array<double, 16> matrix()
{
    return stack.back();
}

int matrix_depth()
{
    return static_cast<int>(stack.size());
}

bool fire_timer()
{
    if (timers.empty())
        return false;
    // Copied before erase, which would invalidate a reference. Timers fire first-registered first,
    // whatever their delays: 16 ms then 5 ms moves the clock to 16000 and then 21000 µs.
    const Timer timer = timers.front();
    timers.erase(timers.begin());
    // Milliseconds become microseconds, converted to Micros before the multiply.
    clock_us += Micros{timer.ms} * 1000;
    // Runs after the timer is removed, so a callback that schedules itself again is queued behind
    // the rest.
    timer.callback(timer.value);
    return true;
}

std::vector<std::string> names()
{
    std::vector<std::string> out;
    out.reserve(calls.size());
    for (const Call& call : calls)
        out.push_back(call.name);
    return out;
}

int count(const std::string& name)
{
    int n = 0;
    for (const Call& call : calls)
        n += call.name == name;
    return n;
}

int glyph_width(int character)
{
    // Widths run from 5 to 11: 'a' (97) is 97 % 7 = 6, so 11 wide.
    return 5 + character % 7;
}

} // namespace fake

using namespace fake;

Micros clock_now_us()
{
    return fake::clock_us;
}

void set_window_title(const char* text)
{
    // Only the name is recorded; the text is kept in shown_title.
    record("set_window_title");
    fake::shown_title = text;
}

// Symbol behind GLUT_BITMAP_HELVETICA_18.
void* glutBitmapHelvetica18 = nullptr;

extern "C" {

void glClear(GLbitfield mask)
{
    record("glClear", {static_cast<double>(mask)});
}

void glClearColor(GLclampf r, GLclampf g, GLclampf b, GLclampf a)
{
    record("glClearColor", {r, g, b, a});
}

void glViewport(GLint x, GLint y, GLsizei w, GLsizei h)
{
    record("glViewport", {static_cast<double>(x), static_cast<double>(y),
                          static_cast<double>(w), static_cast<double>(h)});
}

void glLoadIdentity()
{
    record("glLoadIdentity");
    // Replaces the top matrix only; the ones pushed below it stay.
    stack.back() = IDENTITY;
}

void glPushMatrix()
{
    record("glPushMatrix");
    stack.push_back(stack.back());
    if (matrix_depth() > max_matrix_depth)
        max_matrix_depth = matrix_depth();
}

void glPopMatrix()
{
    record("glPopMatrix");
    // A pop at depth 1 keeps the bottom matrix and is recorded as a call named "stack underflow",
    // which tests can find with count.
    if (stack.size() > 1)
        stack.pop_back();
    else
        record("stack underflow");
}

void glTranslatef(GLfloat x, GLfloat y, GLfloat z)
{
    record("glTranslatef", {x, y, z});
    multiply({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1});
}

void glScalef(GLfloat x, GLfloat y, GLfloat z)
{
    record("glScalef", {x, y, z});
    multiply({x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0, 0, 0, 0, 1});
}

void glRotatef(GLfloat angle, GLfloat x, GLfloat y, GLfloat z)
{
    record("glRotatef", {angle, x, y, z});
    // The game turns only about the z axis.
    const double a = angle * M_PI / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    // Only a positive z axis is handled; turning 90 degrees sends (1, 0) to (0, 1). Any other axis
    // leaves the matrix unchanged and records "unsupported rotation axis".
    if (x == 0 && y == 0 && z > 0)
        multiply({c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    else
        record("unsupported rotation axis");
}

void glBegin(GLenum mode)
{
    record("glBegin", {static_cast<double>(mode)});
    current_primitive = mode;
}

void glEnd()
{
    record("glEnd");
    current_primitive = 0;
}

void glVertex2f(GLfloat x, GLfloat y)
{
    record("glVertex2f", {x, y});
    // Needed because record returns silently when recording is off.
    if (!recording)
        return;
    const Matrix& m = stack.back();
    // Only x, y and the translation column are used, since the vertex is two-dimensional; the
    // colour and primitive are those set last.
    vertices.push_back({x, y, m[0] * x + m[4] * y + m[12], m[1] * x + m[5] * y + m[13],
                        current_color, current_primitive});
}

void glColor3f(GLfloat r, GLfloat g, GLfloat b)
{
    record("glColor3f", {r, g, b});
    current_color = {r, g, b};
}

void glRasterPos2f(GLfloat x, GLfloat y)
{
    record("glRasterPos2f", {x, y});
}

void glutTimerFunc(unsigned int ms, void (*callback)(int), int value)
{
    record("glutTimerFunc", {static_cast<double>(ms), static_cast<double>(value)});
    // Kept in registration order for fire_timer.
    timers.push_back({ms, callback, value});
}

void glutPostRedisplay()
{
    record("glutPostRedisplay");
    // Only counted; nothing is drawn.
    ++redisplays;
}

void glutSwapBuffers()
{
    record("glutSwapBuffers");
    ++swaps;
}

int glutBitmapLength(void* font, const unsigned char* text)
{
    // The 18-point Helvetica font is recorded as 18 and any other font as -1.
    record("glutBitmapLength", {font == GLUT_BITMAP_HELVETICA_18 ? 18.0 : -1.0});
    int width = 0;
    // Sums glyph_width over the bytes up to the terminating zero: "ab" gives 11 + 5 = 16.
    for (; *text; ++text)
        width += glyph_width(*text);
    return width;
}

void glutBitmapCharacter(void* font, int character)
{
    // Draws nothing and moves no raster position.
    record("glutBitmapCharacter",
           {font == GLUT_BITMAP_HELVETICA_18 ? 18.0 : -1.0, static_cast<double>(character)});
}

} // extern "C"
