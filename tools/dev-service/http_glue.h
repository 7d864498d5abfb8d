#pragma once

#include "dev_service.h"

#include <httplib.h>

namespace zavrin::devservice {

// The service's public HTTPS API on `server`.
void installPublicApi(httplib::Server& server, DevService& service);

// The admin switches on `server` (plain HTTP, loopback only).
void installAdminApi(httplib::Server& server, DevService& service);

void writeReply(httplib::Response& response, const Reply& reply);

// Answers with a JSON error body every failure status whose handler left the body empty.
void installJsonErrors(httplib::Server& server);

} // namespace zavrin::devservice
