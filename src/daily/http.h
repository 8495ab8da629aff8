// HTTP for --daily: libcurl where the build found it (http_curl.cpp), else nothing
// (http_none.cpp), so that a game built without it still builds and says what is missing.
#pragma once

#include <string>

// Whether this build can send anything at all.
bool http_available();

// The one line that --daily says in a build that cannot.
inline constexpr char HTTP_MISSING[] =
    "skarvolt: --daily needs libcurl: install libcurl4-openssl-dev and build again";

// Called once, on the main thread, before any thread sends (libcurl's set-up is not
// thread-safe); never called by a game without --daily.
void http_start();

struct HttpAnswer {
    long status = 0;          // 0: no answer (error says why)
    std::string body;
    std::string error;
    long retry_after = 0;     // seconds, from a Retry-After header, 0 when none
};

// A GET, or a POST of body as text/plain with the X-Skarvolt-Key header when key is not
// "". Each gives up after timeout_s seconds in all (connecting included), so a server that
// never answers holds nothing for longer. An answer larger than 1 MiB is cut off.
HttpAnswer http_get(const std::string& url, long timeout_s);
HttpAnswer http_post(const std::string& url, const std::string& body, const std::string& key,
                     long timeout_s);

// text with every byte but letters, digits and -._~ written as %HH, for a URL's query.
std::string url_escape(const std::string& text);
