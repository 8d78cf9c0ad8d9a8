#include "rpc/credential_bounds.h"

#include <string>
#include <utility>

namespace rovedizi::rpc {
namespace {

// A stream and its place in the quota, given back when the stream is dropped.
class HeldStream : public RpcStream {
 public:
  HeldStream(RpcStreamPtr inner, std::shared_ptr<StreamQuota> quota)
      : inner_(std::move(inner)), quota_(std::move(quota)) {}
  ~HeldStream() override {
    inner_.reset();
    quota_->give_back();
  }
  HeldStream(const HeldStream&) = delete;
  HeldStream& operator=(const HeldStream&) = delete;

  boost::asio::awaitable<std::optional<boost::json::value>> next() override {
    return inner_->next();
  }
  bool latest_state() const override { return inner_->latest_state(); }
  bool writes_text() const override { return inner_->writes_text(); }
  boost::asio::awaitable<std::optional<SharedText>> next_text() override {
    return inner_->next_text();
  }

 private:
  RpcStreamPtr inner_;
  std::shared_ptr<StreamQuota> quota_;
};

class BoundStreams : public RpcService {
 public:
  BoundStreams(RpcServicePtr inner, std::shared_ptr<StreamQuota> quota)
      : inner_(std::move(inner)), quota_(std::move(quota)) {}

  boost::asio::awaitable<RpcReply> call(std::string_view method,
                                        boost::json::value params) override {
    RpcReply reply = co_await inner_->call(method, std::move(params));
    if (!reply.is_stream()) co_return reply;
    if (!quota_->try_take())
      co_return RpcReply::error(credential_bound_error(CredentialBound::Streams));
    RpcStreamPtr held =
        std::make_unique<HeldStream>(std::move(std::get<RpcStreamPtr>(reply.outcome)), quota_);
    co_return RpcReply::stream(std::move(held));
  }

 private:
  RpcServicePtr inner_;
  std::shared_ptr<StreamQuota> quota_;
};

}  // namespace

std::string_view credential_bound_text(CredentialBound bound) {
  switch (bound) {
    case CredentialBound::Connections:
      return "too many connections for this credential";
    case CredentialBound::Streams:
      break;
  }
  return "too many open streams for this credential";
}

RpcClientError credential_bound_error(CredentialBound bound) {
  return RpcClientError::message(std::string(credential_bound_text(bound)));
}

bool StreamQuota::try_take() {
  std::size_t now = open_.load();
  while (now < max_) {
    if (open_.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

void StreamQuota::give_back() {
  open_.fetch_sub(1);
}

RpcServicePtr bound_streams(RpcServicePtr inner, std::shared_ptr<StreamQuota> quota) {
  return std::make_shared<BoundStreams>(std::move(inner), std::move(quota));
}

}  // namespace rovedizi::rpc
