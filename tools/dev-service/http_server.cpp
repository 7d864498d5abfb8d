/*
 * Answers HTTP/1.x requests, over TLS when configured, from one poll loop that drives the
 * connections while a pool of worker threads runs the route handlers. Received bytes are decrypted
 * if need be, gathered per connection and parsed one request at a time; each request goes to a
 * worker. The worker leaves finished response bytes in a mutex-guarded list and writes to an
 * eventfd, which wakes the loop to queue and send them. Workers know a connection by its id alone,
 * so it may disappear while its answer is being made. Workers read the routes and the finisher
 * without a lock, so register both before run().
 */
#include "http_server.h"

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zavrin::devservice {

namespace {

// Answers waiting for a client that does not read hold back its next pipelined request.
constexpr std::size_t kOutputHighWater = 1024 * 1024;
// How long a closing connection drains what the client still sends, so that the kernel does
// not reset it and destroy the answer before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(2);

} // namespace

// Threads for handlers, started as requests wait for one, up to a limit; queued requests are
// dropped at shutdown.
class HttpServer::Workers {
public:
    explicit Workers(std::size_t maxThreads) : maxThreads_(maxThreads) {}
    ~Workers() { shutdown(); }

    // Queues a task and makes sure some thread will look at the queue. After shutdown the task is
    // dropped silently. A task must not let an exception escape, because that would terminate the
    // process.
    void submit(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        tasks_.push_back(std::move(task));
        // Count waiting tasks, not just idle threads: a woken thread may not have taken its
        // task yet, and a handler may block for as long as a test holds it.
        if (tasks_.size() > idle_ && threads_.size() < maxThreads_) {
            // The new thread fetches its task from the queue like the others. If one idle thread
            // has been notified but has not yet taken its task, a second submit sees 2 tasks > 1
            // idle and starts another thread.
            threads_.emplace_back([this] { work(); });
        } else {
            // With every thread busy at the limit this notification reaches nobody, which loses
            // nothing: work() checks the queue before it sleeps.
            ready_.notify_one();
        }
    }

    // Blocks until the handlers already running have returned. A later call finds no threads left
    // to join, so run() and both destructors can each call it.
    void shutdown() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            tasks_.clear();
            // The threads are moved out so that they can be joined without the mutex, which a
            // worker must lock again after its task before it can see stopping_.
            threads.swap(threads_);
        }
        ready_.notify_all();
        for (auto& thread : threads) {
            thread.join();
        }
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            --idle_;
            // Stopping is tested before the queue is touched, because shutdown() has emptied it
            // and front() would have nothing to return.
            if (stopping_) {
                return;
            }
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            // The mutex is released while the handler runs, so other threads can take tasks and
            // submit() does not block the poll loop.
            lock.unlock();
            task();
            lock.lock();
        }
    }

    const std::size_t maxThreads_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    // Threads inside the wait, including those notified that have not yet regained the mutex.
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// State of one client, owned by the connections_ map and used without a lock because workers do
// not touch it. Destroying it frees the TLS state and closes the socket.
struct HttpServer::Connection {
    std::uint64_t id = 0;
    int fd = -1;
    // TLS runs over two memory buffers: the socket is read and written only here, so the TLS
    // engine never waits on it.
    SSL* ssl = nullptr;
    // Set at once for plain connections, so the later checks need no separate case for them.
    bool handshakeDone = false;
    bool shutdownSent = false;

    std::string in;  // received plain text not yet read as a request
    std::string out; // bytes for the socket
    // How much of `out` the socket has taken. Sent bytes stay in `out` until all of it is written,
    // which avoids shifting the buffer after each partial write.
    std::size_t outSent = 0;

    // While set, no further request is parsed, which keeps pipelined answers in request order.
    bool busy = false;         // a request of this connection is with the workers
    bool continueSent = false; // "100 Continue" already sent for the request being read
    bool closing = false;      // no further request will be read
    bool peerClosed = false;   // the client has finished sending
    bool lingering = false;    // our side is shut down; draining until the client closes
    // Time of the last accept, read, write or finished answer; timeouts and the choice of which
    // idle connection to evict are based on it.
    Clock::time_point lastProgress;
    Clock::time_point lingerUntil;

