#include "http_glue.h"

namespace zavrin::devservice {

void fillJsonError(Reply& reply) {
    if (reply.status < 400 || !reply.body.empty() || !reply.contentType.empty()) {
        return;
    }
    const Reply filled =
        Reply::error(reply.status, reply.status == 404 ? "接口不存在" : "请求无法处理");
    reply.body = filled.body;
    reply.contentType = filled.contentType;
}

void installPublicApi(HttpServer& server, DevService& service) {
    using Produce = std::function<Reply(const HttpRequest&)>;
    // Every route passes the gate (held requests, injected failures) once its whole request
    // has been read.
    const auto routed = [&service](Produce produce) {
        return [&service, produce = std::move(produce)](const HttpRequest& request) {
            if (auto injected = service.gate(request.path)) {
                return *injected;
            }
            return produce(request);
        };
    };
    const auto authorization = [](const HttpRequest& request) {
        return request.header("Authorization");
    };

    server.post("/auth/code/send", routed([&service](const HttpRequest& request) {
                    return service.sendCode(request.body);
                }));
    server.post("/auth/code/login", routed([&service](const HttpRequest& request) {
                    return service.login(request.body);
                }));
    server.post("/auth/logout", routed([&service, authorization](const HttpRequest& request) {
                    return service.logout(authorization(request));
                }));
    server.get("/me", routed([&service, authorization](const HttpRequest& request) {
                   return service.me(authorization(request));
               }));
    server.get("/sub/([^/]*)", routed([&service](const HttpRequest& request) {
                   return service.subscription(request.matches[0]);
               }));
    server.post(
        "/me/connection/([^/]+)", routed([&service, authorization](const HttpRequest& request) {
            return service.connection(request.matches[0], authorization(request), request.body);
        }));
    server.get("/rules/([^/]+)", routed([&service](const HttpRequest& request) {
                   return service.rulesFile(request.matches[0]);
               }));
    server.get("/client-updates/([^/]+)\\.json", routed([&service](const HttpRequest& request) {
                   return service.clientUpdate(request.matches[0]);
               }));
    server.get("/generate_204", routed([](const HttpRequest&) { return Reply::empty(204); }));

    server.setFinisher([&service](const HttpRequest* request, Reply& reply) {
        fillJsonError(reply);
        if (request) {
            service.recordRequest(request->method,
                                  request->target.substr(0, request->target.find('?')),
                                  reply.status, request->header("User-Agent"));
        }
    });
}

} // namespace zavrin::devservice
