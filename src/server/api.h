// The leaderboard's HTTP side: its JSON API over a store, and the browser's site beside
// it at the same origin.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/leaderboard.h"
#include "server/limits.h"
#include "server/store.h"

// Runs one client may enter a minute, unless the server is told otherwise: more than a
// player flies, so a whole evening's session goes in at once.
inline constexpr int DEFAULT_PER_MINUTE = 120;

struct ApiOptions {
    std::string site;                        // the browser's files; "" for none
    int max_per_minute = DEFAULT_PER_MINUTE; // 0: no limit
    std::vector<Address> proxies;            // peers whose X-Forwarded-For names the client
    std::set<std::string> allowed_origins;   // other sites whose pages may post runs here
    // What one client may hold of the server (see HttpOptions).
    int header_seconds = 10;
    int idle_seconds = 5;
    int max_connections = 1024;
    int max_per_address = 32;
    bool quiet = false; // no access log on standard output
    // The log's checkpoints: the key's seed (32 bytes; "" for the store's own) and the
    // log's name ("" for one made from the key: skarvolt-server/ and 16 hex digits).
    std::string log_seed;
    std::string log_origin;
};

class Api {
public:
    Api(Store& store, ApiOptions options);
    ~Api();
    // Binds host:port (port 0: any free one) and answers the port, or -1 and why when it
    // cannot.
    int bind(const std::string& host, int port, std::string* why = nullptr);
    // The log's checkpoint now, and its key as a verifier takes it.
    std::string checkpoint();
    std::string verifier_key() const;
    // The address bound, as the system has it.
    std::string address() const;
    // Answers requests until stop() is called.
    void serve();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
