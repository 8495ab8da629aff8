// The server's HTTP transport: it holds every connection, bounds what each client may take
// (time, bytes, connections), serves the browser's site, and hands each API request, read
// whole and checked, to a handler that knows nothing of sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/limits.h"

// One request as the handler sees it: its address decoded, its query read into names that
// each come once, its body whole.
struct HttpRequest {
    std::string method;
    std::string path;                          // decoded; no control character
    std::map<std::string, std::string> params; // the query, decoded
    std::vector<std::string> matches;          // the parts of the path the handler's route took
    std::string forwarded_for;                 // the last X-Forwarded-For line, "" for none
    std::string name_key;                      // X-Skarvolt-Key: the key of the name sent
    std::string remote_addr;                   // the peer's address
    std::string body;

    bool has_param(const std::string& name) const { return params.contains(name); }
    std::string get_param_value(const std::string& name) const
    {
        const auto found = params.find(name);
        return found == params.end() ? std::string() : found->second;
    }
};

struct HttpReply {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    void set_content(std::string text, std::string type)
    {
        body = std::move(text);
        content_type = std::move(type);
    }
    void set_header(std::string name, std::string value)
    {
        headers.emplace_back(std::move(name), std::move(value));
    }
};

// Called on a worker thread, several at once.
using HttpHandler = std::function<HttpReply(HttpRequest&)>;

// An answer sent (or given up on: the client went away), for the log and the counts. The
// path is as the request wrote it, its query left out: a query may hold what is nobody's
// business. Nothing of a header or a body is in it.
struct HttpAnswered {
    std::string method;  // "" when no request was read (the server full, a request no
    std::string target;  // HTTP reads): then target is "" too
    int status = 0;
    std::uint64_t bytes = 0;      // of the body
    std::int64_t microseconds = 0; // from the whole header read to the answer sent
    std::string client;           // as the limits count it (client_text)
    bool for_site = false;        // one of the site's files
};

// What the transport allows. A client that has not sent a whole request header within
// header_seconds of connecting (or of its last answer, idle_seconds on a connection kept
// alive) is cut off, however it trickles; a body must come whole within body_seconds.
struct HttpOptions {
    std::string site;                       // the browser's files; "" for none
    std::vector<Address> proxies;           // peers that carry many clients' connections
    std::set<std::string> allowed_origins;  // other sites whose pages may post here
    std::size_t max_body = 1 << 20;
    int header_seconds = 10;
    int idle_seconds = 5;
    int body_seconds = 30;
    int max_connections = 1024;             // in all; fewer where the descriptors are fewer
    int max_per_address = 32;               // from one address that is not a proxy
    int workers = 16;                       // handlers at once (they fly and write, so block)
    // Called on the transport's own thread after each answer: it must not block.
    std::function<void(const HttpAnswered&)> answered;
};

class HttpServer {
public:
    HttpServer(HttpOptions options, HttpHandler handler);
    ~HttpServer();
    // Binds host:port (port 0: any free one) and answers the port, or -1 with why it
    // cannot. A port another program listens on is refused, never shared.
    int bind(const std::string& host, int port, std::string* why);
    // The address bound, as the system has it (127.0.0.1, ::1).
    std::string address() const;
    // Answers until stop(): then the requests under way are finished, idle connections
    // closed, and it returns.
    void serve();
    // From any thread, even before serve().
    void stop();
    // Connections open now, from any thread.
    long open_connections() const;

    struct Impl; // the connections and their counts, in http.cpp

private:
    std::unique_ptr<Impl> impl_;
};
