#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavrin::test {

// One answer as read off the wire.
struct RawResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(std::string_view name) const;
};

// A client connection to 127.0.0.1 that sends exactly the bytes it is given (several
// requests at once, a head without its body, broken framing) and reads answers one by one,
// which no HTTP client library allows. With a CA file it speaks TLS and checks the server's
// certificate. Every read gives up after `timeout`.
class RawConnection {
public:
    RawConnection(int port, std::optional<std::string> caFile,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    bool send(std::string_view bytes);
    // The next answer, or nothing when the connection ended or the time ran out first.
    std::optional<RawResponse> readResponse();
    // True when the server closed the connection (without sending anything more) before the
    // time ran out.
    bool closedByServer();

private:
    // Appends what arrives to buffer_; false on end of stream, error or time-out.
    bool fill();
    std::optional<std::string> readLine();

    int fd_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    bool connected_ = false;
    std::string buffer_;
};

} // namespace zavrin::test
