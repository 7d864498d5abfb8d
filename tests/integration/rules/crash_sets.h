#pragma once

#include "app/core/rule_manifest.h"
#include "tests/unit/rules/rule_test_support.h"

namespace zavrin::test {

// The two sets the crash test alternates between. Sizes differ so that a half-restored file
// cannot pass for a whole one, and they pass the size at which digests move to a worker thread.
inline RuleSet crashSetA() {
    return {srsBytes(150000, 'A'), srsBytes(70000, 'a')};
}
inline RuleSet crashSetB() {
    return {srsBytes(90000, 'B'), srsBytes(130000, 'b')};
}
inline RuleState crashStateA() {
    return {.version = 1, .hashes = crashSetA().hashes()};
}
inline RuleState crashStateB() {
    return {.version = 2, .hashes = crashSetB().hashes()};
}

} // namespace zavrin::test