    ~Connection() {
        // This also frees the two memory buffers, which SSL_set_bio handed over to the SSL object.
        if (ssl) {
            SSL_free(ssl);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }

    bool outputPending() const { return outSent < out.size(); }
    // A partly received request leaves `in` non-empty, so such a connection is not idle: it falls
    // under the stall timeout and is not evicted for a new client.
    bool idle() const {
        return handshakeDone && !busy && !closing && !lingering && in.empty() && !outputPending();
    }
};

// At least one worker is allowed, since with a limit of zero submit() would queue tasks that no
// thread ever runs.
HttpServer::HttpServer(Options options)
    : options_(std::move(options)),
      workers_(std::make_unique<Workers>(std::max<std::size_t>(1, options_.maxWorkers))) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// Workers are joined first because their tasks use this object and write to wakeFd_, which must
// stay open until the last one is done.
HttpServer::~HttpServer() {
    workers_->shutdown();
    connections_.clear();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

// The pattern has to match the whole path, and the first matching route in order of registration
// wins. These routes also serve HEAD. A malformed pattern throws std::regex_error here, at
// registration.
void HttpServer::get(const std::string& pattern, Handler handler) {
    routes_.push_back(Route{"GET", std::regex(pattern), std::move(handler)});
}

void HttpServer::post(const std::string& pattern, Handler handler) {
    routes_.push_back(Route{"POST", std::regex(pattern), std::move(handler)});
}

// The finisher runs on worker threads for parsed requests and on the loop thread, with a null
// request, for unreadable input. It must therefore cope with concurrent calls and a null pointer.
void HttpServer::setFinisher(Finisher finisher) {
    finisher_ = std::move(finisher);
}

// Returns the port actually bound, or -1 on failure. With port 0 the kernel picks a free one, and
// getsockname reads it back.
int HttpServer::bindLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    // Lets a restarted server bind the same port while old connections still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    listenFd_ = fd;
    return ntohs(address.sin_port);
}

// The flag is set before the write so that the woken loop finds it. Without the write, poll could
// sleep on for up to 60 seconds.
void HttpServer::stop() {
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

// Blocks until stop() or a poll failure. It ends by closing the listener and shutting the workers
// down for good, so a server object can be run once.
void HttpServer::run() {
    std::vector<pollfd> polled;
    std::vector<std::uint64_t> polledIds;
    while (!stopping_) {
        const auto now = Clock::now();
        polled.clear();
        polledIds.clear();
        polled.push_back(pollfd{wakeFd_, POLLIN, 0});
        const bool canAccept = now >= acceptPausedUntil_ &&
                               (connections_.size() < options_.maxConnections || oldestIdle());
        // The listener keeps its slot even when not accepting, so connection i is always found at
        // polled[i + 2].
        polled.push_back(pollfd{listenFd_, static_cast<short>(canAccept ? POLLIN : 0), 0});

        std::optional<Clock::time_point> next;
        // Only the pause needs a timer. When the server is merely full, a connection becomes idle
        // or closes through an event or deadline that wakes the loop anyway.
        if (!canAccept && now < acceptPausedUntil_) {
            next = acceptPausedUntil_;
        }
        const std::size_t inputCap = inputLimit();
        for (const auto& [id, connection] : connections_) {
            short events = 0;
            // Reading stops once the client has finished sending, because a socket at end of file
            // stays readable and poll would return at once each time. A lingering connection is
            // still read, to drain it and to notice the close.
            if (connection->lingering ||
                (!connection->peerClosed && connection->in.size() < inputCap)) {
                events |= POLLIN;
            }
            if (connection->outputPending()) {
                events |= POLLOUT;
            }
            polled.push_back(pollfd{connection->fd, events, 0});
            // Ids are kept rather than pointers, since applying completions or accepting may
            // destroy connections before their events are looked at.
            polledIds.push_back(id);
            if (const auto due = deadline(*connection); due && (!next || *due < *next)) {
                next = *due;
            }
        }
        int timeout = 60000;
        if (next) {
            // Rounded up so that a remainder of 0.4 ms sleeps 1 ms instead of spinning with a zero
            // timeout. A deadline already past is clamped to 0.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
            timeout = static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60000));
        }
        if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
            break;
        }
        // One read resets the counter however many writes were made. It comes before the
        // completions are taken, so one added later raises the counter again and wakes the next
        // poll.
        if (polled[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(wakeFd_, &count, sizeof count);
        }
        if (stopping_) {
            break;
        }
        applyCompletions();
        if (polled[1].revents & POLLIN) {
            acceptAll();
        }
        for (std::size_t i = 0; i < polledIds.size(); ++i) {
            const short events = polled[i + 2].revents;
            const auto found = connections_.find(polledIds[i]);
            if (events != 0 && found != connections_.end()) {
                handleEvents(*found->second, events);
            }
        }
        const auto after = Clock::now();
        // Ids are collected first because close() erases from the map, which would invalidate the
        // iterator of the loop above.
        std::vector<std::uint64_t> expired;
        for (const auto& [id, connection] : connections_) {
            if (const auto due = deadline(*connection); due && *due <= after) {
                expired.push_back(id);
            }
        }
        for (const auto id : expired) {
            close(id);
        }
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
    // Clients are disconnected before the join, so they need not wait for a handler that is still
    // running.
    connections_.clear();
    workers_->shutdown();
}

// A lingering connection has a fixed end that incoming bytes cannot push back. A busy one has
// none, so a handler may take as long as it likes. An unfinished handshake, request or write gets
// the stall timeout.
std::optional<HttpServer::Clock::time_point>
HttpServer::deadline(const Connection& connection) const {
    if (connection.lingering) {
        return connection.lingerUntil;
    }
    if (connection.busy) {
        return std::nullopt;
    }
    if (connection.idle()) {
        return connection.lastProgress + options_.idleTimeout;
    }
    return connection.lastProgress + options_.stallTimeout;
}

void HttpServer::acceptAll() {
    for (;;) {
        // At the limit a new client is taken only when an idle connection can make room,
        // and that one is closed only once the new client is really there.
        const bool full = connections_.size() >= options_.maxConnections;
        if (full && !oldestIdle()) {
            return;
        }
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: make room if anyone is idle, else pause accepting a
                // moment rather than spin on a listener that stays readable.
                if (Connection* idle = oldestIdle()) {
                    close(idle->id);
                    continue;
                }
                acceptPausedUntil_ = Clock::now() + std::chrono::milliseconds(100);
                return;
            }
            return;
        }
        if (full) {
            // Still non-null: oldestIdle() was checked in this pass and no connection has changed
            // since.
            close(oldestIdle()->id);
        }
        const int on = 1;
        // Turns off Nagle's algorithm, so short answers are not held back for the client's
        // acknowledgements.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto connection = std::make_unique<Connection>();
        // Ids count upwards and are not reused, so a late completion cannot reach a different
        // client, as it could with a recycled descriptor.
        connection->id = nextId_++;
        connection->fd = fd;
        connection->lastProgress = Clock::now();
        if (options_.tls) {
            connection->ssl = SSL_new(options_.tls);
            BIO* readBuffer = BIO_new(BIO_s_mem());
            BIO* writeBuffer = BIO_new(BIO_s_mem());
            if (!connection->ssl || !readBuffer || !writeBuffer) {
                // Until SSL_set_bio the buffers belong to this function and have to be freed here;
                // BIO_free accepts null.
                BIO_free(readBuffer);
                BIO_free(writeBuffer);
                continue; // the connection's destructor closes the socket
            }
            SSL_set_bio(connection->ssl, readBuffer, writeBuffer);
            SSL_set_accept_state(connection->ssl);
        } else {
            connection->handshakeDone = true;
        }
        const auto id = connection->id;
        connections_.emplace(id, std::move(connection));
    }
}

