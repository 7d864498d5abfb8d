#include "raw_connection.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace zavrin::test {

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::string RawResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsNoCase(key, name)) {
            return value;
        }
    }
    return {};
}

RawConnection::RawConnection(int port, std::optional<std::string> caFile,
                             std::chrono::milliseconds timeout) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return;
    }
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return;
    }
    if (caFile) {
        context_ = SSL_CTX_new(TLS_client_method());
        if (!context_ || SSL_CTX_load_verify_locations(context_, caFile->c_str(), nullptr) != 1) {
            return;
        }
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        // A server that closes without close_notify has still closed.
        SSL_CTX_set_options(context_, SSL_OP_IGNORE_UNEXPECTED_EOF);
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        SSL_set1_host(ssl_, "127.0.0.1");
        if (SSL_connect(ssl_) != 1) {
            return;
        }
    }
    connected_ = true;
}

RawConnection::~RawConnection() {
    if (ssl_) {
        SSL_free(ssl_);
    }
    if (context_) {
        SSL_CTX_free(context_);
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const int n = ssl_
                          ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                          : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool RawConnection::fill() {
    char chunk[16384];
    const int n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk)
                       : static_cast<int>(recv(fd_, chunk, sizeof chunk, 0));
    if (n <= 0) {
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> RawConnection::readLine() {
    std::size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) {
            return std::nullopt;
        }
    }
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return line;
}

std::optional<RawResponse> RawConnection::readResponse() {
    if (!connected_) {
        return std::nullopt;
    }
    const auto statusLine = readLine();
    if (!statusLine || !statusLine->starts_with("HTTP/1.1 ") || statusLine->size() < 12) {
        return std::nullopt;
    }
    RawResponse response;
    response.status = std::atoi(statusLine->c_str() + 9);
    for (;;) {
        const auto line = readLine();
        if (!line) {
            return std::nullopt;
        }
        if (line->empty()) {
            break;
        }
        const auto colon = line->find(':');
        if (colon == std::string::npos) {
            return std::nullopt;
        }
        std::string value = line->substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        response.headers.emplace_back(line->substr(0, colon), value);
    }
    const bool bodyless = response.status < 200 || response.status == 204 || response.status == 304;
    const std::string length = response.header("Content-Length");
    if (!bodyless && !length.empty()) {
        const auto size = static_cast<std::size_t>(std::stoull(length));
        while (buffer_.size() < size) {
            if (!fill()) {
                return std::nullopt;
            }
        }
        response.body = buffer_.substr(0, size);
        buffer_.erase(0, size);
    }
    return response;
}

bool RawConnection::closedByServer() {
    if (!buffer_.empty()) {
        return false;
    }
    char chunk[256];
    const int n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk)
                       : static_cast<int>(recv(fd_, chunk, sizeof chunk, 0));
    if (n > 0) {
        return false;
    }
    if (!ssl_) {
        return n == 0 || errno == ECONNRESET;
    }
    const int error = SSL_get_error(ssl_, n);
    return error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == ECONNRESET);
}

} // namespace zavrin::test
