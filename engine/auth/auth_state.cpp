#include "engine/auth/auth_state.h"

namespace rovedizi::auth {

AuthState::AuthState(boost::asio::any_io_executor executor, AuthConfig config,
                     std::optional<ProductSession> session, std::optional<RunnerConfig> runner)
    : config_(std::move(config)),
      runner_(std::move(runner)),
      dev_edge_login_(config_.dev_edge_token.value_or("zqp-fcct")),
      loaded_session_at_start_(session.has_value()),
      session_(std::move(session)),
      sign_in_(util::make_watch(std::move(executor), SignInState::Undetermined)) {}

AuthStatePtr read_session_file(boost::asio::any_io_executor executor, AuthConfig config) {
  // Signing in to the product account is not built yet, so no session is ever stored.
  return std::make_shared<AuthState>(std::move(executor), std::move(config), std::nullopt,
                                     std::nullopt);
}

boost::asio::awaitable<void> auth_task(AuthStatePtr state) {
  state->publish(state->load_session() ? SignInState::SignedIn : SignInState::SignedOut);
  co_return;
}

}  // namespace rovedizi::auth
