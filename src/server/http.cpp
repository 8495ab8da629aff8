#include "server/http.h"

#include "server/tlog.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// A header larger than this is no request of ours.
constexpr std::uint32_t HEADER_BYTES = 16 * 1024;
// Requests one connection may make before it is closed.
constexpr int KEEP_ALIVE_REQUESTS = 1000;
// An answer must be taken within this; a client that reads nothing is let go.
constexpr auto WRITE_TIME = 30s;
// After a stop, what is under way has this long to end.
constexpr auto STOP_GRACE = 500ms;
// A connection closed while its client may still be sending is read (and the bytes
// dropped) for a while first: closed at once with bytes unread, the system would reset it
// and the client could lose the answer that says why.
constexpr auto LINGER_TIME = 1s;
constexpr std::size_t LINGER_BYTES = 4 << 20;
// When the system has no descriptor to give, accepting waits this long before trying
// again, rather than asking in a loop.
constexpr auto ACCEPT_BACKOFF = 100ms;
// Descriptors kept for the store, the site's files and the rest: the connections have the
// others, a quarter of those only long enough to be told the server is full.
constexpr int SPARE_DESCRIPTORS = 64;
// Files of the site larger than this are sent without the hashes of their scripts.
constexpr off_t PAGE_SCAN_BYTES = 4 << 20;

constexpr char JSON_TYPE[] = "application/json";
// Answers of the API are no page: nothing in them runs, nothing frames them.
constexpr char API_POLICY[] = "default-src 'none'; frame-ancestors 'none'";
// Files of the site other than pages (an image opened alone, a recording) run nothing.
constexpr char FILE_POLICY[] = "default-src 'none'; style-src 'unsafe-inline'; "
                               "frame-ancestors 'none'; sandbox";

std::string_view view(beast::string_view text)
{
    return {text.data(), text.size()};
}

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

HttpReply refusal(int status, std::string_view why)
{
    HttpReply reply;
    reply.status = status;
    reply.set_content("{\"error\":" + json_string(why) + "}", JSON_TYPE);
    return reply;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "%XX" with two hex digits, and nothing else that starts with "%".
bool percent_decode(std::string_view text, bool plus_is_space, std::string* out)
{
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (i + 2 >= text.size())
                return false;
            const int high = hex_digit(text[i + 1]);
            const int low = hex_digit(text[i + 2]);
            if (high < 0 || low < 0)
                return false;
            *out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (text[i] == '+' && plus_is_space) {
            *out += ' ';
        } else {
            *out += text[i];
        }
    }
    return true;
}

