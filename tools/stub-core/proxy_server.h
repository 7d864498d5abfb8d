#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace stubcore {

// Serves accepted client connections of a "mixed" inbound: HTTP CONNECT, absolute-form HTTP
// requests and SOCKS5 CONNECT without authentication, each dialled directly. One thread per
// connection; stop() wakes them all and waits for them to finish.
class ProxyServer {
public:
    ProxyServer();
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    // Takes ownership of the accepted socket.
    void serve(int clientFd);

    // Wakes every connection, waits up to the given time for their threads, and gives back
    // whether all of them ended.
    bool stop(int waitMs);

private:
    friend class Session;
    bool track(int fd);
    void untrack(int fd);
    void sessionEnded();

    int stopPipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable ended_;
    std::set<int> fds_;
    int sessions_ = 0;
    bool stopping_ = false;

public:
    int stopFd() const { return stopPipe_[0]; }
};

// Binds and listens on a loopback address; gives the socket or -1 with errno set.
int listenOn(const std::string& address, unsigned short port);

} // namespace stubcore
