#pragma once

#include "dev_service.h"
#include "http_server.h"

namespace zavrin::devservice {

// The service's public HTTPS API on `server`.
void installPublicApi(HttpServer& server, DevService& service);

// The admin switches on `server` (plain HTTP, loopback only).
void installAdminApi(HttpServer& server, DevService& service);

// Gives a JSON error body to every failure status whose handler left the body empty.
void fillJsonError(Reply& reply);

} // namespace zavrin::devservice
