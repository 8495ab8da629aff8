/*
 * Performs the game's GET and POST requests through libcurl's easy interface, one handle made and
 * freed for each request. perform sets the address, user agent, time limits and allowed protocols,
 * and hands the body and headers to the two callbacks below. It turns the outcome into an
 * HttpAnswer: a status when the server answered at all, else an error and an empty body.
 */
#include "daily/http.h"

#include <cstdlib>
#include <cstring>

#include <curl/curl.h>

#include "version.h"

namespace {

constexpr std::size_t ANSWER_MAX = 1 << 20;

// Called by libcurl for each piece of the body. Returning fewer bytes than given makes libcurl end
// the transfer with an error, so an answer over ANSWER_MAX comes back as no answer, its body
// cleared by perform.
std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* body = static_cast<std::string*>(user);
    const std::size_t n = size * count;
    if (body->size() + n > ANSWER_MAX)
        return 0; // ends the transfer
    body->append(data, n);
    return n;
}

std::size_t take_header(char* data, std::size_t size, std::size_t count, void* user)
{
    const std::size_t n = size * count;
    constexpr char NAME[] = "retry-after:";
    // Header names match in any case. strtol skips the space after the colon and stops at the
    // line's end, and a value that is a date rather than a number reads as 0.
    if (n > sizeof NAME - 1 && strncasecmp(data, NAME, sizeof NAME - 1) == 0) {
        const std::string value(data + sizeof NAME - 1, n - (sizeof NAME - 1));
        *static_cast<long*>(user) = std::strtol(value.c_str(), nullptr, 10);
    }
    return n;
}

HttpAnswer perform(const std::string& url, const std::string* body, const std::string& key,
                   long timeout_s)
{
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        answer.error = "libcurl could not start";
        return answer;
    }
    static const std::string agent = std::string("skarvolt/") + VERSION;
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    // Off the window's thread, where no signal may be used for the time limit.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeout_s);
    // Only the web's own protocols, never another one a redirection names.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, take_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.retry_after);
    struct curl_slist* headers = nullptr;
    if (body != nullptr) {
        headers = curl_slist_append(headers, "Content-Type: text/plain; charset=utf-8");
        // The key goes in a header, never in the address: addresses end up in logs.
        if (!key.empty())
            headers = curl_slist_append(headers, ("X-Skarvolt-Key: " + key).c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    }
    const CURLcode done = curl_easy_perform(curl);
    // An HTTP error status such as 404 still counts as an answer here: only a transfer that failed
    // leaves status 0.
    if (done == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    } else {
        answer.error = error[0] != '\0' ? error : curl_easy_strerror(done);
        answer.body.clear();
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}

} // namespace

bool http_available()
{
    return true;
}

void http_start()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

HttpAnswer http_get(const std::string& url, long timeout_s)
{
    return perform(url, nullptr, "", timeout_s);
}

HttpAnswer http_post(const std::string& url, const std::string& body, const std::string& key,
                     long timeout_s)
{
    return perform(url, &body, key, timeout_s);
}
