#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct mnl_socket;
struct nlmsghdr;

namespace zavrin {

// One rtnetlink conversation with the kernel, opened per operation so that nothing is cached
// between two reads of the table.
class NetlinkSocket {
public:
    NetlinkSocket();
    ~NetlinkSocket();
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    bool IsOpen() const { return _socket != nullptr; }

    // A buffer to build one request in; its header is already laid out.
    nlmsghdr* NewRequest(std::uint16_t type, std::uint16_t flags);

    // Sends the request as a dump and hands every answer to `onMessage`. A dump the kernel marks
    // as interrupted (the table changed under it) or that overflowed the socket is asked again,
    // a few times, so a busy table does not read as an unreadable one. False on any other error.
    bool Dump(const std::function<void(const nlmsghdr*)>& onMessage);

    // Sends the request and waits for the kernel's acknowledgement; 0 or the kernel's errno.
    int Transact();

private:
    bool Open();
    bool SendAndReceive(const std::function<void(const nlmsghdr*)>& onMessage, bool& interrupted,
                        int& error);

    mnl_socket* _socket = nullptr;
    std::uint32_t _portId = 0;
    std::uint32_t _sequence = 0;
    std::vector<std::uint8_t> _request;
    std::vector<std::uint8_t> _receive;
};

} // namespace zavrin
