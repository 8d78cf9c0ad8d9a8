#pragma once

// What both HTTP clients share of libcurl: its process-wide set-up, and how a transfer's sockets
// are opened: close-on-exec from the start, so no child inherits one, and with the errno of a
// failed socket() kept, since libcurl reports none for it (its CURLINFO_OS_ERRNO also keeps a
// handle's earlier value: it is read only for failures that set it anew).

#include <curl/curl.h>

namespace rovedizi::util::http {

// Runs libcurl's process-wide set-up once; safe from any thread.
void curl_global_setup();

// Sets the opener on `easy`; `socket_errno` receives the errno of a failed socket() and must
// outlive the transfer.
void use_cloexec_sockets(CURL* easy, int* socket_errno);

// The OS error behind a failed transfer `code`: the failed socket()'s, else libcurl's for a
// failure that records one (connect, send, receive), else 0.
int transfer_os_errno(CURL* easy, CURLcode code, int socket_errno);

}  // namespace rovedizi::util::http
