#include "bench/common/bare_curl.h"

#include <curl/curl.h>

#include "edoklady/edoklady.h"

namespace bench {
namespace {

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

BareGetResult BareCurlGet(const std::string& url, const std::string& cert_file,
                          const std::string& key_file, const std::string& ca_file) {
  CURL* h = curl_easy_init();
  // The request the eDoklady client sends: its headers, HTTP/2 offered, gzip accepted
  // (the server's answer, and so its work, depends on them).
  curl_slist* headers = nullptr;
  for (const char* line : edoklady::kRequestHeaders) headers = curl_slist_append(headers, line);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(
      h, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_3) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(h, CURLOPT_SSLCERT, cert_file.c_str());
  curl_easy_setopt(h, CURLOPT_SSLKEY, key_file.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  BareGetResult r;
  r.ok = rc == CURLE_OK && status == 200;
  if (!r.ok)
    r.error = std::string(curl_easy_strerror(rc)) + ", HTTP status " + std::to_string(status);
  return r;
}

}  // namespace bench
