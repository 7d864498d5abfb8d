#include "app/core/member.h"

#include <cstdio>

#include "app/core/failures.h"

namespace zavrin {

namespace {

// A text member: absent and null read as empty, any other type fails.
std::string textMember(const nlohmann::ordered_json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) {
        return {};
    }
    if (!it->is_string()) {
        throw JsonTypeError(std::string("member \"") + key + "\" must be a string");
    }
    return it->get<std::string>();
}

bool leaseVersionRequired(const nlohmann::ordered_json& json) {
    const auto it = json.find("connectionLeaseVersion");
    if (it == json.end()) {
        return false;
    }
    if (it->is_number_unsigned()) {
        return it->get<std::uint64_t>() >= 1;
    }
    if (it->is_number_integer()) {
        return it->get<std::int64_t>() >= 1;
    }
    return false; // 1.0, "1", true: none of them is an integer version
}

} // namespace

Member Member::fromJson(const nlohmann::ordered_json& json) {
    if (!json.is_object()) {
        throw JsonTypeError("member must be a JSON object");
    }
    Member member;
    member.email = textMember(json, "email");
    member.reason = textMember(json, "reason");
    member.subUrl = textMember(json, "subUrl");
    const auto valid = json.find("valid");
    member.valid = valid != json.end() && valid->is_boolean() && valid->get<bool>();
    member.leaseRequired = leaseVersionRequired(json);
    member.expiresAt = parseIso8601(textMember(json, "expiresAt"));
    return member;
}

nlohmann::ordered_json Member::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["email"] = email;
    json["valid"] = valid;
    if (leaseRequired) {
        json["connectionLeaseVersion"] = 1;
    }
    json["reason"] = reason;
    json["expiresAt"] =
        expiresAt ? nlohmann::ordered_json(formatIso8601Utc(*expiresAt)) : nlohmann::ordered_json();
    json["subUrl"] = subUrl;
    return json;
}

bool Member::canConnect(Instant now) const {
    return valid && expiresAt && *expiresAt > now;
}

std::string Member::statusLabel(Instant now) const {
    if (canConnect(now)) {
        return "会员使用中";
    }
    if (reason == "pending_activation") {
        return "待开通会员";
    }
    if (reason == "over_quota") {
        return "流量已用完";
    }
    if (reason == "disabled") {
        return "账号已暂停";
    }
    return "会员已到期";
}

std::string Member::expiryLabel() const {
    if (!expiresAt) {
        return "请联系管理员检查会员状态";
    }
    const LocalDate date = localDate(*expiresAt);
    if (date.year >= 2099) {
        return "长期有效";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%d.%02d.%02d", date.year, date.month, date.day);
    return std::string("有效期至 ") + text;
}

} // namespace zavrin
