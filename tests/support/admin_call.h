#pragma once

#include <optional>
#include <string>
#include <utility>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/http_exchange.h"
#include "tests/support/run_task.h"

namespace zavrin::test {

// One call on the development service's plain-HTTP admin port: a GET, or a POST of `body`. Its
// JSON answer, or null after a test failure when the call does not answer 200.
inline nlohmann::ordered_json devServiceAdminCall(HttpClient& admin, int adminPort,
                                                  const std::string& path,
                                                  std::optional<nlohmann::ordered_json> body) {
    HttpRequest request;
    request.url =
        QUrl(QStringLiteral("http://127.0.0.1:%1").arg(adminPort) + QString::fromStdString(path));
    if (body) {
        request.method = HttpMethod::Post;
        request.headers.append(
            std::pair<QByteArray, QByteArray>("content-type", "application/json"));
        request.body = QByteArray::fromStdString(body->dump());
    }
    const HttpResult result = runTask(admin.send(std::move(request)));
    if (!result.ok() || result.response.status != 200) {
        ADD_FAILURE() << "admin call " << path << " failed";
        return nlohmann::ordered_json();
    }
    return nlohmann::ordered_json::parse(result.response.body.toStdString());
}

} // namespace zavrin::test
