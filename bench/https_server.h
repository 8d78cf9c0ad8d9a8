// A small HTTPS/1.1 server on 127.0.0.1 for the benchmarks of outgoing requests: keep-alive
// connections, a certificate for 127.0.0.1 signed by a CA made (with OpenSSL) when it starts,
// and every request answered by the caller's handler on the server's own threads. It counts
// the connections it accepted and the requests it answered, so a benchmark can show whether
// a client reused its connections.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace rovedizi::bench {

struct HttpsReply {
  unsigned status = 200;
  std::string body;
};

// Called on the server's threads: must be thread-safe.
using HttpsHandler =
    std::function<HttpsReply(std::string_view method, std::string_view target,
                             std::string_view authorization, std::string_view body)>;

class HttpsServer {
 public:
  // Makes the CA and the certificate in `folder` (created), then listens with `threads`
  // threads of its own. Throws when making them or the listen fails.
  HttpsServer(std::filesystem::path folder, HttpsHandler handler, int threads = 4);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // https://127.0.0.1:<port>
  std::string url() const;
  // The CA's certificate (PEM), for SSL_CERT_FILE and curl's --cacert.
  std::filesystem::path ca_file() const;
  std::uint64_t connections() const;
  std::uint64_t requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace rovedizi::bench
