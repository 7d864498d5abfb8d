// Arbitrary bytes as a rule manifest and as a rule state file: parsing never crashes, a manifest
// that parses holds what the format promises, and a state read back from its own text is equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/core/failures.h"
#include "app/core/rule_manifest.h"

using namespace zavrin;
using Json = nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    try {
        const RuleManifest manifest = RuleManifest::parse(text);
        if (manifest.version <= 0 || manifest.files.size() != kRuleFileNames.size()) {
            std::abort();
        }
        for (const auto name : kRuleFileNames) {
            const auto it = manifest.files.find(name);
            if (it == manifest.files.end() || !RuleManifest::_url(it->second.url) ||
                !RuleManifest::_sha(it->second.sha256) || it->second.size < kMinRuleFileSize ||
                it->second.size > kMaxRuleFileSize) {
                std::abort();
            }
        }
    } catch (const FormatError&) {
    } catch (const Json::exception&) {
    }

    const Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_object()) {
        const RuleState state = RuleState::fromJson(json);
        if (!state.hashes.empty() && state.hashes.size() != kRuleFileNames.size()) {
            std::abort();
        }
        if (RuleState::fromJson(Json::parse(state.toText())) != state) {
            std::abort();
        }
    }
    return 0;
}
