#include "host/platform/linux/netlink_socket.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace zavrin {
namespace {

constexpr int kDumpAttempts = 5;

struct CallbackData {
    const std::function<void(const nlmsghdr*)>* onMessage;
    bool interrupted = false;
};

int OnMessage(const nlmsghdr* message, void* data) {
    auto* callback = static_cast<CallbackData*>(data);
    if (message->nlmsg_flags & NLM_F_DUMP_INTR) {
        callback->interrupted = true;
    }
    if (callback->onMessage != nullptr && *callback->onMessage) {
        (*callback->onMessage)(message);
    }
    return MNL_CB_OK;
}

} // namespace

NetlinkSocket::NetlinkSocket() : _request(8192), _receive(1 << 16) {
    // Sequence numbers only have to differ between the requests of this socket.
    _sequence = static_cast<std::uint32_t>(time(nullptr));
    Open();
}

bool NetlinkSocket::Open() {
    _socket = mnl_socket_open(NETLINK_ROUTE);
    if (_socket == nullptr) {
        return false;
    }
    if (mnl_socket_bind(_socket, 0, MNL_SOCKET_AUTOPID) < 0) {
        mnl_socket_close(_socket);
        _socket = nullptr;
        return false;
    }
    _portId = mnl_socket_get_portid(_socket);
    return true;
}

NetlinkSocket::~NetlinkSocket() {
    if (_socket != nullptr) {
        mnl_socket_close(_socket);
    }
}

nlmsghdr* NetlinkSocket::NewRequest(std::uint16_t type, std::uint16_t flags) {
    std::fill(_request.begin(), _request.end(), 0);
    nlmsghdr* header = mnl_nlmsg_put_header(_request.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    return header;
}

bool NetlinkSocket::SendAndReceive(const std::function<void(const nlmsghdr*)>& onMessage,
                                   bool& interrupted, int& error) {
    auto* header = reinterpret_cast<nlmsghdr*>(_request.data());
    header->nlmsg_seq = ++_sequence;
    header->nlmsg_pid = 0;
    error = 0;
    if (mnl_socket_sendto(_socket, header, header->nlmsg_len) < 0) {
        error = errno;
        return false;
    }
    CallbackData data{&onMessage};
    for (;;) {
        const ssize_t received = mnl_socket_recvfrom(_socket, _receive.data(), _receive.size());
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            interrupted = errno == ENOBUFS;
            return false;
        }
        const int run = mnl_cb_run(_receive.data(), static_cast<size_t>(received), _sequence,
                                   _portId, OnMessage, &data);
        if (run == MNL_CB_STOP) {
            break;
        }
        if (run < 0) {
            error = errno != 0 ? errno : EIO;
            interrupted = data.interrupted || errno == EINTR;
            return false;
        }
    }
    interrupted = data.interrupted;
    return true;
}

bool NetlinkSocket::Dump(const std::function<void(const nlmsghdr*)>& onMessage) {
    if (_socket == nullptr) {
        return false;
    }
    auto* header = reinterpret_cast<nlmsghdr*>(_request.data());
    header->nlmsg_flags |= NLM_F_DUMP;
    // Answers are held back until a dump completes uninterrupted, so the caller never sees rows
    // of two different tables.
    for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
        std::vector<std::vector<std::uint8_t>> messages;
        bool interrupted = false;
        int error = 0;
        const bool ok = SendAndReceive(
            [&](const nlmsghdr* message) {
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(message);
                messages.emplace_back(bytes, bytes + message->nlmsg_len);
            },
            interrupted, error);
        if (ok && !interrupted) {
            for (const auto& message : messages) {
                onMessage(reinterpret_cast<const nlmsghdr*>(message.data()));
            }
            return true;
        }
        if (!interrupted) {
            return false;
        }
        if (!ok && error == ENOBUFS) {
            // The socket may still hold the rest of the lost dump; a fresh socket starts clean.
            mnl_socket_close(_socket);
            _socket = nullptr;
            if (!Open()) {
                return false;
            }
        }
    }
    return false;
}

int NetlinkSocket::Transact() {
    if (_socket == nullptr) {
        return EBADF;
    }
    auto* header = reinterpret_cast<nlmsghdr*>(_request.data());
    header->nlmsg_flags |= NLM_F_ACK;
    bool interrupted = false;
    int error = 0;
    SendAndReceive({}, interrupted, error);
    return error;
}

} // namespace zavrin
