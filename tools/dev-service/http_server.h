#pragma once

#include "http_message.h"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace zavrin::devservice {

// A small HTTP/1.1 server on 127.0.0.1, with TLS when given a context.
//
// One thread owns every connection and does all socket and TLS work without blocking, so an
// idle kept-alive connection costs a socket and a few buffers, never a thread, and stopping
// does not wait for any client. Each whole request goes to a pool of workers (a handler may
// block, as held requests do); a connection has at most one request with the workers, and the
// requests a client pipelines wait in its input, so answers leave in the order asked.
class HttpServer {
public:
    using Handler = std::function<Reply(const HttpRequest&)>;
    // Sees every answer before it is framed: the handlers' and the server's own (no route,
    // unreadable request, a handler that threw). `request` is null when none could be read.
    using Finisher = std::function<void(const HttpRequest* request, Reply& reply)>;

    struct Options {
        SSL_CTX* tls = nullptr; // plain HTTP without; not owned, must outlive the server
        HttpLimits limits;
        // Past this many open connections the longest-idle one is closed to admit a new one.
        std::size_t maxConnections = 1000;
        // A connection between requests is closed after this long; clients pool for less.
        std::chrono::milliseconds idleTimeout = std::chrono::minutes(5);
        // A request (or TLS handshake) begun but not finished, or an answer the client does
        // not read, ends the connection after this long without progress.
        std::chrono::milliseconds stallTimeout = std::chrono::seconds(30);
        std::size_t maxWorkers = 256;
    };

    explicit HttpServer(Options options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Routes, matched in order against the whole decoded path; GET routes also answer HEAD.
    // Set them all before run().
    void get(const std::string& pattern, Handler handler);
    void post(const std::string& pattern, Handler handler);
    void setFinisher(Finisher finisher);

    // Listens on 127.0.0.1:port (0 picks a free port); gives the port, or -1.
    int bindLoopback(int port);
    // Serves until stop(); then closes every connection and lets the workers finish.
    void run();
    // From any thread, also before run().
    void stop();

private:
    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
    };
    struct Connection;
    class Workers;
    struct Completion {
        std::uint64_t connection;
        std::string bytes;
        bool keepAlive;
    };
    using Clock = std::chrono::steady_clock;

    std::string answer(HttpRequest request) const;
    void acceptAll();
    Connection* oldestIdle() const;
    void dispatch(Connection& connection, HttpRequest request);
    void applyCompletions();
    void handleEvents(Connection& connection, short events);
    bool readSome(Connection& connection);
    bool feed(Connection& connection, const char* data, std::size_t size);
    bool writeSome(Connection& connection);
    void send(Connection& connection, std::string_view bytes);
    void flushTls(Connection& connection);
    bool service(Connection& connection);
    void advance(Connection& connection);
    void close(std::uint64_t id);
    // How much unread input a connection may hold before reading from it stops.
    std::size_t inputLimit() const;
    std::optional<Clock::time_point> deadline(const Connection& connection) const;

    Options options_;
    std::vector<Route> routes_;
    Finisher finisher_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<Workers> workers_;

    // The I/O thread's own state.
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::uint64_t nextId_ = 1;
    Clock::time_point acceptPausedUntil_{};

    std::mutex completionsMutex_;
    std::vector<Completion> completions_;
};

} // namespace zavrin::devservice
