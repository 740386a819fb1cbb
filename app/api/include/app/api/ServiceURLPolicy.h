#pragma once

#include "app/api/RecordCoding.h"

#include <QUrl>

namespace kivo::api {

// What a URL handed out by the service is used for.
enum class ServiceURLUse {
    uploadPart, // a presigned part URL
    artifact,   // a result file
    stream,     // a live translation stream
};

// True when a URL field may be used as given: its scheme, compared exactly as the service sent it, is
// "https" ("wss" for a stream) and it names a host; plain "http" ("ws") only to a loopback host and only
// while `apiBase` is itself loopback (a test's fake cloud). The bearer token never goes to these URLs.
bool isServiceURLAllowed(const ServiceURL& url, ServiceURLUse use, const QUrl& apiBase);

} // namespace kivo::api
