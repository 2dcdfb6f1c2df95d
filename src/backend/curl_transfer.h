// One libcurl transfer driven by the Asio reactor of the awaiting task's executor: curl's sockets
// are watched for readiness and its timer is a steady_timer, so a slow or silent server holds no
// thread while the task waits. Every call on the multi handle during the transfer is made on one
// strand.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "runtime/asio.h"

namespace quorin_agent::backend {

// Adds `easy`, set up for one request, to `multi` (which holds no other transfer) and completes
// with curl's result once the transfer has ended and `easy` has left `multi` again. curl's time
// limit counts from here: the handle is added as soon as the strand runs.
//
// `owner` keeps alive everything curl may call into or write to while the transfer runs (both
// handles and the buffers `easy` points at). It is held until `easy` has left `multi`, even when
// the awaiting task is cancelled or dropped. A cancelled wait ends the transfer at once with
// CURLE_ABORTED_BY_CALLBACK.
awaitable<CURLcode> run_curl_transfer(CURLM* multi, CURL* easy, std::shared_ptr<const void> owner);

}  // namespace quorin_agent::backend