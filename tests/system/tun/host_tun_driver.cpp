// A host without a window for the TUN guard tests: its guards are the real `zavrin` executable,
// and it takes one command per line on stdin, each answered through the desktop channel's
// handler as the app's calls are:
//   enable <corePid> <tunName> <tunGateway> <host>  "enableTun"   -> "ok <guard pid>" | "error
//   <code>" disable | recover                              "disableTun" / "recoverTun" -> "ok" |
//   "error <code>" alive                                          "tunAlive"    -> "ok true" | "ok
//   false" close                                          the window's release -> "closed"
#include <iostream>
#include <sstream>
#include <string>

#include "engine/core/method_codec.h"
#include "host/modes/host_modes.h"
#include "host/platform/linux/linux_host.h"

#ifndef ZAVRIN_EXECUTABLE
#error "ZAVRIN_EXECUTABLE must name the host executable"
#endif

namespace {

using zavrin::engine::MethodReply;
using zavrin::engine::Value;

std::string Describe(const MethodReply& reply) {
    if (reply.isError()) {
        return "error " + reply.error().code;
    }
    if (!reply.isSuccess()) {
        return "not implemented";
    }
    if (const std::optional<bool> answer = reply.value().asBool()) {
        return *answer ? "ok true" : "ok false";
    }
    return "ok";
}

} // namespace

int main(int argc, char** argv) {
    if (const auto code = zavrin::RunWindowlessMode(zavrin::HostArguments(argc, argv))) {
        return *code;
    }
    zavrin::LinuxDesktopHost::Options options;
    options.guardExecutable = ZAVRIN_EXECUTABLE;
    zavrin::LinuxDesktopHost host(options);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "enable") {
            std::int32_t corePid = 0;
            std::string name;
            std::string gateway;
            std::string server;
            in >> corePid >> name >> gateway >> server;
            const MethodReply reply =
                host.service().Handle("enableTun", zavrin::engine::Map{{"corePid", corePid},
                                                                       {"tunName", name},
                                                                       {"tunGateway", gateway},
                                                                       {"host", server}});
            std::cout << Describe(reply);
            if (reply.isSuccess()) {
                std::cout << " " << host.TunGuardProcessId();
            }
            std::cout << std::endl;
        } else if (command == "disable") {
            std::cout << Describe(host.service().Handle("disableTun", Value())) << std::endl;
        } else if (command == "recover") {
            std::cout << Describe(host.service().Handle("recoverTun", Value())) << std::endl;
        } else if (command == "alive") {
            std::cout << Describe(host.service().Handle("tunAlive", Value())) << std::endl;
        } else if (command == "close") {
            host.service().Close();
            std::cout << "closed" << std::endl;
        } else {
            return 0;
        }
    }
    return 0;
}
