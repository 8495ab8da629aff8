// The leaderboard's HTTP side: its JSON API over a store, and the browser's site beside
// it at the same origin.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/limits.h"
#include "server/store.h"

// What a submission may hold: larger bodies are refused before they are read whole, and
// a recording is flown no further than this many ticks (about 33 hours of play).
inline constexpr std::size_t MAX_BODY_BYTES = 1 << 20;
inline constexpr std::uint64_t MAX_TICKS = 10'000'000;
// Runs one client may enter a minute, unless the server is told otherwise: more than a
// player flies, so a whole evening's session goes in at once.
inline constexpr int DEFAULT_PER_MINUTE = 120;
// The most runs one submission may enter (fewer where the limit a minute is lower).
inline constexpr std::uint64_t MAX_RUNS = 1000;
// Longest board an answer gives, and the one given when none is asked for.
inline constexpr int MAX_BOARD = 100;
inline constexpr int DEFAULT_BOARD = 20;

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

// The leaves one answer of /api/log/entries holds at most, and the bytes after which it
// stops early (a client asks again from where it stopped).
inline constexpr std::uint64_t MAX_LOG_ENTRIES = 1000;
inline constexpr std::size_t LOG_ENTRIES_BYTES = 8 << 20;

// The log's name made from its key, when the operator gives none.
std::string default_log_origin(const std::string& public_key);

// The hex SHA-256 of text.
std::string sha256_hex(std::string_view text);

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
