#include "proxy_server.h"

#include "net.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace stubcore {

namespace {

constexpr size_t kMaxHeader = 64 * 1024;
constexpr int kDialTimeoutMs = 10000;

bool iequals(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i])
            return false;
    return true;
}

// "host:port", "[v6]:port"; false when there is no usable port.
bool splitHostPort(const std::string& authority, std::string& host, std::string& port,
                   const char* defaultPort) {
    std::string rest;
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos)
            return false;
        host = authority.substr(1, close - 1);
        rest = authority.substr(close + 1);
    } else {
        auto colon = authority.rfind(':');
        if (colon == std::string::npos) {
            host = authority;
        } else {
            host = authority.substr(0, colon);
            rest = authority.substr(colon);
        }
    }
    if (rest.empty()) {
        if (!defaultPort)
            return false;
        port = defaultPort;
    } else {
        if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6)
            return false;
        port = rest.substr(1);
        for (char c : port)
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return false;
        long n = std::stol(port);
        if (n < 1 || n > 65535)
            return false;
    }
    return !host.empty();
}

int socksReplyFor(int err) {
    switch (err) {
    case ECONNREFUSED:
        return 5;
    case ENETUNREACH:
        return 3;
    case EHOSTUNREACH:
    case ETIMEDOUT:
        return 4;
    default:
        return 1;
    }
}

} // namespace

class Session {
public:
    Session(ProxyServer& server, int client) : server_(server), client_(client) {}

    void run() {
        if (server_.track(client_)) {
            if (fill(1)) {
                if (static_cast<unsigned char>(in_[0]) == 0x05)
                    socks5();
                else
                    http();
            }
        }
        server_.untrack(client_);
        if (upstream_ >= 0)
            server_.untrack(upstream_);
    }

private:
    // Reads from the client until at least n bytes are buffered; false on end, error or stop.
    bool fill(size_t n) {
        while (in_.size() < n) {
            if (!waitReadable(client_))
                return false;
            char buf[8192];
            ssize_t got = recv(client_, buf, sizeof buf, 0);
            if (got <= 0)
                return false;
            in_.append(buf, static_cast<size_t>(got));
        }
        return true;
    }

    bool waitReadable(int fd) {
        for (;;) {
            pollfd p[2] = {net::watch(fd, POLLIN), net::watch(server_.stopFd(), POLLIN)};
            int r = net::pollAll(p, 2, -1);
            if (r < 0 && net::lastError() == EINTR)
                continue;
            if (r < 0 || (p[1].revents & POLLIN))
                return false;
            return true;
        }
    }

