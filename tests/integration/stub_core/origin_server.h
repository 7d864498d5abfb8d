#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The destination the stand-in core dials in these tests: a small HTTP/1.1 server on 127.0.0.1.
// GET /generate_204 answers 204; POST /echo answers 200 with the request body. Every request
// head it receives is kept, so tests can see what the proxy forwarded.
class OriginServer {
public:
    OriginServer();
    ~OriginServer();
    OriginServer(const OriginServer&) = delete;
    OriginServer& operator=(const OriginServer&) = delete;

    unsigned short port() const { return port_; }
    std::vector<std::string> requestHeads();

private:
    void acceptLoop();
    void serve(int fd);

    int listenFd_ = -1;
    unsigned short port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> heads_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};