bool has_control(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The address as the limits count it: an IPv4 client of a socket that listens on IPv6 is
// its IPv4 address.
std::string address_text(const asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

// A content type from a small table: nothing in the folder is taken for a page, a script
// or a style but by its name's end.
const char* content_type_of(std::string_view name)
{
    static const std::pair<const char*, const char*> types[] = {
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"wasm", "application/wasm"},
        {"css", "text/css; charset=utf-8"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"ico", "image/vnd.microsoft.icon"},
        {"json", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
    };
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string extension = lower(name.substr(dot + 1));
        for (const auto& [end, type] : types)
            if (extension == end)
                return type;
    }
    return "application/octet-stream";
}

// The policy of one of the site's pages: scripts from the site itself and the page's own
// inline scripts (by their hashes, so no markup slipped into the page runs), WebAssembly
// compiled, styles of the page, and nothing fetched from elsewhere.
std::string page_policy(int fd, off_t size)
{
    std::string hashes;
    if (size <= PAGE_SCAN_BYTES) {
        std::string text(static_cast<std::size_t>(size), '\0');
        if (pread(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
            const std::string folded = lower(text);
            for (std::size_t at = folded.find("<script"); at != std::string::npos;
                 at = folded.find("<script", at + 1)) {
                const std::size_t open_end = folded.find('>', at);
                if (open_end == std::string::npos)
                    break;
                const std::string_view tag(folded.data() + at, open_end - at);
                const std::size_t close = folded.find("</script", open_end);
                if (close == std::string::npos)
                    break;
                if (tag.find(" src") != std::string_view::npos)
                    continue;
                const std::string_view script(text.data() + open_end + 1, close - open_end - 1);
                hashes += " 'sha256-" + tlog::base64(tlog::sha256(script)) + "'";
            }
        }
    }
    return "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'" + hashes
           + "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
             "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
             "frame-ancestors 'none'";
}

class Session;

} // namespace

struct HttpServer::Impl {
    HttpOptions options;
    HttpHandler handler;
    // Touched on the I/O thread only, and declared before it: a connection still held by
    // the I/O's queue when the server goes uncounts itself here.
    bool stopping = false;
    int room = 0;            // sockets open at most, the refused ones counted
    int max_connections = 0; // connections answered at once
    std::atomic<int> open = 0; // read by /metrics from other threads
    int served = 0;
    std::map<std::string, int> per_address;
    std::set<Session*> sessions;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer backoff{io};
    asio::thread_pool workers;

    Impl(HttpOptions o, HttpHandler h)
        : options(std::move(o)), handler(std::move(h)),
          workers(static_cast<std::size_t>(std::max(1, options.workers)))
    {
        rlimit limit{};
        const long descriptors =
            getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                ? static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                : 1 << 20;
        room = static_cast<int>(std::max<long>(16, descriptors - SPARE_DESCRIPTORS));
        max_connections = std::max(1, std::min(options.max_connections, room * 3 / 4));
    }

    void accept();
    void admit(tcp::socket socket);
    void stop_now();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
    // group: the client as its connections are counted (an IPv6 /64 is one client).
    Session(HttpServer::Impl& server, tcp::socket socket, std::string peer, std::string group,
            bool counted)
        : server_(server), stream_(std::move(socket)), peer_(std::move(peer)),
          group_(std::move(group)), counted_(counted)
    {
        ++server_.open;
        if (counted_) {
            ++server_.served;
            ++server_.per_address[group_];
        }
        server_.sessions.insert(this);
    }

    ~Session()
    {
        server_.sessions.erase(this);
        --server_.open;
        if (counted_) {
            --server_.served;
            const auto found = server_.per_address.find(group_);
            if (found != server_.per_address.end() && --found->second <= 0)
                server_.per_address.erase(found);
        }
    }

    void start() { read_header(); }

    // Told the server is full, without a request read.
    void turn_away(std::string_view why)
    {
        started_ = std::chrono::steady_clock::now();
        HttpReply reply = refusal(503, why);
        reply.set_header("Retry-After", "5");
        send(std::move(reply), false);
    }

    // The server stops: a connection that waits for a request is closed; one that is
    // being read or answered has a short while to finish.
    void stop()
    {
        if (state_ == State::IDLE || state_ == State::CLOSING) {
            stream_.close();
            return;
        }
        if (state_ != State::HANDLING)
            stream_.expires_after(STOP_GRACE);
    }

private:
    enum class State { IDLE, READING, HANDLING, WRITING, CLOSING };

    void read_header()
    {
        state_ = State::IDLE;
        parser_.emplace();
        parser_->header_limit(HEADER_BYTES);
        parser_->body_limit(server_.options.max_body);
        stream_.expires_after(std::chrono::seconds(answered_ == 0 ? server_.options.header_seconds
                                                                  : server_.options.idle_seconds));
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](error_code ec, std::size_t) {
                                    self->on_header(ec);
                                });
    }

    void on_header(error_code ec)
    {
        if (ec)
            return read_failed(ec);
        state_ = State::READING;
        started_ = std::chrono::steady_clock::now();
        {
            const auto& message = parser_->get();
            method_ = std::string(message.method_string());
            target_ = std::string(message.target().substr(0, message.target().find('?')));
        }
        stream_.expires_after(server_.stopping ? std::chrono::milliseconds(STOP_GRACE)
                                               : std::chrono::seconds(server_.options.body_seconds));
        std::optional<HttpReply> refused = prepare();
        if (refused)
            return send(std::move(*refused), false);
        const auto& message = parser_->get();
        if (beast::iequals(message[http::field::expect], "100-continue") && !parser_->is_done()) {
            auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                            message.version());
            http::async_write(stream_, *go_on,
                              [self = shared_from_this(), go_on](error_code ec, std::size_t) {
                                  if (!ec)
                                      self->read_body();
                              });
            return;
        }
        read_body();
    }

    void read_body()
    {
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, std::size_t) {
                             self->on_body(ec);
                         });
    }

    void read_failed(error_code ec)
    {
        // No request read whole: its time counts from here, and it has no method or path.
        started_ = std::chrono::steady_clock::now();
        method_.clear();
        target_.clear();
        if (ec == http::error::body_limit)
            return send(refusal(413, "the body is larger than 1 MiB"), false);
        if (ec == http::error::header_limit)
            return send(refusal(431, "the request's header is larger than 16 KiB"), false);
        // A connection that ended or ran out of time has nobody to answer; a request that
        // is no HTTP is told so.
        if (ec.category() == http::make_error_code(http::error::bad_target).category()
            && ec != http::error::end_of_stream && ec != http::error::partial_message)
            return send(refusal(400, "the request is not one HTTP/1.1 reads"), false);
    }

    // The request as the handler sees it, or the refusal of a request no handler is
    // given: no Host, an address that does not decode, a post from another site's page.
    std::optional<HttpReply> prepare()
    {
        const auto& message = parser_->get();
        request_ = HttpRequest{};
        request_.method = std::string(message.method_string());
        request_.remote_addr = peer_;
        const std::string host(message[http::field::host]);
        if (host.empty() || message.count(http::field::host) > 1)
            return refusal(400, "the request names no Host, or more than one");
        const std::string_view target = view(message.target());
        if (target.empty() || target.front() != '/')
            return refusal(400, "the request's address is not a path");
        const std::size_t question = target.find('?');
        if (!percent_decode(target.substr(0, question), false, &request_.path))
            return refusal(400, "the address has a bad percent escape");
        if (has_control(request_.path))
            return refusal(400, "the address holds a control character");
        if (question != std::string_view::npos) {
            std::string_view query = target.substr(question + 1);
            while (!query.empty()) {
                const std::size_t amp = query.find('&');
                const std::string_view part = query.substr(0, amp);
                query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
                if (part.empty())
                    continue;
                const std::size_t equals = part.find('=');
                std::string name, value;
                if (!percent_decode(part.substr(0, equals), true, &name)
                    || (equals != std::string_view::npos
                        && !percent_decode(part.substr(equals + 1), true, &value)))
                    return refusal(400, "the query has a bad percent escape");
                if (request_.params.contains(name))
                    return refusal(400, "a parameter of the query is given twice: "
                                            + (name.size() <= 32 && !has_control(name) ? name
                                                                                        : "?"));
                request_.params.emplace(std::move(name), std::move(value));
            }
        }
        // A page of another site can make its visitors' browsers post here; the origin the
        // browser names is believed only when it is this server's own (as the Host header
        // gives it, behind a proxy that speaks HTTPS too) or one given by --allow-origin.
        const auto origin_field = message.find(http::field::origin);
        if (message.method() != http::verb::get && message.method() != http::verb::head
            && origin_field != message.end()) {
            std::string origin = lower(view(origin_field->value()));
            while (!origin.empty() && origin.back() == '/')
                origin.pop_back();
            const std::string own = lower(host);
            const bool allowed = origin == "http://" + own || origin == "https://" + own
                                 || server_.options.allowed_origins.contains(origin);
            if (!allowed)
                return refusal(403, "posts come from this site's own pages, or from a site "
                                    "the server is told to allow");
            if (server_.options.allowed_origins.contains(origin))
                allowed_origin_ = std::string(origin_field->value());
        }
        // The proxy adds its line last, after any the client sent.
        for (const auto& field : message)
            if (beast::iequals(field.name_string(), "X-Forwarded-For"))
                request_.forwarded_for = std::string(field.value());
            else if (beast::iequals(field.name_string(), "X-Skarvolt-Key"))
                request_.name_key = std::string(field.value());
        return std::nullopt;
    }

    void on_body(error_code ec)
    {
        if (ec)
            return read_failed(ec);
        state_ = State::HANDLING;
        stream_.expires_never();
        request_.body = std::move(parser_->get().body());
        const bool for_site = !server_.options.site.empty() && !request_.path.starts_with("/api/")
                              && (request_.method == "GET" || request_.method == "HEAD");
        for_site_ = for_site;
        if (for_site && serve_file())
            return;
        for_site_ = false;
        // The handler flies recordings and waits on the store: never on this thread.
        asio::post(server_.workers, [self = shared_from_this(), this,
                                     guard = asio::make_work_guard(server_.io)]() mutable {
            HttpReply reply;
            try {
                reply = server_.handler(request_);
            } catch (const std::exception& failure) {
                std::fprintf(stderr, "skarvolt-server: %s %s: %s\n", request_.method.c_str(),
                             request_.path.c_str(), failure.what());
                reply = refusal(500, "the server failed to answer; nothing was kept");
            }
            asio::post(server_.io, [self = std::move(self), reply = std::move(reply)]() mutable {
                self->answer(std::move(reply));
            });
        });
    }

    bool keep_alive()
    {
        return parser_ && parser_->get().keep_alive() && !server_.stopping
               && answered_ + 1 < KEEP_ALIVE_REQUESTS;
    }

    template <class Message>
    void dress(Message& out, bool api)
    {
        // Nothing the server sends is ever taken for another type than it says, nor shown
        // inside another site's page.
        out.set("X-Content-Type-Options", "nosniff");
        out.set("X-Frame-Options", "DENY");
        if (api) {
            out.set(http::field::cache_control, "no-store");
            out.set("Content-Security-Policy", API_POLICY);
        }
        if (!allowed_origin_.empty()) {
            out.set(http::field::access_control_allow_origin, allowed_origin_);
            out.set(http::field::vary, "Origin");
        }
    }

    void answer(HttpReply reply) { send(std::move(reply), keep_alive()); }

    void send(HttpReply reply, bool keep)
    {
        const unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
        auto out = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(reply.status), version);
        if (!reply.content_type.empty())
            out->set(http::field::content_type, reply.content_type);
        dress(*out, true);
        for (const auto& [name, value] : reply.headers)
            out->set(name, value);
        const std::size_t size = reply.body.size();
        if (request_.method != "HEAD")
            out->body() = std::move(reply.body);
        out->content_length(size);
        out->keep_alive(keep);
        write(std::move(out), keep);
    }

    template <class Message>
    void write(std::shared_ptr<Message> out, bool keep)
    {
        state_ = State::WRITING;
        stream_.expires_after(server_.stopping ? std::chrono::milliseconds(STOP_GRACE)
                                               : std::chrono::milliseconds(WRITE_TIME));
        const int status = static_cast<int>(out->result_int());
        const std::uint64_t bytes = method_ == "HEAD" ? 0 : out->payload_size().value_or(0);
        http::async_write(stream_, *out,
                          [self = shared_from_this(), out, keep, status, bytes](error_code ec,
                                                                                std::size_t) {
                              self->answered(status, bytes);
                              if (ec)
                                  return;
                              ++self->answered_;
                              if (keep && !self->server_.stopping)
                                  self->read_header();
                              else
                                  self->linger();
                          });
    }

    void answered(int status, std::uint64_t bytes)
    {
        if (!server_.options.answered)
            return;
        HttpAnswered done;
        done.method = method_;
        done.target = target_;
        done.status = status;
        done.bytes = bytes;
        done.microseconds = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - started_)
                                .count();
        const ClientKey client =
            client_of(peer_, request_.forwarded_for, server_.options.proxies);
        done.client = client_text(client);
        done.for_site = for_site_;
        server_.options.answered(done);
        for_site_ = false;
    }

    // Sends nothing more, reads (and drops) what the client still sends for a while, then
    // closes.
    void linger()
    {
        state_ = State::CLOSING;
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(server_.stopping ? std::chrono::milliseconds(100)
                                               : std::chrono::milliseconds(LINGER_TIME));
        drain_ = std::make_unique<std::array<char, 16384>>();
        drain();
    }

    void drain()
    {
        stream_.async_read_some(asio::buffer(*drain_),
                                [self = shared_from_this()](error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (!ec && self->drained_ < LINGER_BYTES)
                                        self->drain();
                                });
    }

    // One of the site's files, streamed; false when the path names none (the handler's
    // "not found" answers it).
    bool serve_file()
    {
        std::string path = request_.path;
        if (path.ends_with('/'))
            path += "index.html";
        std::vector<std::string> parts;
        for (std::size_t at = 0; at < path.size();) {
            const std::size_t slash = std::min(path.find('/', at), path.size());
            if (slash > at)
                parts.push_back(path.substr(at, slash - at));
            at = slash + 1;
        }
        // No dotfile (nor "." or ".."), and no link followed: each part is opened inside
        // the one before it, so nothing outside the folder is ever reached.
        for (const std::string& part : parts)
            if (part.front() == '.')
                return false;
        int fd = open(server_.options.site.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool out_of_descriptors = fd < 0 && (errno == EMFILE || errno == ENFILE);
        for (std::size_t i = 0; fd >= 0 && i <= parts.size(); ++i) {
            struct stat st {};
            if (fstat(fd, &st) != 0) {
                close(fd);
                fd = -1;
                break;
            }
            if (i == parts.size() && !S_ISDIR(st.st_mode))
                break;
            if (!S_ISDIR(st.st_mode)) {
                close(fd);
                fd = -1;
                break;
            }
            // A folder named at the end stands for its index.html.
            const char* name = i < parts.size() ? parts[i].c_str() : "index.html";
            if (i == parts.size())
                parts.push_back("index.html");
            const int next = openat(fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            out_of_descriptors = next < 0 && (errno == EMFILE || errno == ENFILE);
            close(fd);
            fd = next;
        }
        if (fd < 0) {
            if (!out_of_descriptors)
                return false;
            HttpReply busy = refusal(503, "the server is too busy to send the file: try again soon");
            busy.set_header("Retry-After", "5");
            send(std::move(busy), false);
            return true;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return false;
        }
        const char* type = content_type_of(parts.empty() ? "index.html" : parts.back());
        const std::string policy = std::strcmp(type, "text/html; charset=utf-8") == 0
                                       ? page_policy(fd, st.st_size)
                                       : FILE_POLICY;
        const unsigned version = parser_->get().version();
        const bool keep = keep_alive();
        auto set_headers = [&](auto& out) {
            out.set(http::field::content_type, type);
            dress(out, false);
            // Checked again each time: the page and its program change together.
            out.set(http::field::cache_control, "no-cache");
            out.set("Content-Security-Policy", policy);
            out.keep_alive(keep);
        };
        if (request_.method == "HEAD") {
            close(fd);
            auto out = std::make_shared<http::response<http::empty_body>>(http::status::ok, version);
            set_headers(*out);
            out->content_length(static_cast<std::uint64_t>(st.st_size));
            write(std::move(out), keep);
            return true;
        }
        beast::file file;
        file.native_handle(fd);
        auto out = std::make_shared<http::response<http::file_body>>(http::status::ok, version);
        set_headers(*out);
        error_code ec;
        out->body().reset(std::move(file), ec);
        if (ec)
            return false;
        out->prepare_payload();
        write(std::move(out), keep);
        return true;
    }

    HttpServer::Impl& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    HttpRequest request_;
    std::string peer_;
    std::string group_;
    std::string allowed_origin_;
    bool counted_;
    State state_ = State::IDLE;
    int answered_ = 0;
    // For the log: when the request was read, and what it asked for.
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::string method_;
    std::string target_;
    bool for_site_ = false;
    std::unique_ptr<std::array<char, 16384>> drain_;
    std::size_t drained_ = 0;
};

} // namespace

