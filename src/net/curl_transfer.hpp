// What every libcurl transfer of this room sets the same way, so that the HTTP client and the
// multipart upload cannot drift apart on it. Used inside src/net only.
#pragma once

#include <curl/curl.h>

#include <string>

namespace fenlo::net {

// `url` over HTTP or HTTPS only, no redirect followed by libcurl itself (the callers decide),
// certificates and host names verified (against `ca_file` when one is given), no signals from
// libcurl's resolver, and libcurl's error text in `error_text` (CURL_ERROR_SIZE bytes).
void set_transfer_basics(CURL* curl, const std::string& url, char* error_text, const std::string& ca_file);

}  // namespace fenlo::net
