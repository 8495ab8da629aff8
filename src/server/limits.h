// Who a request counts as, and how much one client may send: the server's addresses read
// as numbers (so every spelling of one address is one client, and an IPv6 network's /64 is
// one client too), and a limit over a bounded table that gives its memory back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An IPv4 or IPv6 address as a number: an IPv4 address is held as its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), which is how a server listening on [::] sees an IPv4 peer, so both are
// one address.
struct Address {
    std::array<std::uint8_t, 16> bytes{};

    bool is_ipv4() const;
    friend bool operator==(const Address&, const Address&) = default;
};

// The address text writes (a peer's, a proxy's, an X-Forwarded-For entry): IPv4 dotted
// decimal or any IPv6 spelling inet_pton reads, an IPv6 zone ("fe80::1%eth0") ignored;
// nothing around it, not even a space. nullopt for anything else (a name, a port, brackets).
std::optional<Address> read_address(std::string_view text);

// The usual spelling: "203.0.113.7", "2001:db8::1".
std::string address_text(const Address& address);

// A client as the limits count it: an IPv4 address, or the /64 network of an IPv6 one (one
// household or one server's block is one client, however many addresses it uses).
struct ClientKey {
    std::array<std::uint8_t, 16> bytes{}; // an IPv6 key has its last 64 bits zero

    friend bool operator==(const ClientKey&, const ClientKey&) = default;
};

ClientKey client_key(const Address& address);

// The key for logs: "203.0.113.7", "2001:db8:1:2::/64".
std::string client_text(const ClientKey& client);

// Who a request counts as: the peer, or, where the peer is one of the proxies (compared as
// addresses, so ::ffff:10.0.0.5 is 10.0.0.5 and 0:0:0:0:0:0:0:1 is ::1), the address that
// proxy wrote last in X-Forwarded-For (forwarded_for: the header's last line), the client it
// took the request from. A header from any other peer, or a last entry that is not an
// address, is not believed: the peer counts. A peer that is no address at all (never, from
// a socket) counts as ::/64, with every other such peer.
ClientKey client_of(std::string_view peer, std::string_view forwarded_for,
                    const std::vector<Address>& proxies);

// The proxies named on the command line, read for a server that listens on listen_host
// (the host of --listen, brackets taken off or not).
struct ProxyReading {
    std::vector<Address> proxies;      // each once, whatever its spelling
    std::vector<std::string> errors;   // a text that is no address: the command line is wrong
    std::vector<std::string> warnings; // a proxy that can never be a peer there
};
ProxyReading read_proxies(std::string_view listen_host, const std::vector<std::string>& texts);

// What one take answers.
struct Taken {
    bool passed = true;
    // Whole seconds until the same take would pass, when refused (at least 1); 0 when no
    // wait will do, because one take asks for more than the limit allows in a minute.
    std::int64_t retry_after = 0;

    bool never() const { return !passed && retry_after == 0; }
};

// Units (runs, attempts) from each client, at most per_minute of them a minute: a token
// bucket for each client that holds per_minute and fills again at per_minute a minute. So a
// client may send a burst of per_minute at once and then keeps to per_minute a minute; any
// 60 seconds see at most twice that. A bucket, unlike a list of times, is one number a
// client whatever it sends, and a client whose bucket is full again is forgotten without
// changing anything.
//
// The table holds at most max_clients clients. When it is full the clients whose buckets are
// full are forgotten first; if that is not enough, those whose buckets are nearest full
// (their last units longest ago) go, down to three quarters of the cap, so a flood of new
// addresses cannot grow the server's memory and costs each forgotten client at most a
// fuller bucket than it earned. Each client is a slot of 24 bytes, in a table kept at most
// half full (6 MiB at most for 100,000 clients); the table is rebuilt smaller as clients are
// forgotten, and its memory given back to the system.
//
// Safe to use from many threads at once.
class RateLimit {
public:
    static constexpr std::size_t DEFAULT_MAX_CLIENTS = 100'000;

    // per_minute 0: no limit.
    explicit RateLimit(std::int64_t per_minute, std::size_t max_clients = DEFAULT_MAX_CLIENTS);

    // Counts n units from client at now_ms (milliseconds of a clock that moves forward; a
    // clock set back makes no client wait more than a minute). When they would pass the limit
    // nothing is counted and the answer says how long to wait.
    Taken take(const ClientKey& client, std::int64_t now_ms, std::uint64_t n = 1);

    // What take would answer, counting nothing: whether a client has room for n more before
    // the server spends any work on what it sent.
    Taken peek(const ClientKey& client, std::int64_t now_ms, std::uint64_t n = 1) const;

    // Forgets the clients whose buckets are full at now_ms and shrinks the table to fit the
    // rest. take does this itself once a minute and when the table fills; a server may also
    // call it from a timer so that a quiet server gives its memory back too.
    void sweep(std::int64_t now_ms);

    // The clients remembered, and the table's slots (its memory is 24 bytes a slot).
    std::size_t clients() const;
    std::size_t capacity() const;

private:
    struct Slot {
        std::array<std::uint8_t, 16> key;
        std::int64_t full_at; // when the bucket is full again (microseconds); EMPTY: no client
    };

    std::size_t find(const std::array<std::uint8_t, 16>& key) const;
    // When the client's bucket is full again after n more units at now (microseconds), and
    // whether that is within a minute; the slot of the client or of the free place for it.
    Taken judge(const ClientKey& client, std::int64_t now, std::uint64_t n, std::size_t* at,
                std::int64_t* after) const;
    void rebuild(std::int64_t now_us, bool make_room);
    void place(const Slot& slot);

    const std::int64_t per_minute_;
    const std::size_t max_clients_;
    const std::size_t max_slots_;
    const std::uint64_t seed_;
    std::int64_t interval_us_ = 0; // one unit's share of the minute
    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
    std::int64_t last_sweep_us_;
};
