#include "server/limits.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

constexpr std::int64_t MINUTE_US = 60'000'000;
constexpr std::int64_t EMPTY = std::numeric_limits<std::int64_t>::min();
// The smallest table: a few clients never make it rebuild.
constexpr std::size_t MIN_SLOTS = 64;
// A rebuild that lets go of this much hands the memory back to the system at once.
constexpr std::size_t TRIM_BYTES = 1 << 20;

constexpr std::uint8_t IPV4_MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::uint64_t word(const std::array<std::uint8_t, 16>& bytes, int half)
{
    std::uint64_t value;
    std::memcpy(&value, bytes.data() + 8 * half, sizeof value);
    return value;
}

// The slot a key starts looking from: mixed with a seed of the process's own, so nobody who
// picks the addresses they send from can pile them into one run of slots.
std::uint64_t slot_hash(const std::array<std::uint8_t, 16>& key, std::uint64_t seed)
{
    std::uint64_t h = (word(key, 0) ^ seed) * 0x9e3779b97f4a7c15u;
    h = std::rotl(h, 31) ^ word(key, 1);
    h *= 0xbf58476d1ce4e5b9u;
    h ^= h >> 29;
    h *= 0x94d049bb133111ebu;
    return h ^ (h >> 32);
}

std::int64_t to_us(std::int64_t ms)
{
    constexpr std::int64_t LIMIT = std::numeric_limits<std::int64_t>::max() / 2000;
    return std::clamp(ms, -LIMIT, LIMIT) * 1000;
}

} // namespace

bool Address::is_ipv4() const
{
    return std::memcmp(bytes.data(), IPV4_MAPPED, sizeof IPV4_MAPPED) == 0;
}

std::optional<Address> read_address(std::string_view text)
{
    // The longest IPv6 spelling with a dotted tail is 45 characters; a zone adds an
    // interface's name.
    char buffer[64];
    if (text.empty() || text.size() >= sizeof buffer
        || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    Address address;
    if (text.find(':') == std::string_view::npos) {
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
        std::memcpy(address.bytes.data(), IPV4_MAPPED, sizeof IPV4_MAPPED);
        if (inet_pton(AF_INET, buffer, address.bytes.data() + 12) != 1)
            return std::nullopt;
        return address;
    }
    // A link-local peer comes with its interface: the address is the same on any.
    const std::size_t zone = text.find('%');
    if (zone != std::string_view::npos) {
        if (zone + 1 == text.size() || text.find_first_of(" \t,", zone) != std::string_view::npos)
            return std::nullopt;
        text = text.substr(0, zone);
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    if (inet_pton(AF_INET6, buffer, address.bytes.data()) != 1)
        return std::nullopt;
    return address;
}

std::string address_text(const Address& address)
{
    char text[INET6_ADDRSTRLEN];
    if (address.is_ipv4())
        inet_ntop(AF_INET, address.bytes.data() + 12, text, sizeof text);
    else
        inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text);
    return text;
}

ClientKey client_key(const Address& address)
{
    ClientKey key{address.bytes};
    if (!address.is_ipv4())
        std::fill(key.bytes.begin() + 8, key.bytes.end(), 0);
    return key;
}

std::string client_text(const ClientKey& client)
{
    const Address address{client.bytes};
    return address.is_ipv4() ? address_text(address) : address_text(address) + "/64";
}

ClientKey client_of(std::string_view peer, std::string_view forwarded_for,
                    const std::vector<Address>& proxies)
{
    const std::optional<Address> from = read_address(peer);
    if (!from)
        return {};
    if (std::find(proxies.begin(), proxies.end(), *from) == proxies.end())
        return client_key(*from);
    // The proxy adds its entry last, after any the client wrote itself.
    const std::size_t comma = forwarded_for.rfind(',');
    if (comma != std::string_view::npos)
        forwarded_for.remove_prefix(comma + 1);
    const std::optional<Address> client = read_address(trimmed(forwarded_for));
    return client_key(client ? *client : *from);
}

ProxyReading read_proxies(std::string_view listen_host, const std::vector<std::string>& texts)
{
    if (listen_host.size() > 2 && listen_host.front() == '[' && listen_host.back() == ']')
        listen_host = listen_host.substr(1, listen_host.size() - 2);
    // What peers a socket there can have; a host name could be either, and is not judged.
    enum class Peers { UNKNOWN, IPV4, IPV6, BOTH };
    Peers peers = Peers::UNKNOWN;
    if (const std::optional<Address> host = read_address(listen_host))
        peers = host->is_ipv4() ? Peers::IPV4 : host == Address{} ? Peers::BOTH : Peers::IPV6;
    const std::string where(listen_host);

    ProxyReading reading;
    for (const std::string& text : texts) {
        const std::optional<Address> proxy = read_address(text);
        if (!proxy) {
            reading.errors.push_back("--proxy takes an IPv4 or IPv6 address, not: " + text);
            continue;
        }
        const Address any_ipv4{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}};
        if (*proxy == Address{} || *proxy == any_ipv4)
            reading.warnings.push_back("--proxy " + text + " is never a peer: it is no one "
                                       "machine's address but \"any\"");
        else if (peers == Peers::IPV4 && !proxy->is_ipv4())
            reading.warnings.push_back("--proxy " + text + " is never a peer: listening on " + where
                                       + ", an IPv4 address, the server sees IPv4 peers only");
        else if (peers == Peers::IPV6 && proxy->is_ipv4())
            reading.warnings.push_back("--proxy " + text + " is never a peer: listening on " + where
                                       + ", an IPv6 address other than [::], the server sees "
                                         "IPv6 peers only");
        if (std::find(reading.proxies.begin(), reading.proxies.end(), *proxy)
            == reading.proxies.end())
            reading.proxies.push_back(*proxy);
    }
    return reading;
}

