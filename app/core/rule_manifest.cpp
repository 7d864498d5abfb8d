#include "app/core/rule_manifest.h"

#include <limits>

#include "app/core/failures.h"

namespace zavrin {

namespace {

using Json = nlohmann::ordered_json;

// A JSON integer (no fraction, no exponent) that fits a signed 64-bit value.
std::optional<std::int64_t> integerOf(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

[[noreturn]] void invalid() {
    throw FormatError("manifest");
}

bool isOneOf(char c, std::string_view set) {
    return set.find(c) != std::string_view::npos;
}

} // namespace

bool RuleManifest::_url(std::string_view text) {
    if (text.empty() || text.size() > 128) {
        return false;
    }
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || isOneOf(c, "._-");
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool RuleManifest::_sha(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

RuleManifest RuleManifest::parse(std::string_view text) {
    const Json json = Json::parse(text);
    if (!json.is_object()) {
        invalid();
    }
    const Json* schema = member(json, "schema");
    if (!schema || !schema->is_number() || *schema != 1) {
        invalid();
    }
    const Json* versionValue = member(json, "version");
    const auto version = versionValue ? integerOf(*versionValue) : std::nullopt;
    if (!version || *version <= 0) {
        invalid();
    }
    const Json* files = member(json, "files");
    if (!files || !files->is_object()) {
        invalid();
    }
    RuleManifest manifest;
    manifest.version = *version;
    for (const auto name : kRuleFileNames) {
        const Json* entry = member(*files, name);
        if (!entry || !entry->is_object()) {
            invalid();
        }
        const Json* url = member(*entry, "url");
        if (!url || !url->is_string() || !_url(url->get_ref<const std::string&>())) {
            invalid();
        }
        const Json* sha = member(*entry, "sha256");
        if (!sha || !sha->is_string() || !_sha(sha->get_ref<const std::string&>())) {
            invalid();
        }
        const Json* sizeValue = member(*entry, "size");
        const auto size = sizeValue ? integerOf(*sizeValue) : std::nullopt;
        if (!size || *size < kMinRuleFileSize || *size > kMaxRuleFileSize) {
            invalid();
        }
        manifest.files.emplace(std::string(name), RuleFileEntry{url->get<std::string>(),
                                                                sha->get<std::string>(), *size});
    }
    return manifest;
}

RuleHashes RuleState::_readHashes(const Json& value) {
    if (!value.is_object()) {
        return {};
    }
    RuleHashes hashes;
    for (const auto name : kRuleFileNames) {
        const Json* digest = member(value, name);
        if (!digest || !digest->is_string() ||
            !RuleManifest::_sha(digest->get_ref<const std::string&>())) {
            return {};
        }
        hashes.emplace(std::string(name), digest->get<std::string>());
    }
    return hashes;
}

std::optional<Instant> RuleState::_time(const Json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    return parseIso8601(value.get_ref<const std::string&>());
}

RuleState RuleState::fromJson(const Json& object) {
    static const Json kAbsent;
    const auto field = [&](std::string_view key) -> const Json& {
        const Json* found = member(object, key);
        return found ? *found : kAbsent;
    };
    RuleState state;
    state.version = integerOf(field("version")).value_or(0);
    state.hashes = _readHashes(field("hashes"));
    state.lastSuccessAt = _time(field("lastSuccessAt"));
    state.lastAttemptAt = _time(field("lastAttemptAt"));
    const Json& pending = field("pendingRetry");
    state.pendingRetry = pending.is_boolean() && pending.get<bool>();
    return state;
}

Json RuleState::toJson() const {
    Json json = Json::object();
    json["version"] = version;
    if (!hashes.empty()) {
        Json digests = Json::object();
        for (const auto name : kRuleFileNames) {
            const auto it = hashes.find(name);
            digests[std::string(name)] = it == hashes.end() ? std::string() : it->second;
        }
        json["hashes"] = std::move(digests);
    }
    if (lastSuccessAt) {
        json["lastSuccessAt"] = formatIso8601Utc(*lastSuccessAt);
    }
    if (lastAttemptAt) {
        json["lastAttemptAt"] = formatIso8601Utc(*lastAttemptAt);
    }
    json["pendingRetry"] = pendingRetry;
    return json;
}

std::string RuleState::toText() const {
    return toJson().dump();
}

RuleState RuleState::copyWith(const RuleStateChanges& changes) const {
    RuleState next = *this;
    next.pendingRetry = changes.pendingRetry;
    if (changes.version) {
        next.version = *changes.version;
    }
    if (changes.hashes) {
        next.hashes = *changes.hashes;
    }
    if (changes.lastSuccessAt) {
        next.lastSuccessAt = changes.lastSuccessAt;
    }
    if (changes.lastAttemptAt) {
        next.lastAttemptAt = changes.lastAttemptAt;
    }
    return next;
}

const char* ruleCheckOutcomeName(RuleCheckOutcome outcome) {
    switch (outcome) {
    case RuleCheckOutcome::updated:
        return "updated";
    case RuleCheckOutcome::upToDate:
        return "upToDate";
    case RuleCheckOutcome::skipped:
        return "skipped";
    case RuleCheckOutcome::failed:
        return "failed";
    }
    return "failed";
}

} // namespace zavrin
