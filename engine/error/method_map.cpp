#include "engine/error/method_map.h"

#include "engine/error/engine_error.h"
#include "engine/error/wire_form.h"

namespace rovedizi::engine {

boost::asio::awaitable<rpc::RpcReply> unknown_method_reply(std::string method) {
  co_return error_reply(EngineError::unknown_method(std::move(method)));
}

}  // namespace rovedizi::engine
