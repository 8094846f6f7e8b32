// The certificate authorities a TLS client trusts when no CA file is given: the system's. On
// Windows OpenSSL's default paths name only its build-time OPENSSLDIR, never the system store,
// so the store's trusted roots ("ROOT") are loaded into the context instead.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

namespace fenlo::net {

void use_system_roots(boost::asio::ssl::context& context, boost::system::error_code& ec);

}  // namespace fenlo::net