    bool sendAll(int fd, const char* data, size_t size) {
        while (size > 0) {
            ssize_t n = send(fd, data, size, net::kNoSigPipe);
            if (n < 0 && net::lastError() == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    bool sendAll(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }

    // Connects to the destination directly; on failure gives -1 and the reason in err.
    int dial(const std::string& host, const std::string& port, int& err) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
            err = EHOSTUNREACH;
            return -1;
        }
        err = ECONNREFUSED;
        int result = -1;
        for (addrinfo* a = found; a && result < 0; a = a->ai_next) {
            int fd = net::openStream(a->ai_family, a->ai_protocol, true);
            if (fd < 0) {
                err = net::lastError();
                continue;
            }
            if (!server_.track(fd)) {
                err = ECANCELED;
                break;
            }
            if (connectWithin(fd, a->ai_addr, a->ai_addrlen, err)) {
                net::setNonBlocking(fd, false);
                result = fd;
            } else {
                server_.untrack(fd);
            }
        }
        freeaddrinfo(found);
        return result;
    }

    bool connectWithin(int fd, const sockaddr* addr, socklen_t len, int& err) {
        if (connect(fd, addr, len) == 0)
            return true;
        if (int error = net::lastError(); error != EINPROGRESS) {
            err = error;
            return false;
        }
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kDialTimeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) {
                err = ETIMEDOUT;
                return false;
            }
            pollfd p[2] = {net::watch(fd, POLLOUT), net::watch(server_.stopFd(), POLLIN)};
            int r = net::pollAll(p, 2, static_cast<int>(left));
            if (r < 0 && net::lastError() == EINTR)
                continue;
            if (r < 0 || (p[1].revents & POLLIN)) {
                err = ECANCELED;
                return false;
            }
            if (r == 0)
                continue;
            if (int soError = net::pendingError(fd); soError != 0) {
                err = soError;
                return false;
            }
            return true;
        }
    }

    // Copies both ways until both directions have ended; an end on one side is passed on as a
    // half close so request bodies and responses of unknown length still arrive whole.
    void relay() {
        if (!in_.empty() && !sendAll(upstream_, in_))
            return;
        in_.clear();
        bool clientOpen = true;
        bool upstreamOpen = true;
        char buf[16384];
        while (clientOpen || upstreamOpen) {
            pollfd p[3];
            std::size_t n = 0;
            int clientIdx = -1;
            int upstreamIdx = -1;
            if (clientOpen) {
                clientIdx = static_cast<int>(n);
                p[n++] = net::watch(client_, POLLIN);
            }
            if (upstreamOpen) {
                upstreamIdx = static_cast<int>(n);
                p[n++] = net::watch(upstream_, POLLIN);
            }
            int stopIdx = static_cast<int>(n);
            p[n++] = net::watch(server_.stopFd(), POLLIN);
            int r = net::pollAll(p, n, -1);
            if (r < 0 && net::lastError() == EINTR)
                continue;
            if (r < 0 || (p[stopIdx].revents & POLLIN))
                return;
            for (int idx : {clientIdx, upstreamIdx}) {
                if (idx < 0 || !(p[idx].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                int from = p[idx].fd;
                int to = from == client_ ? upstream_ : client_;
                ssize_t got = recv(from, buf, sizeof buf, 0);
                if (got < 0 && net::lastError() == EINTR)
                    continue;
                if (got < 0)
                    return;
                if (got == 0) {
                    shutdown(to, net::kShutWrite);
                    (from == client_ ? clientOpen : upstreamOpen) = false;
                    continue;
                }
                if (!sendAll(to, buf, static_cast<size_t>(got)))
                    return;
            }
        }
    }

    void http() {
        size_t headerEnd;
        while ((headerEnd = in_.find("\r\n\r\n")) == std::string::npos) {
            if (in_.size() > kMaxHeader) {
                sendAll(client_, "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                 "Content-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            if (!fill(in_.size() + 1))
                return;
        }
        std::string head = in_.substr(0, headerEnd + 2);
        in_.erase(0, headerEnd + 4);

        size_t lineEnd = head.find("\r\n");
        std::string requestLine = head.substr(0, lineEnd);
        size_t sp1 = requestLine.find(' ');
        size_t sp2 = sp1 == std::string::npos ? sp1 : requestLine.find(' ', sp1 + 1);
        if (sp2 == std::string::npos || requestLine.find(' ', sp2 + 1) != std::string::npos) {
            badRequest();
            return;
        }
        std::string method = requestLine.substr(0, sp1);
        std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string version = requestLine.substr(sp2 + 1);

        if (method == "CONNECT") {
            std::string host, port;
            if (!splitHostPort(target, host, port, nullptr)) {
                badRequest();
                return;
            }
            int err = 0;
            upstream_ = dial(host, port, err);
            if (upstream_ < 0) {
                badGateway();
                return;
            }
            if (!sendAll(client_, "HTTP/1.1 200 Connection established\r\n\r\n"))
                return;
            relay();
            return;
        }

        const std::string scheme = "http://";
        if (target.size() <= scheme.size() ||
            !iequals(target.substr(0, scheme.size()), "http://")) {
            badRequest();
            return;
        }
        std::string rest = target.substr(scheme.size());
        size_t pathStart = rest.find_first_of("/?#");
        std::string authority = rest.substr(0, pathStart);
        std::string path = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
        if (path[0] != '/')
            path = "/" + path;
        if (auto at = authority.rfind('@'); at != std::string::npos)
            authority.erase(0, at + 1);
        std::string host, port;
        if (!splitHostPort(authority, host, port, "80")) {
            badRequest();
            return;
        }

        // The origin sees an ordinary request; one request per upstream connection keeps a
        // following request for another host from reaching this one.
        std::string out = method + " " + path + " " + version + "\r\n";
        bool hasHost = false;
        size_t pos = lineEnd + 2;
        while (pos < head.size()) {
            size_t end = head.find("\r\n", pos);
            std::string line = head.substr(pos, end - pos);
            pos = end + 2;
            std::string name = line.substr(0, line.find(':'));
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.pop_back();
            if (iequals(name, "proxy-connection") || iequals(name, "proxy-authorization") ||
                iequals(name, "connection") || iequals(name, "keep-alive"))
                continue;
            hasHost = hasHost || iequals(name, "host");
            out += line + "\r\n";
        }
        if (!hasHost)
            out += "Host: " + authority + "\r\n";
        out += "Connection: close\r\n\r\n";

        int err = 0;
        upstream_ = dial(host, port, err);
        if (upstream_ < 0) {
            badGateway();
            return;
        }
        if (!sendAll(upstream_, out))
            return;
        relay();
    }

    void badRequest() {
        sendAll(client_,
                "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    void badGateway() {
        sendAll(client_,
                "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }

    void socksReply(unsigned char code) {
        const char reply[] = {5, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0};
        sendAll(client_, reply, sizeof reply);
    }

    void socks5() {
        if (!fill(2))
            return;
        size_t methods = static_cast<unsigned char>(in_[1]);
        if (!fill(2 + methods))
            return;
        bool noAuth = in_.find('\0', 2) < 2 + methods;
        in_.erase(0, 2 + methods);
        if (!noAuth) {
            sendAll(client_, "\x05\xff", 2);
            return;
        }
        if (!sendAll(client_, "\x05\x00", 2))
            return;

        if (!fill(4))
            return;
        if (in_[0] != 5)
            return;
        unsigned char cmd = static_cast<unsigned char>(in_[1]);
        unsigned char atyp = static_cast<unsigned char>(in_[3]);
        std::string host;
        size_t addrEnd;
        if (atyp == 1) {
            if (!fill(4 + 4 + 2))
                return;
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, in_.data() + 4, text, sizeof text);
            host = text;
            addrEnd = 8;
        } else if (atyp == 4) {
            if (!fill(4 + 16 + 2))
                return;
            char text[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, in_.data() + 4, text, sizeof text);
            host = text;
            addrEnd = 20;
        } else if (atyp == 3) {
            if (!fill(5))
                return;
            size_t len = static_cast<unsigned char>(in_[4]);
            if (!fill(5 + len + 2))
                return;
            host = in_.substr(5, len);
            addrEnd = 5 + len;
        } else {
            socksReply(8);
            return;
        }
        unsigned port = (static_cast<unsigned char>(in_[addrEnd]) << 8) |
                        static_cast<unsigned char>(in_[addrEnd + 1]);
        in_.erase(0, addrEnd + 2);
        if (cmd != 1) {
            socksReply(7);
            return;
        }
        if (port == 0 || host.empty()) {
            socksReply(1);
            return;
        }
        int err = 0;
        upstream_ = dial(host, std::to_string(port), err);
        if (upstream_ < 0) {
            socksReply(static_cast<unsigned char>(socksReplyFor(err)));
            return;
        }
        sockaddr_storage local{};
        socklen_t localLen = sizeof local;
        getsockname(upstream_, reinterpret_cast<sockaddr*>(&local), &localLen);
        std::string reply = {5, 0, 0};
        if (local.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&local);
            reply += '\x04';
            reply.append(reinterpret_cast<const char*>(&a->sin6_addr), 16);
            reply.append(reinterpret_cast<const char*>(&a->sin6_port), 2);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&local);
            reply += '\x01';
            reply.append(reinterpret_cast<const char*>(&a->sin_addr), 4);
            reply.append(reinterpret_cast<const char*>(&a->sin_port), 2);
        }
        if (!sendAll(client_, reply))
            return;
        relay();
    }

    ProxyServer& server_;
    int client_;
    int upstream_ = -1;
    std::string in_;
};

ProxyServer::ProxyServer() {
    if (!net::wakePair(stopPipe_))
        stopPipe_[0] = stopPipe_[1] = -1;
}

ProxyServer::~ProxyServer() {
    std::lock_guard lock(mutex_);
    // Threads that outlived stop() may still poll the pipe; leave it to the process exit then.
    if (sessions_ == 0) {
        net::closeSocket(stopPipe_[0]);
        net::closeSocket(stopPipe_[1]);
    }
}

void ProxyServer::serve(int clientFd) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            net::closeSocket(clientFd);
            return;
        }
        ++sessions_;
    }
    std::thread([this, clientFd] {
        Session session(*this, clientFd);
        session.run();
        sessionEnded();
    }).detach();
}

