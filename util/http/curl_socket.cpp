/*
 * Records a failed socket()'s errno in an int the caller owns, and ranks that int above libcurl's
 * own record when the cause of a failed transfer is worked out.
 */
#include "util/http/curl_socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>

namespace rovedizi::util::http {

namespace {

curl_socket_t open_socket(void* data, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  // Saved at once, because CURL_SOCKET_BAD carries no reason back.
  if (fd < 0) *static_cast<int*>(data) = errno;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace

void curl_global_setup() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void use_cloexec_sockets(CURL* easy, int* socket_errno) {
  *socket_errno = 0;
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, socket_errno);
}

int transfer_os_errno(CURL* easy, CURLcode code, int socket_errno) {
  if (code == CURLE_OK) return 0;
  if (socket_errno != 0) return socket_errno;
  // A timeout with no failed socket(), for example, gives 0 and not a leftover errno.
  if (code != CURLE_COULDNT_CONNECT && code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR)
    return 0;
  long os_errno = 0;
  if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) != CURLE_OK) return 0;
  return static_cast<int>(os_errno);
}

}  // namespace rovedizi::util::http