void HttpServer::Impl::accept()
{
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        if (stopping || !acceptor.is_open())
            return;
        if (ec) {
            // Out of descriptors (or memory) the next accept fails as fast: wait a moment
            // for connections to end rather than spin.
            const int code = ec.value();
            if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
                backoff.expires_after(ACCEPT_BACKOFF);
                backoff.async_wait([this](error_code waited) {
                    if (!waited && !stopping)
                        accept();
                });
                return;
            }
            return accept();
        }
        admit(std::move(socket));
        accept();
    });
}

void HttpServer::Impl::admit(tcp::socket socket)
{
    error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec || open >= room)
        return; // closed at once: no descriptor is left even to say why
    socket.set_option(tcp::no_delay(true), ec);
    std::string address = address_text(peer.address());
    const std::optional<Address> read = read_address(address);
    const bool proxy = read && std::ranges::find(options.proxies, *read) != options.proxies.end();
    std::string group = read ? client_text(client_key(*read)) : address;
    const bool full = served >= max_connections;
    const bool crowded = !proxy && !full && per_address.contains(group)
                         && per_address[group] >= options.max_per_address;
    auto session = std::make_shared<Session>(*this, std::move(socket), address, std::move(group),
                                             !full && !crowded);
    if (full)
        session->turn_away("the server has as many connections as it can answer: try again soon");
    else if (crowded)
        session->turn_away("too many connections from this address");
    else
        session->start();
}