HttpServer::Connection* HttpServer::oldestIdle() const {
    Connection* oldest = nullptr;
    for (const auto& [id, connection] : connections_) {
        if (connection->idle() && (!oldest || connection->lastProgress < oldest->lastProgress)) {
            oldest = connection.get();
        }
    }
    return oldest;
}

// Destroys the Connection, so references to it are dead afterwards; callers copy the id beforehand
// and return or move on.
void HttpServer::close(std::uint64_t id) {
    connections_.erase(id);
}

// Serves both as the point where reading pauses and as the point where advance() gives up on a
// request. The two must agree, or an incomplete request could wait for bytes that are no longer
// read. With the default limits it is 64 + 256 + 64 = 384 KiB.
std::size_t HttpServer::inputLimit() const {
    return options_.limits.maxHeadBytes + options_.limits.maxBodyBytes + 64 * 1024;
}

void HttpServer::handleEvents(Connection& connection, short events) {
    const auto id = connection.id;
    if (events & (POLLERR | POLLNVAL)) {
        close(id);
        return;
    }
    // A hang-up is read as well, to collect bytes that arrived before it.
    if ((events & (POLLIN | POLLHUP)) && !readSome(connection)) {
        close(id);
        return;
    }
    if ((events & POLLHUP) && !connection.lingering && !connection.busy &&
        !connection.outputPending()) {
        // Both directions are gone; nothing more can be said or heard.
        close(id);
        return;
    }
    if (!service(connection)) {
        close(id);
    }
}

