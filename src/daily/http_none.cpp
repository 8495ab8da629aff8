/*
 * Builds without libcurl link these: nothing is ever sent, and each request answers status 0 with
 * the reason.
 */
#include "daily/http.h"

bool http_available()
{
    return false;
}

void http_start() {}

HttpAnswer http_get(const std::string&, long)
{
    return {0, "", "this build cannot send", 0};
}

HttpAnswer http_post(const std::string&, const std::string&, const std::string&, long)
{
    return {0, "", "this build cannot send", 0};
}
