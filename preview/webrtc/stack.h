#pragma once

// The WebRTC stack of one engine: the "preview-ice" thread, the DTLS certificate made at start
// (ECDSA P-256) and the executor every event is posted to. usrsctp is started once per
// process, on the first stack.
//
// Its owner keeps it until every peer connection made from it has closed, then calls stop()
// (or destroys it) on the executor's thread.

#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "preview/webrtc/error.h"

namespace rovedizi::preview::webrtc {

class IceThread;
class DtlsIdentity;

class Stack {
 public:
  static std::expected<std::shared_ptr<Stack>, Error> start(boost::asio::any_io_executor executor);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Stops the ICE thread; connections still open stop working. Idempotent.
  void stop();

  const boost::asio::any_io_executor& executor() const { return executor_; }
  IceThread& ice() const { return *ice_; }
  const std::shared_ptr<const DtlsIdentity>& identity() const { return identity_; }

 private:
  Stack() = default;
  boost::asio::any_io_executor executor_;
  std::unique_ptr<IceThread> ice_;
  std::shared_ptr<const DtlsIdentity> identity_;
};

}  // namespace rovedizi::preview::webrtc