RateLimit::RateLimit(std::int64_t per_minute, std::size_t max_clients)
    : per_minute_(std::max<std::int64_t>(per_minute, 0)),
      max_clients_(std::max<std::size_t>(max_clients, 1)),
      max_slots_(std::max(MIN_SLOTS, std::bit_ceil(max_clients_ * 2))),
      seed_((std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()),
      slots_(MIN_SLOTS, Slot{{}, EMPTY}), last_sweep_us_(EMPTY)
{
    if (per_minute_ > 0)
        interval_us_ = std::max<std::int64_t>(MINUTE_US / per_minute_, 1);
}

std::size_t RateLimit::find(const std::array<std::uint8_t, 16>& key) const
{
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = slot_hash(key, seed_) & mask;; at = (at + 1) & mask)
        if (slots_[at].full_at == EMPTY || slots_[at].key == key)
            return at;
}

void RateLimit::place(const Slot& slot)
{
    slots_[find(slot.key)] = slot;
    ++count_;
}

void RateLimit::rebuild(std::int64_t now_us, bool make_room)
{
    last_sweep_us_ = now_us;
    // A client whose bucket is full again is as good as one never seen.
    std::vector<Slot> kept;
    kept.reserve(count_);
    for (const Slot& slot : slots_)
        if (slot.full_at != EMPTY && slot.full_at > now_us)
            kept.push_back(slot);
    // Still (nearly) full: those nearest a full bucket go, down to three quarters of the cap,
    // so that the next rebuild is at least an eighth of the cap's new clients away.
    if (make_room && kept.size() >= max_clients_ - max_clients_ / 8) {
        const std::size_t keep = max_clients_ * 3 / 4;
        std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keep), kept.end(),
                         [](const Slot& a, const Slot& b) { return a.full_at > b.full_at; });
        kept.resize(keep);
    }
    const std::size_t size =
        std::clamp(std::bit_ceil(std::max<std::size_t>(kept.size() * 4, 1)), MIN_SLOTS, max_slots_);
    const std::size_t old_bytes = slots_.capacity() * sizeof(Slot);
    std::vector<Slot>(size, Slot{{}, EMPTY}).swap(slots_);
    count_ = 0;
    for (const Slot& slot : kept)
        place(slot);
#if defined(__GLIBC__)
    // The old table is freed by now; what glibc keeps of a large one goes back as well.
    if (old_bytes >= TRIM_BYTES && old_bytes > 2 * size * sizeof(Slot)) {
        std::vector<Slot>().swap(kept);
        malloc_trim(0);
    }
#else
    (void)old_bytes;
#endif
}

Taken RateLimit::judge(const ClientKey& client, std::int64_t now, std::uint64_t n,
                       std::size_t* at, std::int64_t* after) const
{
    *at = find(client.bytes);
    const bool known = slots_[*at].full_at != EMPTY;
    // An empty bucket is as empty as it gets: a clock set back cannot make it owe more.
    const std::int64_t full_at =
        known ? std::clamp(slots_[*at].full_at, now, now + MINUTE_US) : now;
    *after = full_at + static_cast<std::int64_t>(n) * interval_us_;
    if (*after - now <= MINUTE_US)
        return {};
    const std::int64_t wait = *after - MINUTE_US - now;
    return {false, std::max<std::int64_t>((wait + 999'999) / 1'000'000, 1)};
}

Taken RateLimit::peek(const ClientKey& client, std::int64_t now_ms, std::uint64_t n) const
{
    if (per_minute_ == 0 || n == 0)
        return {};
    if (n > static_cast<std::uint64_t>(per_minute_))
        return {false, 0};
    std::lock_guard lock(mutex_);
    std::size_t at = 0;
    std::int64_t after = 0;
    return judge(client, to_us(now_ms), n, &at, &after);
}

Taken RateLimit::take(const ClientKey& client, std::int64_t now_ms, std::uint64_t n)
{
    if (per_minute_ == 0 || n == 0)
        return {};
    if (n > static_cast<std::uint64_t>(per_minute_))
        return {false, 0};
    const std::int64_t now = to_us(now_ms);
    std::lock_guard lock(mutex_);
    if (last_sweep_us_ == EMPTY || now < last_sweep_us_)
        last_sweep_us_ = now;
    else if (now - last_sweep_us_ >= MINUTE_US)
        rebuild(now, false);

    std::size_t at = 0;
    std::int64_t after = 0;
    const Taken taken = judge(client, now, n, &at, &after);
    if (!taken.passed)
        return taken;
    if (slots_[at].full_at != EMPTY) {
        slots_[at].full_at = after;
        return {};
    }
    if (count_ + 1 > slots_.size() / 2 || count_ >= max_clients_)
        rebuild(now, true);
    place({client.bytes, after});
    return {};
}

void RateLimit::sweep(std::int64_t now_ms)
{
    std::lock_guard lock(mutex_);
    rebuild(to_us(now_ms), false);
}

std::size_t RateLimit::clients() const
{
    std::lock_guard lock(mutex_);
    return count_;
}

std::size_t RateLimit::capacity() const
{
    std::lock_guard lock(mutex_);
    return slots_.size();
}