bool ProxyServer::track(int fd) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        net::closeSocket(fd);
        return false;
    }
    fds_.insert(fd);
    return true;
}

void ProxyServer::untrack(int fd) {
    // Under the lock, so stop() never shuts down a number that was already reused.
    std::lock_guard lock(mutex_);
    if (fds_.erase(fd))
        net::closeSocket(fd);
}

void ProxyServer::sessionEnded() {
    std::lock_guard lock(mutex_);
    --sessions_;
    ended_.notify_all();
}

bool ProxyServer::stop(int waitMs) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    net::wake(stopPipe_[1], 1);
    for (int fd : fds_)
        shutdown(fd, net::kShutBoth);
    return ended_.wait_for(lock, std::chrono::milliseconds(waitMs),
                           [this] { return sessions_ == 0; });
}

int listenOn(const std::string& address, unsigned short port) {
    sockaddr_storage addr{};
    socklen_t len;
    int family;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (inet_pton(AF_INET, address.c_str(), &a4->sin_addr) == 1) {
        family = a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        len = sizeof *a4;
    } else if (inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) == 1) {
        family = a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        len = sizeof *a6;
    } else {
        errno = EINVAL;
        return -1;
    }
    int fd = net::openStream(family, 0, false);
    if (fd < 0) {
        errno = net::lastError();
        return -1;
    }
    net::allowAddressReuse(fd);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 128) != 0) {
        int saved = net::lastError();
        net::closeSocket(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

} // namespace stubcore
