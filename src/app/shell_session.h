// The window's session, for the shell's tests and the page's probes. GLUT callbacks carry no
// context, so every one reaches it here; nothing outside the shell steps it, and the
// recorder hears of it only what the session reports (record_session_events).
#pragma once

#include "session/session.h"

Session& window_session();