void HttpServer::Impl::stop_now()
{
    stopping = true;
    error_code ignored;
    acceptor.close(ignored);
    backoff.cancel();
    const std::vector<Session*> all(sessions.begin(), sessions.end());
    for (Session* session : all)
        session->stop();
}

HttpServer::HttpServer(HttpOptions options, HttpHandler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler)))
{
}

HttpServer::~HttpServer()
{
    impl_->workers.join();
}

int HttpServer::bind(const std::string& host, int port, std::string* why)
{
    error_code ec;
    tcp::resolver resolver(impl_->io);
    const auto found = resolver.resolve(host, std::to_string(port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
        *why = ec ? ec.message() : "no such address";
        return -1;
    }
    const tcp::endpoint endpoint = found.begin()->endpoint();
    tcp::acceptor& acceptor = impl_->acceptor;
    // SO_REUSEADDR lets a restart listen while the last run's connections linger; unlike
    // SO_REUSEPORT it never lets a second server share the port.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec)
        return acceptor.local_endpoint().port();
    *why = ec.message();
    acceptor.close(ec);
    return -1;
}

std::string HttpServer::address() const
{
    error_code ec;
    const tcp::endpoint endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? "" : endpoint.address().to_string();
}

void HttpServer::serve()
{
    if (impl_->acceptor.is_open())
        impl_->accept();
    impl_->io.run();
}

long HttpServer::open_connections() const
{
    return impl_->open.load();
}

void HttpServer::stop()
{
    asio::post(impl_->io, [impl = impl_.get()] { impl->stop_now(); });
}
