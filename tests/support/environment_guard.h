#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QtGlobal>

namespace zavrin::test {

// Puts the named environment variables back as they were (set or unset) when it goes away, so a
// test can change them freely.
class EnvironmentGuard {
public:
    explicit EnvironmentGuard(std::vector<const char*> names) {
        for (const char* name : names) {
            _saved.emplace_back(name, qEnvironmentVariableIsSet(name)
                                          ? std::optional<QByteArray>(qgetenv(name))
                                          : std::nullopt);
        }
    }
    ~EnvironmentGuard() {
        for (const auto& [name, value] : _saved) {
            if (value) {
                qputenv(name, *value);
            } else {
                qunsetenv(name);
            }
        }
    }
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

private:
    std::vector<std::pair<const char*, std::optional<QByteArray>>> _saved;
};

// Sets one variable (a stand-in core's switch, say) for as long as it lives.
class EnvironmentSwitch {
public:
    EnvironmentSwitch(const char* name, const QByteArray& value) : _guard({name}) {
        qputenv(name, value);
    }

private:
    EnvironmentGuard _guard;
};

} // namespace zavrin::test