// Returns false when the connection should be closed. End of input returns true, because a client
// may finish sending and still wait for its answers.
bool HttpServer::readSome(Connection& connection) {
    char buffer[16384];
    const std::size_t inputCap = inputLimit();
    // A bounded number of reads per wake-up keeps one busy client from starving the others.
    for (int round = 0; round < 16; ++round) {
        if (!connection.lingering && connection.in.size() >= inputCap) {
            return true;
        }
        const ssize_t n = recv(connection.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            connection.lastProgress = Clock::now();
            // Bytes that arrive while lingering are discarded without being decrypted or stored.
            if (!connection.lingering && !feed(connection, buffer, static_cast<std::size_t>(n))) {
                return false;
            }
            continue;
        }
        if (n == 0) {
            if (connection.lingering) {
                return false;
            }
            connection.peerClosed = true;
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

// Turns received bytes into plain text in `in` and puts any TLS output in `out`. Returns false
// when the TLS stream is broken.
bool HttpServer::feed(Connection& connection, const char* data, std::size_t size) {
    if (!connection.ssl) {
        connection.in.append(data, size);
        return true;
    }
    if (BIO_write(SSL_get_rbio(connection.ssl), data, static_cast<int>(size)) !=
        static_cast<int>(size)) {
        return false;
    }
    if (!connection.handshakeDone) {
        // SSL_get_error also consults the thread's error queue, where a leftover entry from
        // another connection would be taken for a failure of this call.
        ERR_clear_error();
        const int result = SSL_do_handshake(connection.ssl);
        if (result == 1) {
            connection.handshakeDone = true;
        } else {
            const int error = SSL_get_error(connection.ssl, result);
            flushTls(connection);
            if (error != SSL_ERROR_WANT_READ) {
                // A failed handshake: the alert goes out, then the connection ends.
                connection.closing = true;
                connection.shutdownSent = true;
            }
            // True even on failure, so that service() still gets to write the alert.
            return true;
        }
    }
    char plain[16384];
    // Continues after a successful handshake, since the same bytes may already hold a request. It
    // reads until nothing is left, because poll watches the socket and would not report data held
    // in the memory buffer.
    for (;;) {
        ERR_clear_error();
        const int n = SSL_read(connection.ssl, plain, sizeof plain);
        if (n > 0) {
            connection.in.append(plain, static_cast<std::size_t>(n));
            continue;
        }
        const int error = SSL_get_error(connection.ssl, n);
        if (error == SSL_ERROR_WANT_READ) {
            break;
        }
        // The client's close_notify ends its sending side; requests already received are still
        // answered.
        if (error == SSL_ERROR_ZERO_RETURN) {
            connection.peerClosed = true;
            break;
        }
        flushTls(connection);
        return false;
    }
    flushTls(connection);
    return true;
}

void HttpServer::flushTls(Connection& connection) {
    BIO* pending = SSL_get_wbio(connection.ssl);
    char buffer[16384];
    for (;;) {
        const int n = BIO_read(pending, buffer, sizeof buffer);
        if (n <= 0) {
            return;
        }
        connection.out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Queues bytes without touching the socket; writeSome() does the sending. The buffer is reset only
// when all of it has been sent, otherwise unsent bytes would be lost.
void HttpServer::send(Connection& connection, std::string_view bytes) {
    if (!connection.outputPending()) {
        connection.out.clear();
        connection.outSent = 0;
    }
    if (!connection.ssl) {
        connection.out.append(bytes);
        return;
    }
    // Memory buffers take every write whole.
    while (!bytes.empty()) {
        // SSL_write takes an int length, so large answers go in pieces of at most 1 MiB: 2.5 MiB
        // takes three calls.
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
        ERR_clear_error();
        const int n = SSL_write(connection.ssl, bytes.data(), chunk);
        if (n <= 0) {
            connection.closing = true;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    flushTls(connection);
}

// True when everything is written or the socket is full, in which case run() asks for POLLOUT;
// false when the connection has failed.
bool HttpServer::writeSome(Connection& connection) {
    while (connection.outputPending()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error, instead of a SIGPIPE
        // that would by default end the process.
        const ssize_t n = ::send(connection.fd, connection.out.data() + connection.outSent,
                                 connection.out.size() - connection.outSent, MSG_NOSIGNAL);
        if (n > 0) {
            connection.outSent += static_cast<std::size_t>(n);
            connection.lastProgress = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    connection.out.clear();
    connection.outSent = 0;
    return true;
}

// Moves a connection on as far as it can go now; false when it is finished.
bool HttpServer::service(Connection& connection) {
    advance(connection);
    if (!writeSome(connection)) {
        return false;
    }
    if (connection.closing && !connection.busy && !connection.lingering) {
        // The close_notify is queued once, behind the last answer, so the client can tell a
        // complete answer from a truncated one.
        if (connection.ssl && connection.handshakeDone && !connection.shutdownSent) {
            connection.shutdownSent = true;
            ERR_clear_error();
            SSL_shutdown(connection.ssl);
            flushTls(connection);
            if (!writeSome(connection)) {
                return false;
            }
        }
        if (!connection.outputPending()) {
            if (connection.peerClosed) {
                return false;
            }
            ::shutdown(connection.fd, SHUT_WR);
            connection.lingering = true;
            connection.lingerUntil = Clock::now() + kLingerTime;
            connection.in.clear();
        }
    }
    return true;
}

// Takes at most one request from the input. Each call parses again from the start of `in`, as no
// parser state is kept between calls.
void HttpServer::advance(Connection& connection) {
    if (connection.busy || connection.closing || connection.lingering ||
        !connection.handshakeDone) {
        return;
    }
    if (connection.out.size() - connection.outSent > kOutputHighWater) {
        return;
    }
    ParseResult parsed = parseRequest(connection.in, options_.limits);
    if (parsed.kind == ParseResult::Kind::NeedMore && connection.in.size() >= inputLimit()) {
        // Only chunk framing can grow this far past the limits (a body in one-byte chunks).
        parsed.kind = ParseResult::Kind::Error;
        parsed.errorStatus = 413;
    }
    switch (parsed.kind) {
    case ParseResult::Kind::NeedMore:
        // Later calls see the same waiting head again, so continueSent prevents a second interim
        // response.
        if (parsed.expectsContinue && !connection.continueSent && !connection.peerClosed) {
            send(connection, kContinueResponse);
            connection.continueSent = true;
        }
        // An incomplete request can no longer be completed, and with empty input this is the
        // ordinary end of a connection.
        if (connection.peerClosed) {
            connection.closing = true;
        }
        return;
    case ParseResult::Kind::Error: {
        Reply reply = Reply::empty(parsed.errorStatus);
        if (finisher_) {
            finisher_(nullptr, reply);
        }
        send(connection, serializeResponse(reply, ResponseFraming{.keepAlive = false}));
        // After a parse error the start of the next request is unknown, so the rest of the input
        // is dropped.
        connection.in.clear();
        connection.closing = true;
        return;
    }
    case ParseResult::Kind::Request:
        // Pipelined bytes after this request stay in `in` until its answer has been applied.
        connection.in.erase(0, parsed.consumed);
        connection.continueSent = false;
        dispatch(connection, std::move(parsed.request));
        return;
    }
}

// Hands the request to a worker by connection id. The completion is stored before the eventfd
// write, so the woken loop finds it.
void HttpServer::dispatch(Connection& connection, HttpRequest request) {
    connection.busy = true;
    workers_->submit([this, id = connection.id, request = std::move(request)]() mutable {
        // Copied out first because the request is moved into answer() on the next line.
        const bool keepAlive = request.keepAlive;
        std::string bytes = answer(std::move(request));
        {
            std::lock_guard lock(completionsMutex_);
            completions_.push_back(Completion{id, std::move(bytes), keepAlive});
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    });
}

// Runs on a worker thread. HEAD is routed as GET and the body is left out in the framing. An
// unknown path and a known path with the wrong method both give 404.
std::string HttpServer::answer(HttpRequest request) const {
    const bool head = request.method == "HEAD";
    const std::string method = head ? "GET" : request.method;
    Reply reply = Reply::empty(404);
    try {
        for (const Route& route : routes_) {
            std::smatch match;
            if (route.method != method || !std::regex_match(request.path, match, route.pattern)) {
                continue;
            }
            // Group 0 is the whole match and is skipped. For example, the pattern /item/([0-9]+)
            // on /item/42 yields matches[0] = "42".
            for (std::size_t i = 1; i < match.size(); ++i) {
                request.matches.push_back(match[i].str());
            }
            reply = route.handler(request);
            break;
        }
    } catch (const std::exception&) {
        reply = Reply::empty(500);
    }
    // Applied after routing, so the finisher also sees 404 and 500 replies.
    if (finisher_) {
        finisher_(&request, reply);
    }
    return serializeResponse(reply, ResponseFraming{
                                        .keepAlive = request.keepAlive,
                                        .headOnly = head,
                                        .gzip = acceptsGzip(request.header("Accept-Encoding")),
                                    });
}

void HttpServer::applyCompletions() {
    std::vector<Completion> done;
    {
        std::lock_guard lock(completionsMutex_);
        // Swapping keeps the lock short, so workers are not held up while answers are encrypted
        // and sent.
        done.swap(completions_);
    }
    for (auto& completion : done) {
        const auto found = connections_.find(completion.connection);
        if (found == connections_.end()) {
            continue; // the client went away meanwhile
        }
        Connection& connection = *found->second;
        connection.busy = false;
        // No deadline applied while busy, so without this a slow handler's connection could count
        // as overdue immediately.
        connection.lastProgress = Clock::now();
        send(connection, completion.bytes);
        if (!completion.keepAlive) {
            connection.closing = true;
        }
        // Called right away because the next pipelined request may already be in `in`, and no
        // socket event would announce it. `closing` is set before this, so nothing more is parsed
        // on a connection about to end.
        if (!service(connection)) {
            close(connection.id);
        }
    }
}

} // namespace zavrin::devservice
