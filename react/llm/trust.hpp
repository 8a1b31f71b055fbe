// The certificate authorities HTTPS requests trust: the system's store, or
// the locations a user names for OpenSSL (SSL_CERT_FILE, SSL_CERT_DIR), as
// other OpenSSL programs read them. libcurl's own bundle path ignores both.
#pragma once

#include <cstdlib>

#include <curl/curl.h>

namespace react::llm::trust {

inline void apply(CURL* easy) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
  }
}

}  // namespace react::llm::trust
