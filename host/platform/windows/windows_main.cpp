// The entry point of Zavrin.exe: the mode is chosen from the command line before anything else,
// so a guard never takes the single-instance lock, never initialises COM and never makes a
// window.
#include <optional>
#include <string>
#include <vector>

#include "host/platform/windows/startup.h"
#include "host/platform/windows/windows_host.h"

int main() {
    const std::vector<std::string> arguments = zavrin::win::CommandLineArguments();
    if (const std::optional<int> code = zavrin::RunWindowlessMode(arguments)) {
        return *code;
    }
    return zavrin::RunDesktopMode(arguments);
}
