#include "http_glue.h"

#include <functional>

namespace zavrin::devservice {

void writeReply(httplib::Response& response, const Reply& reply) {
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) {
        response.set_header(name.c_str(), value);
    }
    if (!reply.body.empty() || !reply.contentType.empty()) {
        response.set_content(reply.body, reply.contentType.c_str());
    }
}

void installJsonErrors(httplib::Server& server) {
    const httplib::Server::HandlerWithResponse handler = [](const httplib::Request&,
                                                            httplib::Response& response) {
        if (!response.body.empty()) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        const Reply reply =
            Reply::error(response.status, response.status == 404 ? "接口不存在" : "请求无法处理");
        response.set_content(reply.body, reply.contentType.c_str());
        return httplib::Server::HandlerResponse::Handled;
    };
    server.set_error_handler(handler);
}

void installPublicApi(httplib::Server& server, DevService& service) {
    using httplib::Request;
    using httplib::Response;
    using Produce = std::function<Reply(const Request&)>;
    // Every route passes the gate (held requests, injected failures) once its body has been
    // read; answering before that would leave the body in a kept-alive connection.
    const auto routed = [&service](Produce produce) {
        return
            [&service, produce = std::move(produce)](const Request& request, Response& response) {
                if (auto injected = service.gate(request.path)) {
                    writeReply(response, *injected);
                } else {
                    writeReply(response, produce(request));
                }
            };
    };
    const auto authorization = [](const Request& request) {
        return request.get_header_value("Authorization");
    };

    server.Post("/auth/code/send", routed([&service](const Request& request) {
                    return service.sendCode(request.body);
                }));
    server.Post("/auth/code/login",
                routed([&service](const Request& request) { return service.login(request.body); }));
    server.Post("/auth/logout", routed([&service, authorization](const Request& request) {
                    return service.logout(authorization(request));
                }));
    server.Get("/me", routed([&service, authorization](const Request& request) {
                   return service.me(authorization(request));
               }));
    server.Get("/sub/([^/]*)", routed([&service](const Request& request) {
                   return service.subscription(request.matches[1]);
               }));
    server.Post("/me/connection/([^/]+)", routed([&service, authorization](const Request& request) {
                    return service.connection(request.matches[1], authorization(request),
                                              request.body);
                }));
    server.Get("/rules/([^/]+)", routed([&service](const Request& request) {
                   return service.rulesFile(request.matches[1]);
               }));
    server.Get("/client-updates/([^/]+)\\.json", routed([&service](const Request& request) {
                   return service.clientUpdate(request.matches[1]);
               }));
    server.Get("/generate_204", routed([](const Request&) { return Reply::empty(204); }));

    installJsonErrors(server);
}

} // namespace zavrin::devservice
