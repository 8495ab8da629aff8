// The server's limits: who a request counts as, and how much one client may send, on a
// clock the test moves itself.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/limits.h"

namespace {

constexpr std::int64_t T0 = 1'700'000'000'000; // any moment, in milliseconds

ClientKey key_of(const std::string& text)
{
    const std::optional<Address> address = read_address(text);
    EXPECT_TRUE(address) << text;
    return address ? client_key(*address) : ClientKey{};
}

// The nth IPv4 address from 10.0.0.0.
ClientKey nth_client(std::uint32_t n)
{
    Address address;
    address.bytes[10] = address.bytes[11] = 0xff;
    address.bytes[12] = 10;
    address.bytes[13] = static_cast<std::uint8_t>(n >> 16);
    address.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    address.bytes[15] = static_cast<std::uint8_t>(n);
    return client_key(address);
}

TEST(Addresses, EverySpellingReadsAsOneAddress)
{
    struct Case {
        std::string text;
        std::optional<std::string> read; // its usual spelling; nullopt: not an address
        bool ipv4 = false;
    };
    const Case cases[] = {
        {"203.0.113.7", "203.0.113.7", true},
        {"::ffff:203.0.113.7", "203.0.113.7", true},
        {"::FFFF:cb00:7107", "203.0.113.7", true},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"::1", "::1"},
        {"2001:DB8:0:0:0::1", "2001:db8::1"},
        {"fe80::1%eth0", "fe80::1"},
        {"::", "::"},
        // What a peer or a proxy's entry never is.
        {"", std::nullopt},
        {" 203.0.113.7", std::nullopt},
        {"203.0.113.7 ", std::nullopt},
        {"203.0.113.7:8080", std::nullopt},
        {"[::1]", std::nullopt},
        {"lb.example", std::nullopt},
        {"nobody", std::nullopt},
        {"<b>", std::nullopt},
        {"1.2.3", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"01.2.3.4", std::nullopt}, // octal to some readers, decimal to others
        {"::1::2", std::nullopt},
        {"fe80::1%", std::nullopt},
        {"203.0.113.7%eth0", std::nullopt},
        {std::string("127.0.0.1\0.5", 11), std::nullopt},
        {std::string(40, '1') + ":" + std::string(40, '1'), std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<Address> address = read_address(c.text);
        ASSERT_EQ(address.has_value(), c.read.has_value()) << "\"" << c.text << "\"";
        if (!address)
            continue;
        EXPECT_EQ(address_text(*address), *c.read) << c.text;
        EXPECT_EQ(address->is_ipv4(), c.ipv4) << c.text;
    }
}

TEST(Addresses, AnIpv6NetworkOf64BitsIsOneClient)
{
    const ClientKey home = key_of("2001:db8:1:2::7");
    for (const char* same : {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff",
                             "2001:0db8:0001:0002:0000:0000:0000:0007"})
        EXPECT_EQ(key_of(same), home) << same;
    EXPECT_NE(key_of("2001:db8:1:3::7"), home);
    EXPECT_EQ(client_text(home), "2001:db8:1:2::/64");
    EXPECT_EQ(client_text(key_of("::1")), "::/64");

    // An IPv4 address is a client by itself, in either spelling.
    const ClientKey four = key_of("203.0.113.7");
    EXPECT_EQ(key_of("::ffff:203.0.113.7"), four);
    EXPECT_NE(key_of("203.0.113.8"), four);
    EXPECT_EQ(client_text(four), "203.0.113.7");
}

TEST(Addresses, OnlyAProxyIsBelievedAndOnlyItsOwnEntry)
{
    // The proxies as the command line may spell them; the peers as a socket on [::] gives them.
    const std::vector<Address> proxies =
        read_proxies("::", {"127.0.0.1", "0:0:0:0:0:0:0:1"}).proxies;
    ASSERT_EQ(proxies.size(), 2u);
    struct Case {
        const char* peer;
        const char* forwarded_for;
        const char* client;
    };
    const Case cases[] = {
        {"127.0.0.1", "198.51.100.1", "198.51.100.1"},
        {"::ffff:127.0.0.1", "198.51.100.1", "198.51.100.1"},
        {"::1", "198.51.100.1", "198.51.100.1"},
        // The proxy's entry is the last: whatever the client wrote comes before it.
        {"127.0.0.1", "203.0.113.5, 198.51.100.1", "198.51.100.1"},
        {"127.0.0.1", " 198.51.100.1 ", "198.51.100.1"},
        {"127.0.0.1", "\t::ffff:198.51.100.1", "198.51.100.1"},
        {"127.0.0.1", "2001:db8::7", "2001:db8::/64"},
        // An entry that is no address: the proxy's own request.
        {"127.0.0.1", "", "127.0.0.1"},
        {"127.0.0.1", "198.51.100.1, <b>", "127.0.0.1"},
        {"127.0.0.1", "198.51.100.1,", "127.0.0.1"},
        {"127.0.0.1", "nobody", "127.0.0.1"},
        {"127.0.0.1", "198.51.100.1:4000", "127.0.0.1"},
        {"::1", "[2001:db8::7]", "::/64"},
        // Nobody else's header is believed.
        {"127.0.0.2", "198.51.100.1", "127.0.0.2"},
        {"::ffff:127.0.0.2", "198.51.100.1", "127.0.0.2"},
        {"2001:db8:5::9", "198.51.100.1", "2001:db8:5::/64"},
        {"", "198.51.100.1", "::/64"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(client_text(client_of(c.peer, c.forwarded_for, proxies)), c.client)
            << c.peer << " forwarding \"" << c.forwarded_for << "\"";
}

TEST(Addresses, AProxyThatCanNeverBeAPeerIsToldAtStart)
{
    struct Case {
        const char* host;
        std::vector<std::string> proxies;
        std::vector<std::string> warned; // the proxies warned of, in order
        std::size_t kept;
    };
    const Case cases[] = {
        {"127.0.0.1", {"127.0.0.1", "::ffff:10.0.0.5"}, {}, 2},
        {"0.0.0.0", {"::1", "10.0.0.5", "2001:db8::5"}, {"::1", "2001:db8::5"}, 3},
        // Listening on any IPv6 address takes IPv4 peers too.
        {"::", {"10.0.0.5", "2001:db8::5"}, {}, 2},
        {"[::]", {"10.0.0.5", "::1"}, {}, 2},
        {"0:0:0:0:0:0:0:0", {"10.0.0.5"}, {}, 1},
        {"::1", {"127.0.0.1", "::ffff:10.0.0.5", "::1"}, {"127.0.0.1", "::ffff:10.0.0.5"}, 3},
        {"[2001:db8::1]", {"10.0.0.5"}, {"10.0.0.5"}, 1},
        {"::ffff:127.0.0.1", {"::1", "127.0.0.1"}, {"::1"}, 2},
        // A host name may be either: nothing to say.
        {"localhost", {"::1", "127.0.0.1"}, {}, 2},
        // "Any" is nobody's address.
        {"::", {"0.0.0.0", "::"}, {"0.0.0.0", "::"}, 2},
        // One proxy, however it is spelt, is kept once.
        {"::", {"127.0.0.1", "::ffff:127.0.0.1", "::1", "0:0:0:0:0:0:0:1"}, {}, 2},
    };
    for (const Case& c : cases) {
        const ProxyReading reading = read_proxies(c.host, c.proxies);
        EXPECT_TRUE(reading.errors.empty()) << c.host;
        EXPECT_EQ(reading.proxies.size(), c.kept) << c.host;
        ASSERT_EQ(reading.warnings.size(), c.warned.size()) << c.host;
        for (std::size_t i = 0; i < c.warned.size(); ++i) {
            EXPECT_EQ(reading.warnings[i].find("--proxy " + c.warned[i] + " "), 0u)
                << reading.warnings[i];
            EXPECT_EQ(reading.warnings[i].find('\n'), std::string::npos);
        }
    }

    const ProxyReading wrong = read_proxies("::", {"lb.example", "10.0.0.5", "10.0.0.5:80"});
    EXPECT_EQ(wrong.errors, (std::vector<std::string>{
                                "--proxy takes an IPv4 or IPv6 address, not: lb.example",
                                "--proxy takes an IPv4 or IPv6 address, not: 10.0.0.5:80"}));
    EXPECT_EQ(wrong.proxies.size(), 1u);
}

TEST(RateLimit, CountsManyUnitsAtOnceAndNothingOfARefusal)
{
    RateLimit limit(30); // one unit's share: 2 seconds
    const ClientKey ann = key_of("198.51.100.1");
    EXPECT_TRUE(limit.take(ann, T0, 20).passed);
    // 11 more would be one too many: refused, and none of them counted.
    const Taken refused = limit.take(ann, T0, 11);
    EXPECT_FALSE(refused.passed);
    EXPECT_FALSE(refused.never());
    EXPECT_EQ(refused.retry_after, 2);
    EXPECT_TRUE(limit.take(ann, T0, 10).passed);
    EXPECT_FALSE(limit.take(ann, T0, 1).passed);
    // Another client, or another /64, has a limit of its own; one /64 has one.
    EXPECT_TRUE(limit.take(key_of("198.51.100.2"), T0, 30).passed);
    EXPECT_TRUE(limit.take(key_of("2001:db8:0:1::1"), T0, 30).passed);
    EXPECT_FALSE(limit.take(key_of("2001:db8:0:1::2"), T0, 1).passed);

    // More than a minute's worth in one take never passes, and costs nothing.
    const ClientKey bob = key_of("198.51.100.3");
    const Taken never = limit.take(bob, T0, 31);
    EXPECT_TRUE(never.never());
    EXPECT_TRUE(limit.take(bob, T0, 30).passed);

    // Nothing asked, nothing counted; no limit, nothing refused.
    EXPECT_TRUE(limit.take(ann, T0, 0).passed);
    RateLimit none(0);
    EXPECT_TRUE(none.take(ann, T0, 1'000'000'000).passed);
    EXPECT_EQ(none.clients(), 0u);
}

TEST(RateLimit, RetryAfterIsWhenTheSameTakePasses)
{
    RateLimit limit(3); // one unit's share: 20 seconds
    const ClientKey ann = key_of("198.51.100.1");
    EXPECT_TRUE(limit.take(ann, T0, 3).passed);
    EXPECT_EQ(limit.take(ann, T0, 1).retry_after, 20);
    EXPECT_EQ(limit.take(ann, T0, 2).retry_after, 40);
    // Peeking answers the same and counts nothing.
    EXPECT_EQ(limit.peek(ann, T0, 2).retry_after, 40);
    EXPECT_TRUE(limit.peek(key_of("198.51.100.2"), T0, 3).passed);
    EXPECT_TRUE(limit.peek(ann, T0, 4).never());
    EXPECT_EQ(limit.clients(), 1u);
    EXPECT_EQ(limit.take(ann, T0 + 19'001, 1).retry_after, 1);
    EXPECT_FALSE(limit.take(ann, T0 + 19'999, 1).passed);
    EXPECT_TRUE(limit.take(ann, T0 + 20'000, 1).passed);
    EXPECT_EQ(limit.take(ann, T0 + 20'000, 1).retry_after, 20);

    // A clock set back an hour makes nobody wait an hour.
    const Taken back = limit.take(ann, T0 - 3'600'000, 1);
    EXPECT_FALSE(back.passed);
    EXPECT_LE(back.retry_after, 20);
}

TEST(RateLimit, KeepsToTheRateOverMinutes)
{
    // 7 a minute is no whole number of milliseconds apart.
    RateLimit limit(7);
    const ClientKey ann = key_of("198.51.100.1");
    int passed = 0;
    for (std::int64_t second = 0; second <= 600; ++second)
        passed += limit.take(ann, T0 + second * 1000).passed;
    // A burst of 7 at once, then 7 a minute for ten minutes.
    EXPECT_EQ(passed, 7 + 70);
}

TEST(RateLimit, AMillionClientsStayWithinTheCapAndTheMemoryComesBack)
{
    RateLimit limit(30);
    const std::size_t cap = RateLimit::DEFAULT_MAX_CLIENTS;
    // Each slot is 24 bytes, and at most half the slots wait empty with the table full.
    const std::size_t most_slots = 262'144;
    const ClientKey busy = key_of("2001:db8::1");
    ASSERT_TRUE(limit.take(busy, T0, 30).passed);
    // A million clients within the same second, all of them still counted.
    for (std::uint32_t n = 0; n < 1'000'000; ++n) {
        ASSERT_TRUE(limit.take(nth_client(n), T0 + n / 1000, 1).passed) << n;
        if (n % 10'000 == 0) {
            ASSERT_LE(limit.clients(), cap);
            ASSERT_LE(limit.capacity(), most_slots);
        }
    }
    EXPECT_LE(limit.clients(), cap);
    EXPECT_GE(limit.clients(), cap / 2);
    EXPECT_LE(limit.capacity(), most_slots);
    // Those nearest a full bucket went first: the client that emptied its own is still held.
    EXPECT_FALSE(limit.take(busy, T0 + 1'000, 1).passed);
    // The last clients are remembered too.
    EXPECT_FALSE(limit.take(nth_client(999'999), T0 + 1'000, 30).passed);

    // A minute later every bucket is full again: the next take forgets them all and
    // shrinks the table to the smallest it has.
    EXPECT_TRUE(limit.take(nth_client(5), T0 + 62'000, 1).passed);
    EXPECT_EQ(limit.clients(), 1u);
    EXPECT_EQ(limit.capacity(), 64u);
    limit.sweep(T0 + 125'000);
    EXPECT_EQ(limit.clients(), 0u);
}

TEST(RateLimit, ClientsQuietForAMinuteAreForgottenAsTheyGo)
{
    // One new client a second for an hour: the table never holds more than those of the
    // last minute or so.
    RateLimit limit(30, 1000);
    for (std::uint32_t n = 0; n < 3600; ++n) {
        ASSERT_TRUE(limit.take(nth_client(n), T0 + std::int64_t{n} * 1000, 30).passed);
        ASSERT_LE(limit.clients(), 121u) << n;
    }
    EXPECT_LE(limit.capacity(), 512u);
}

TEST(RateLimit, ManyThreadsShareOneCount)
{
    RateLimit limit(200);
    const ClientKey ann = key_of("198.51.100.1");
    std::atomic<int> passed = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                passed += limit.take(ann, T0).passed;
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(passed, 200);
}

} // namespace
