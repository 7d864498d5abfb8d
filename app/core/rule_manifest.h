#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/core/iso8601.h"

namespace zavrin {

// Every loop over the rule files runs in this order.
inline constexpr std::array<std::string_view, 2> kRuleFileNames = {"geosite-cn.srs",
                                                                   "geoip-cn.srs"};
// The set that is backed up and rolled back together: the rule files and the state file.
inline constexpr std::array<std::string_view, 3> kInstalledFileNames = {
    "geosite-cn.srs", "geoip-cn.srs", "rules-state.json"};

inline constexpr std::int64_t kMinRuleFileSize = 16;
inline constexpr std::int64_t kMaxRuleFileSize = 16 * 1024 * 1024;

// Rule file name -> lowercase SHA-256 hex; either empty or holding exactly kRuleFileNames.
using RuleHashes = std::map<std::string, std::string, std::less<>>;

struct RuleFileEntry {
    std::string url; // a bare file name, resolved against the manifest's own address
    std::string sha256;
    std::int64_t size = 0;

    bool operator==(const RuleFileEntry&) const = default;
};

struct RuleManifest {
    std::int64_t version = 0;
    std::map<std::string, RuleFileEntry, std::less<>> files; // exactly kRuleFileNames

    // Fails with FormatError "manifest" at the first rule that does not hold; malformed JSON or
    // bytes that are not UTF-8 fail with the JSON reader's own parse error.
    static RuleManifest parse(std::string_view text);

    static bool _url(std::string_view text);
    static bool _sha(std::string_view text);
};

// Changes for RuleState::copyWith. A time can be replaced but never cleared.
struct RuleStateChanges {
    bool pendingRetry = false;
    std::optional<std::int64_t> version;
    std::optional<RuleHashes> hashes;
    std::optional<Instant> lastSuccessAt;
    std::optional<Instant> lastAttemptAt;
};

struct RuleState {
    std::int64_t version = 0;
    RuleHashes hashes;
    std::optional<Instant> lastSuccessAt;
    std::optional<Instant> lastAttemptAt;
    bool pendingRetry = false;

    bool operator==(const RuleState&) const = default;

    // Never fails: each unusable member falls back to its default on its own.
    static RuleState fromJson(const nlohmann::ordered_json& object);
    nlohmann::ordered_json toJson() const;
    // The compact UTF-8 text stored in "rules-state.json".
    std::string toText() const;
    RuleState copyWith(const RuleStateChanges& changes) const;

    static RuleHashes _readHashes(const nlohmann::ordered_json& value);
    static std::optional<Instant> _time(const nlohmann::ordered_json& value);
};

enum class RuleCheckOutcome { updated, upToDate, skipped, failed };

const char* ruleCheckOutcomeName(RuleCheckOutcome outcome);

} // namespace zavrin
